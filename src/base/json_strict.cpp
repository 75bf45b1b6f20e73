#include "base/json_strict.hpp"

#include <vector>

namespace json_strict {
namespace {

// Builds the document from SAX events so that duplicate keys and depth are seen while parsing,
// which nlohmann's own DOM parser silently accepts (the last duplicate wins).
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    StrictBuilder(size_t max_depth, const MapTest* is_map = nullptr) : m_max_depth(max_depth), m_is_map(is_map) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t&) { return fail("not json"); }

    bool start_object(size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Json& object = *m_stack.back();
        if (object.contains(name) && !(m_is_map && (*m_is_map)(m_path))) return fail("duplicate key");
        m_key = std::move(name);
        return true;
    }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return fail("not json"); }

    std::expected<Json, std::string> result() {
        if (!m_error.empty()) return std::unexpected(m_error);
        return std::move(m_root);
    }

private:
    bool fail(std::string error) {
        if (m_error.empty()) m_error = std::move(error);
        return false;
    }

    // Places a value in the open container, or as the root; returns where it landed.
    Json* place(Json value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& container = *m_stack.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& slot = container[m_key];
        slot = std::move(value);
        return &slot;
    }

    bool put(Json value) {
        place(std::move(value));
        return true;
    }

    bool open(Json container) {
        if (m_stack.size() >= m_max_depth) return fail("too deep");
        bool in_object = !m_stack.empty() && m_stack.back()->is_object();
        if (!m_stack.empty()) m_path.push_back(in_object ? m_key : std::string());
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        m_stack.pop_back();
        if (!m_path.empty()) m_path.pop_back();
        return true;
    }

    size_t m_max_depth;
    const MapTest* m_is_map = nullptr;
    std::vector<std::string> m_path;  // keys from the root to the open container
    Json m_root;
    std::vector<Json*> m_stack;
    std::string m_key;
    std::string m_error;
};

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
    StrictBuilder builder(max_depth, is_map ? &is_map : nullptr);
    try {
        Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::unexpected("not json");
    }
    return builder.result();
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
    auto found = member(object, key, [](const Json& v) { return v.is_number_unsigned(); });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<uint64_t>();
}

std::expected<std::optional<int64_t>, std::string> get_i64(const Json& object, std::string_view key) {
    auto found = member(object, key, [](const Json& v) {
        return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
    });
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr) return std::nullopt;
    return (*found)->get<int64_t>();
}

std::expected<std::optional<double>, std::string> get_number(const Json& object, std::string_view key) {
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
