#include "calls/calls_plugin.hpp"

#include "calls/call_notice.hpp"
#include "calls/call_sound.hpp"
#include "calls/notify.hpp"

namespace calls_plugin {

std::expected<void, std::string> setup_plugin(shell::App&) {
    notify::register_page_commands();
    call_notice::register_page_commands();
    call_sound::register_page_commands();
    return {};
}

}  // namespace calls_plugin
