#pragma once
// The one JSON reader beneath both the shell's invoke arguments and base's strict reader: it builds the
// document from the parser's events, so that nesting past a depth limit fails before any later copy, dump or
// comparison recurses that deep, and a duplicate key is seen while parsing (nlohmann's own DOM parser takes
// the last one silently). It lives in platform/ because the shell may not include base/. Any thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_read {

// Answers, for an object given the keys from the root to it (an array element's key is empty), whether it
// is a map whose later duplicate key wins.
using MapTest = std::function<bool(std::span<const std::string> path)>;

struct Rules {
    size_t max_depth;
    // Every object takes the last of a repeated key, as a JavaScript object does.
    bool last_key_wins = false;
    // Otherwise the objects it answers true for do; elsewhere a repeated key fails the document.
    const MapTest* is_map = nullptr;
};

enum class Fault { not_json, duplicate_key, too_deep };

struct Failure {
    Fault fault;
    // The parser's own message of a syntax error; empty for other faults.
    std::string parser_message;
    // The key of the root object whose value was being read when the document failed, if any.
    std::optional<std::string> top_key;
};

// The value types that a reader of the parser's events (nlohmann's SAX interface) names.
struct SaxTypes {
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;
};

// Puts a value in an open array, or in an object under `key` (over one already there); returns where it landed.
// For readers that build a document from a parser's events.
nlohmann::json* place_in(nlohmann::json& container, const std::string& key, nlohmann::json value);

// The document, or the first fault found in it. Text after the value fails it too.
std::expected<nlohmann::json, Failure> read(std::string_view text, const Rules& rules);

}  // namespace json_read
