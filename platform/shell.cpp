// The platform-free half of the shell: the invoke's answer channel and argument readers, and the builder's
// registrations.
#include "platform/shell.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

namespace shell {

struct Responder::State {
    std::mutex mutex;
    Send send;
    std::atomic<bool> answered{false};

    ~State() {
        // A handler that lost its invoke must not leave the page's promise pending for ever.
        if (!answered.load() && send) send(false, "the command gave no answer");
    }

    void answer(bool ok, std::string payload) {
        Send taken;
        {
            std::lock_guard lock(mutex);
            if (answered.exchange(true)) return;
            taken = std::move(send);
        }
        if (taken) taken(ok, std::move(payload));
    }
};

Responder::Responder(Send send) : m_state(std::make_shared<State>()) { m_state->send = std::move(send); }

void Responder::resolve(const nlohmann::ordered_json& value) const {
    if (m_state) m_state->answer(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Responder::reject(std::string text) const {
    if (m_state) m_state->answer(false, std::move(text));
}

bool Responder::answered() const { return m_state && m_state->answered.load(); }

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::string not_found_error(std::string_view command) { return fmt::format("command {} not found", command); }

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const char* kind_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::number_float: return "floating point";
        default: return "integer";
    }
}

// The member under `key`, or the argument error: raw bodies and non-objects have no keys.
std::expected<const nlohmann::json*, std::string> member(const Invoke& invoke, std::string_view key,
                                                         bool allow_missing) {
    const nlohmann::json* payload = invoke.json();
    if (payload == nullptr)
        return std::unexpected(argument_error(invoke.command, key, "the arguments are a raw body, not an object"));
    if (!payload->is_object())
        return std::unexpected(argument_error(invoke.command, key, "the arguments are not an object"));
    auto found = payload->find(key);
    if (found == payload->end()) {
        if (allow_missing) return nullptr;
        return std::unexpected(argument_error(invoke.command, key,
                                              fmt::format("command {} missing required key {}", invoke.command, key)));
    }
    return &*found;
}

std::string wrong_kind(const Invoke& invoke, std::string_view key, const nlohmann::json& value,
                       std::string_view expected) {
    return argument_error(invoke.command, key,
                          fmt::format("invalid type: {}, expected {}", kind_name(value), expected));
}

// A JSON integer that is not negative, whichever way the number was stored.
bool is_whole(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<int64_t>() >= 0;
}

}  // namespace

std::optional<std::string> Invoke::header(std::string_view name) const {
    const auto& headers = raw() != nullptr ? raw()->headers : json_headers;
    auto found = headers.find(lower(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::expected<std::string, std::string> Invoke::text(std::string_view key) const {
    auto found = member(*this, key, false);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_string()) return std::unexpected(wrong_kind(*this, key, **found, "a string"));
    return (*found)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Invoke::text_or_null(std::string_view key) const {
    auto found = member(*this, key, true);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::nullopt;
    if (!(*found)->is_string()) return std::unexpected(wrong_kind(*this, key, **found, "a string or null"));
    return (*found)->get<std::string>();
}

std::expected<bool, std::string> Invoke::boolean(std::string_view key) const {
    auto found = member(*this, key, false);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_boolean()) return std::unexpected(wrong_kind(*this, key, **found, "a boolean"));
    return (*found)->get<bool>();
}

std::expected<double, std::string> Invoke::number(std::string_view key) const {
    auto found = member(*this, key, false);
    if (!found) return std::unexpected(found.error());
    if (!(*found)->is_number()) return std::unexpected(wrong_kind(*this, key, **found, "a number"));
    return (*found)->get<double>();
}

std::expected<uint64_t, std::string> Invoke::whole(std::string_view key) const {
    auto found = member(*this, key, false);
    if (!found) return std::unexpected(found.error());
    if (!is_whole(**found))
        return std::unexpected(wrong_kind(*this, key, **found, "a whole number that is not negative"));
    return (*found)->get<uint64_t>();
}

std::expected<std::optional<uint64_t>, std::string> Invoke::whole_or_null(std::string_view key) const {
    auto found = member(*this, key, true);
    if (!found) return std::unexpected(found.error());
    if (*found == nullptr || (*found)->is_null()) return std::nullopt;
    if (!is_whole(**found))
        return std::unexpected(wrong_kind(*this, key, **found, "a whole number that is not negative, or null"));
    return (*found)->get<uint64_t>();
}

std::expected<const nlohmann::json*, std::string> Invoke::value(std::string_view key) const {
    return member(*this, key, false);
}

Builder& Builder::menu_event_handler(MenuEventHandler handler) {
    m_composition.menu_event = std::move(handler);
    m_registrations.push_back("menu-event");
    return *this;
}

Builder& Builder::dialog_facility() {
    m_composition.dialog_facility = true;
    m_registrations.push_back("dialog");
    return *this;
}

Builder& Builder::updater_facility(UpdaterSettings settings) {
    m_composition.updater = std::move(settings);
    m_registrations.push_back("updater");
    return *this;
}

Builder& Builder::plugin(Plugin plugin) {
    m_registrations.push_back(plugin.name);
    m_composition.plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_composition.setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_composition.invoke_handler = std::move(handler);
    return *this;
}

}  // namespace shell
