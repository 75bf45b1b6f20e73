// The platform-free half of the shell: the invoke's answer channel and argument readers, and the builder's
// registrations.
#include "platform/shell.hpp"

#include "platform/base64.hpp"
#include "platform/json_read.hpp"

#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace shell {

// Shared by every copy of a Responder through one shared_ptr, so the destructor runs once, when
// the last copy goes, on whichever thread drops it.
struct Responder::State {
    std::mutex mutex;
    Send send;
    // Atomic so that Responder::answered() can read it without taking the mutex.
    std::atomic<bool> answered{false};

    // No lock is needed here: the last owner is gone, so no other copy can be answering. An empty
    // `send` is skipped because calling an empty std::function throws.
    ~State() {
        // A handler that lost its invoke must not leave the page's promise pending for ever.
        if (!answered.load() && send) send(false, "the command gave no answer");
    }

    // The first caller flips `answered` and takes `send` with it; later callers return at the
    // exchange and their payload is dropped.
    void answer(bool ok, std::string payload) {
        Send taken;
        {
            std::lock_guard lock(mutex);
            if (answered.exchange(true)) return;
            taken = std::move(send);
        }
        // Called after the lock is released, so a `send` that comes back to this channel cannot
        // deadlock on the mutex. What the callback captured is freed when `taken` leaves scope,
        // not when the channel dies.
        if (taken) taken(ok, std::move(payload));
    }
};

Responder::Responder(Send send) : m_state(std::make_shared<State>()) { m_state->send = std::move(send); }

void Responder::resolve(const nlohmann::ordered_json& value) const {
    // The compact form puts the value on one line. With `replace`, bytes that are not valid UTF-8
    // become U+FFFD; the default handler would throw here and leave the invoke to be refused by
    // the destructor. A default-made Responder has no state and ignores the answer.
    if (m_state) m_state->answer(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Responder::reject(std::string text) const {
    if (m_state) m_state->answer(false, std::move(text));
}

bool Responder::answered() const { return m_state && m_state->answered.load(); }

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
    // For key `path` of command `save` this gives: invalid args `path` for command `save`:
    // followed by the problem.
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::string not_found_error(std::string_view command) { return fmt::format("command {} not found", command); }

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which bytes above 127 have where char is signed.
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
        // Signed and unsigned integers both land here, so a refused -1 is reported as "integer".
        default: return "integer";
    }
}

// The member under `key`, or the argument error: raw bodies and non-objects have no keys.
std::expected<const nlohmann::json*, std::string> member(const Invoke& invoke, std::string_view key,
                                                         bool allow_missing) {
    // Tested before json(), which is also null for Unread: otherwise such arguments would be
    // reported as a raw body.
    if (const Unread* unread = std::get_if<Unread>(&invoke.payload))
        return std::unexpected(argument_error(invoke.command, unread->key.value_or(std::string(key)), unread->problem));
    const nlohmann::json* payload = invoke.json();
    if (payload == nullptr)
        return std::unexpected(argument_error(invoke.command, key, "the arguments are a raw body, not an object"));
    if (!payload->is_object())
        return std::unexpected(argument_error(invoke.command, key, "the arguments are not an object"));
    auto found = payload->find(key);
    if (found == payload->end()) {
        // A missing key is a success holding a null pointer, so callers that pass `allow_missing`
        // must test the pointer before they dereference it.
        if (allow_missing) return nullptr;
        return std::unexpected(argument_error(invoke.command, key,
                                              fmt::format("command {} missing required key {}", invoke.command, key)));
    }
    // Points into the invoke's own payload, so it lasts only as long as that payload is neither
    // replaced nor destroyed.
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
    // A value built in code from a signed int is stored as signed even when it is 5, hence the
    // second test. A float is refused even when it is integral: 3.0 is not a whole number here.
    return value.is_number_integer() && value.get<int64_t>() >= 0;
}

// Duplicate keys: the last one wins, as in a JavaScript object.
std::expected<nlohmann::json, Unread> read_json(std::string_view text, size_t max_depth) {
    auto read = json_read::read(text, {.max_depth = max_depth, .last_key_wins = true});
    if (read) return std::move(*read);
    json_read::Failure& failure = read.error();
    if (failure.fault == json_read::Fault::too_deep)
        return std::unexpected(Unread{fmt::format("nested deeper than {} levels", max_depth), failure.top_key});
    if (failure.parser_message.empty()) return std::unexpected(Unread{"not JSON", failure.top_key});
    // "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error ... - invalid
    // string: ...; last read: '...'": the position and the reason, without the text read so far.
    std::string message = std::move(failure.parser_message);
    if (size_t at = message.find("] "); at != std::string::npos) message.erase(0, at + 2);
    if (size_t at = message.find("; last read"); at != std::string::npos) message.erase(at);
    return std::unexpected(Unread{"not JSON: " + message, failure.top_key});
}

}  // namespace

std::expected<Invoke, std::string> read_bridge_message(std::string_view message) {
    // Only the first three newlines split the message; whatever remains is the body, which may
    // hold newlines of its own.
    std::string_view parts[3];
    for (std::string_view& part : parts) {
        size_t end = message.find('\n');
        if (end == std::string_view::npos) return std::unexpected("the invoke is not readable");
        part = message.substr(0, end);
        message.remove_prefix(end + 1);
    }
    auto [url, form, call_text] = parts;
    std::string_view body = message;
    // Checked before parsing, so an oversized call part costs no parse.
    if (call_text.size() > max_call_bytes) return std::unexpected("the invoke is not readable");
    // Two levels are what the call needs: its own object and the headers object inside it.
    std::expected<nlohmann::json, Unread> call = read_json(call_text, 2);
    // The order of the tests matters: operator[] would throw on a non-object and would insert a
    // missing "cmd" as null.
    if (!call || !call->is_object() || !call->contains("cmd") || !(*call)["cmd"].is_string())
        return std::unexpected("the invoke names no command");

    Invoke invoke;
    invoke.command = (*call)["cmd"].get<std::string>();
    invoke.url = std::string(url);
    std::map<std::string, std::string> headers;
    if (auto found = call->find("headers"); found != call->end() && found->is_object())
        for (const auto& [name, header] : found->items())
            if (header.is_string()) headers[lower(name)] = header.get<std::string>();

    const std::string over = fmt::format("the arguments are larger than the shell takes ({} bytes raw, {} as JSON)",
                                         max_raw_body_bytes, max_arguments_bytes);
    if (form == "raw") {
        // The size is worked out before decoding, so a body over 4194304 bytes is never decoded
        // into memory. Without a size, the decoding below decides whether the body is readable.
        std::optional<size_t> size = base64::decoded_size(body);
        if (size && *size > max_raw_body_bytes) {
            // Too large is not a refusal of the invoke: the command still gets it, with its
            // headers, and the error appears when it reads an argument. No key is set, so the
            // error names the key the command asked for.
            invoke.payload = Unread{over};
            invoke.json_headers = std::move(headers);
            return invoke;
        }
        std::optional<std::string> bytes = base64::decode(body);
        if (!bytes) return std::unexpected("the body is not readable");
        invoke.payload = RawBody{std::move(*bytes), std::move(headers)};
        return invoke;
    }
    invoke.json_headers = std::move(headers);
    // The bridge's own "over" and a JSON body past 16777218 bytes end the same way; the size is
    // measured again here instead of relying on the bridge.
    if (form == "over" || (form == "json" && body.size() > max_arguments_bytes)) {
        invoke.payload = Unread{over};
        return invoke;
    }
    if (form != "json") return std::unexpected("the invoke is not readable");
    std::expected<nlohmann::json, Unread> args = read_json(body, max_arguments_depth);
    // Bad JSON also goes on as Unread, so a command that reads no arguments still works.
    if (args) invoke.payload = std::move(*args);
    else invoke.payload = std::move(args.error());
    return invoke;
}

std::optional<std::string> Invoke::header(std::string_view name) const {
    // Headers live in one of two places: inside the RawBody for a raw payload, in `json_headers`
    // for the other two forms.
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
    // The pointer test must come first: null pointer means the key is missing, a JSON null means
    // it was given as null.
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
    // Integers are accepted too and converted; beyond 2^53 a double cannot hold every one exactly.
    return (*found)->get<double>();
}

std::expected<uint64_t, std::string> Invoke::whole(std::string_view key) const {
    auto found = member(*this, key, false);
    if (!found) return std::unexpected(found.error());
    if (!is_whole(**found))
        return std::unexpected(wrong_kind(*this, key, **found, "a whole number that is not negative"));
    // is_whole has ruled out negatives, so a signed value cannot wrap around in this conversion.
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
    // A key that is present with null succeeds and yields a pointer to that null; only a missing
    // key is an error.
    return member(*this, key, false);
}

Builder& Builder::menu_event_handler(MenuEventHandler handler) {
    // One handler is kept: a second call replaces it, while the registrations gain another entry.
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
    // The name is copied before the plugin is moved from on the next line; swapped, it could be
    // recorded empty.
    m_registrations.push_back(plugin.name);
    m_composition.plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    // One hook is kept, the last one given, and nothing is added to the registrations; the same
    // goes for the invoke handler.
    m_composition.setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_composition.invoke_handler = std::move(handler);
    return *this;
}

}  // namespace shell
