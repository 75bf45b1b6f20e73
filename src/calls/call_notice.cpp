#include "calls/call_notice.hpp"

#include "lib/invoke.hpp"

#include <expected>
#include <string>

namespace call_notice {
namespace {

using shell::Invoke;

// call_notice_start's arguments, read in the order of the command's shape.
lib::ArgumentsRead read_start(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = invoke.text("title");
    if (!title) return std::unexpected(title.error());
    auto body = invoke.text("body");
    if (!body) return std::unexpected(body.error());
    auto audible = invoke.boolean("audible");
    if (!audible) return std::unexpected(audible.error());
    auto remaining = invoke.whole("remainingMs");
    if (!remaining) return std::unexpected(remaining.error());
    auto sound = invoke.text_or_null("sound");
    if (!sound) return std::unexpected(sound.error());
    // The notice itself takes these values over when it exists.
    return [](const lib::AppContext&, const Invoke& call) { call.responder.resolve(nullptr); };
}

lib::ArgumentsRead read_stop(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    // The notice stops here when it exists (an empty id: the current one).
    return [](const lib::AppContext&, const Invoke& call) { call.responder.resolve(nullptr); };
}

}  // namespace

void register_page_commands() {
    lib::register_command("call_notice_start",
                          {.read = read_start, .guard = lib::Guard::own_page, .refusal = "not this page's call"});
    // A page elsewhere cannot stop the ring, and is not told so.
    lib::register_command("call_notice_stop",
                          {.read = read_stop, .guard = lib::Guard::own_page, .refusal = std::nullopt});
}

}  // namespace call_notice
