#include "claude/runs/claude_run_host_work.hpp"

namespace claude_run_host_work {

std::string json_line(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a std::map, so every object is written in key order.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string user_line(nlohmann::json content) {
    nlohmann::json message = {{"content", std::move(content)}, {"role", "user"}};
    return json_line({{"message", std::move(message)}, {"type", "user"}});
}

}  // namespace claude_run_host_work
