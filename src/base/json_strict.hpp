#pragma once
// A strict JSON reader for files and messages of other programs and of our own state: a duplicate key,
// nesting past the depth limit or text after the value fails the whole document. Any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_strict {

using Json = nlohmann::json;

inline constexpr size_t default_max_depth = 128;

// The document, or "not json", "duplicate key" or "too deep".
std::expected<Json, std::string> parse(std::string_view text, size_t max_depth = default_max_depth);

// Like `parse`, except that an object for which `is_map` answers true is a map whose later duplicate key
// wins. `is_map` gets the keys from the root to the object (an array element's key is empty).
using MapTest = std::function<bool(std::span<const std::string> path)>;
std::expected<Json, std::string> parse_with_maps(std::string_view text, const MapTest& is_map,
                                                 size_t max_depth = default_max_depth);

// Typed reads of one member of an object. A missing member and null are both absent (nullopt);
// a member of another kind is an error ("wrong kind: <key>"). Whole numbers must be integral and in range.
std::expected<std::optional<std::string>, std::string> get_string(const Json& object, std::string_view key);
std::expected<std::optional<bool>, std::string> get_bool(const Json& object, std::string_view key);
std::expected<std::optional<uint64_t>, std::string> get_u64(const Json& object, std::string_view key);
std::expected<std::optional<int64_t>, std::string> get_i64(const Json& object, std::string_view key);
std::expected<std::optional<double>, std::string> get_number(const Json& object, std::string_view key);
// Objects and arrays come back as pointers into `object`.
std::expected<const Json*, std::string> get_object(const Json& object, std::string_view key);
std::expected<const Json*, std::string> get_array(const Json& object, std::string_view key);

}  // namespace json_strict
