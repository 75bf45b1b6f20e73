/*
 * Turns text into a JSON tree through json_read and gives typed access to single members of an
 * object. parse is parse_with_maps with an empty map test, and that function reduces the reader's
 * faults to three fixed texts. Each getter hands its own kind test to member, which sorts the
 * outcome into error, absent or found; scalar getters then copy the value out, while get_object
 * and get_array pass the pointer on.
 */
#include "base/json_strict.hpp"

#include "platform/json_read.hpp"

#include <utility>

namespace json_strict {
namespace {

// Null is tested before the kind, so {"a": null} reads as absent for every getter, not as a wrong
// kind. The pointer leads into `object` and is good only while that tree lives unchanged.
template <typename Check>
std::expected<const Json*, std::string> member(const Json& object, std::string_view key, Check is_kind) {
    if (!object.is_object()) return std::unexpected("wrong kind: " + std::string(key));
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    if (!is_kind(*found)) return std::unexpected("wrong kind: " + std::string(key));
    return &*found;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, size_t max_depth) {
    return parse_with_maps(text, MapTest{}, max_depth);
}

std::expected<Json, std::string> parse_with_maps(std::string_view text, const MapTest& is_map, size_t max_depth) {
    // An empty function goes in as a null pointer, since calling an empty std::function throws.
    auto read = json_read::read(text, {.max_depth = max_depth, .is_map = is_map ? &is_map : nullptr});
    if (read) return std::move(*read);
    switch (read.error().fault) {
        case json_read::Fault::duplicate_key: return std::unexpected("duplicate key");
        case json_read::Fault::too_deep: return std::unexpected("too deep");
        case json_read::Fault::not_json: break;
    }
    return std::unexpected("not json");
}

std::expected<std::optional<std::string>, std::string> get_string(const Json& object, std::string_view key) {
    auto found = member(object, key, [](const Json& v) { return v.is_string(); });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<std::string>();
}

std::expected<std::optional<bool>, std::string> get_bool(const Json& object, std::string_view key) {
    auto found = member(object, key, [](const Json& v) { return v.is_boolean(); });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<bool>();
}

std::expected<std::optional<uint64_t>, std::string> get_u64(const Json& object, std::string_view key) {
    // The test is on how the number is stored: -1 and 1.0 are refused, and so is a positive value
    // that was put into the tree as a signed int.
    auto found = member(object, key, [](const Json& v) { return v.is_number_unsigned(); });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<uint64_t>();
}

std::expected<std::optional<int64_t>, std::string> get_i64(const Json& object, std::string_view key) {
    auto found = member(object, key, [](const Json& v) {
        // The library counts unsigned numbers as integers too, so the upper bound needs its own
        // test: 9223372036854775807 passes, while 9223372036854775808 would come out negative.
        return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
    });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<int64_t>();
}

std::expected<std::optional<double>, std::string> get_number(const Json& object, std::string_view key) {
    // Whole numbers pass as well; past 2^53 the double may round them, as 9007199254740993 to
    // 9007199254740992.
    auto found = member(object, key, [](const Json& v) { return v.is_number(); });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<double>();
}

std::expected<const Json*, std::string> get_object(const Json& object, std::string_view key) {
    return member(object, key, [](const Json& v) { return v.is_object(); });
}

std::expected<const Json*, std::string> get_array(const Json& object, std::string_view key) {
    return member(object, key, [](const Json& v) { return v.is_array(); });
}

}  // namespace json_strict
