#pragma once
// The lines a session host writes to its CLI's standard input: each one compact JSON object, its keys in
// sorted order, and a line feed. Any thread; pure.

#include <nlohmann/json.hpp>

#include <string>

namespace claude_run_host_work {

// Compact, keys sorted, invalid UTF-8 replaced, and a line feed.
std::string json_line(const nlohmann::json& value);

// The user message line around a content value (a JSON string or an array of content blocks).
std::string user_line(nlohmann::json content);

}  // namespace claude_run_host_work
