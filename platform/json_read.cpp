/*
 * Builds a JSON document from the parser's events. Each container is placed in its parent as soon
 * as it opens, and a stack of pointers tracks the open ones, so the top is where the next value
 * goes. A handler that returns false stops the parse, and result then gives the first failure in
 * place of the document.
 */
#include "platform/json_read.hpp"

#include <utility>
#include <vector>

namespace json_read {
namespace {

using Json = nlohmann::json;

class Builder : public SaxTypes {
public:
    explicit Builder(const Rules& rules) : m_rules(rules) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t&) { return fail(Fault::not_json); }

    bool start_object(size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        // For {"a":{"b":1,"b":2}} the map test is asked with the path ["a"], at the second "b" and
        // before its value is read.
        if (!m_rules.last_key_wins && m_stack.back()->contains(name) && !(m_rules.is_map && (*m_rules.is_map)(m_path)))
            return fail(Fault::duplicate_key);
        // Only the root object is open here; keys deeper down leave m_top_key alone, so a fault
        // inside a nested value still names the root's key.
        if (m_stack.size() == 1) m_top_key = name;
        m_key = std::move(name);
        return true;
    }

    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& error) {
        return fail(Fault::not_json, error.what());
    }

    std::expected<Json, Failure> result() {
        if (m_failure) return std::unexpected(std::move(*m_failure));
        return std::move(m_root);
    }

private:
    bool fail(Fault fault, std::string parser_message = {}) {
        if (!m_failure) m_failure = Failure{fault, std::move(parser_message), m_top_key};
        return false;
    }

    // Places a value in the open container, or as the root; returns where it landed.
    Json* place(Json value) {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        return place_in(*m_stack.back(), m_key, std::move(value));
    }

    bool put(Json value) {
        place(std::move(value));
        if (m_stack.size() == 1) m_top_key.reset();
        return true;
    }

    bool open(Json container) {
        // With max_depth 2, [[1]] passes and [[[1]]] fails at its third bracket.
        if (m_stack.size() >= m_rules.max_depth) return fail(Fault::too_deep);
        // The path is kept only for the map test, which alone asks for it.
        if (m_rules.is_map && !m_stack.empty()) m_path.push_back(m_stack.back()->is_object() ? m_key : std::string());
        // The pointer stays valid while the container is open: its parent gets no further element,
        // which could move it, until close has popped it.
        m_stack.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        m_stack.pop_back();
        // The root added nothing to the path, so its close finds it empty.
        if (m_rules.is_map && !m_path.empty()) m_path.pop_back();
        if (m_stack.size() == 1) m_top_key.reset();
        return true;
    }

    const Rules& m_rules;
    std::vector<std::string> m_path;  // keys from the root to the open container
    Json m_root;
    std::vector<Json*> m_stack;
    std::string m_key;
    std::optional<std::string> m_top_key;
    std::optional<Failure> m_failure;
};

}  // namespace

nlohmann::json* place_in(nlohmann::json& container, const std::string& key, nlohmann::json value) {
    if (container.is_array()) {
        container.push_back(std::move(value));
        return &container.back();
    }
    nlohmann::json& slot = container[key];
    slot = std::move(value);
    return &slot;
}

std::expected<nlohmann::json, Failure> read(std::string_view text, const Rules& rules) {
    Builder builder(rules);
    try {
        Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::unexpected(Failure{Fault::not_json, {}, std::nullopt});
    }
    return builder.result();
}

}  // namespace json_read
