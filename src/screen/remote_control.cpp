/*
 * Turns JSON requests into typed Request values and builds the JSON replies. Text goes through the
 * strict parser and then to the JSON overload of decode_request, which branches on "op" and reads
 * each member through small helpers. A helper returns a value or a message, and the first message
 * ends the decoding and reaches the caller unchanged. Decoding checks shape and type only; the
 * rules for a binding's contents are a separate call, binding_is_valid. Replies use ordered_json,
 * so their members are written in the order they are set here.
 */
#include "screen/remote_control.hpp"

#include "base/json_strict.hpp"

#include <array>
#include <fmt/format.h>

namespace remote_control {

using nlohmann::json;
using nlohmann::ordered_json;

// The same spellings permission_field accepts, so a permission named in a reply can be sent back
// in an "open-settings" request. Change both together.
std::string_view text(Permission permission) {
    switch (permission) {
        case Permission::accessibility: return "accessibility";
        case Permission::screen_recording: return "screen-recording";
    }
    // Reached only by a value outside the enumerators. With no default case, the compiler can warn
    // when a new enumerator lacks its text.
    return "accessibility";
}

std::string_view text(Reason reason) {
    switch (reason) {
        case Reason::accessibility: return "accessibility";
        case Reason::screen_recording: return "screen-recording";
        case Reason::capture_unavailable: return "capture-unavailable";
        case Reason::display_unavailable: return "display-unavailable";
        case Reason::not_call_window: return "not-call-window";
    }
    // As above, only a value outside the enumerators gets here.
    return "capture-unavailable";
}

namespace {

// A decoded value, or the message that says why there is none.
template <typename T>
using Read = std::expected<T, std::string>;

// Used only for the unknown-op message, in this order. A new op needs its own branch in
// decode_request as well.
constexpr std::array<std::string_view, 10> op_names = {"status", "open-settings", "allow", "pulse",  "input",
                                                       "stop",   "displays",      "share", "switch", "unshare"};
// This list does decide what is accepted: input_object checks it first and treats whatever is
// neither a pointer kind nor "wheel" as "key". A kind added here without a branch there would be
// read as a key.
constexpr std::array<std::string_view, 5> kind_names = {"move", "down", "up", "wheel", "key"};

// The value as the decoder's messages name it.
std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        // dump adds the quotes and JSON escapes, so the string "5" and the integer `5` read
        // differently in a message.
        case json::value_t::string: return fmt::format("string {}", value.dump());
        case json::value_t::array: return "sequence";
        default: return "map";
    }
}

// A number where a string belongs gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

template <size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string out;
    for (size_t at = 0; at < N; ++at) {
        // Only a list of exactly two is joined by "or": `dx` or `dy`, but `x`, `y`, `button`.
        if (at > 0) out += at + 1 == N && N == 2 ? " or " : ", ";
        out += fmt::format("`{}`", names[at]);
    }
    return out;
}

// "one of" appears only for more than two names, to match the way one_of joins them.
template <size_t N>
std::string unknown_variant(std::string_view name, const std::array<std::string_view, N>& names) {
    return fmt::format("unknown variant `{}`, expected {}{}", name, N > 2 ? "one of " : "", one_of(names));
}

// The result points into `object` and is valid only as long as that object lives unchanged. A
// member set to null counts as present, so it fails later as a wrong type and not as a missing
// field.
Read<const json*> field(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return &*found;
}

// An empty string passes. The text is copied out, so the result does not depend on the request's
// lifetime.
Read<std::string> string_field(const json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(invalid_type(**value, "a string"));
    return (*value)->get<std::string>();
}

// Integers and numbers with a fraction alike, as 64-bit floating point.
Read<double> number_field(const json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_number()) return std::unexpected(invalid_type(**value, "f64"));
    return (*value)->get<double>();
}

// Only true and false pass; 0 and 1 are integers and get the invalid-type message.
Read<bool> bool_field(const json& object, std::string_view key) {
    auto value = field(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(invalid_type(**value, "a boolean"));
    return (*value)->get<bool>();
}

// A whole number from 0 to `max`; a fraction is the wrong type even when it is whole.
Read<uint64_t> unsigned_field(const json& object, std::string_view key, uint64_t max, std::string_view expected) {
    auto value = field(object, key);
    if (!value) return std::unexpected(value.error());
    const json& number = **value;
    // The parser keeps a non-negative integer as signed or unsigned depending on how it was written.
    if (number.is_number_integer()) {
        // is_number_integer is true for both storage forms, so each is compared in its own type.
        // The sign is tested before the cast, because -1 cast to unsigned would become the largest
        // 64-bit value and pass a `max` of UINT64_MAX.
        const bool in_range = number.is_number_unsigned()
                                  ? number.get<uint64_t>() <= max
                                  : number.get<int64_t>() >= 0 && static_cast<uint64_t>(number.get<int64_t>()) <= max;
        // A button of 300 ends here: invalid value: integer `300`, expected u8.
        if (!in_range)
            return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(number), expected));
        return number.get<uint64_t>();
    }
    // Fractions and non-numbers alike: 1.5 is reported as a floating point of the wrong type, not
    // as out of range.
    return std::unexpected(invalid_type(number, expected));
}

// Reads the five strings in the order of the table, so the first one missing or mistyped there is
// the one reported. Other members are ignored, which grant_object depends on: its object holds
// "grant" beside these five.
Read<Binding> binding_members(const json& object) {
    Binding binding;
    // Each key is paired with the address of its target in the local `binding`, so one loop fills
    // them all.
    const std::array<std::pair<std::string_view, std::string*>, 5> members = {{{"call", &binding.call},
                                                                               {"host", &binding.host},
                                                                               {"session", &binding.session},
                                                                               {"controller", &binding.controller},
                                                                               {"request", &binding.request}}};
    for (const auto& [key, into] : members) {
        auto value = string_field(object, key);
        if (!value) return std::unexpected(value.error());
        *into = std::move(*value);
    }
    return binding;
}

Read<Binding> binding_object(const json& request, std::string_view key) {
    auto value = field(request, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object()) return std::unexpected(invalid_type(**value, "struct Binding"));
    return binding_members(**value);
}

// The token lies in an inner member with the same name as the object, next to the binding's
// members: {"grant": {"grant": "t", "call": "c", ...}}.
Read<Grant> grant_object(const json& request) {
    auto value = field(request, "grant");
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_object()) return std::unexpected(invalid_type(**value, "struct Grant"));
    auto token = string_field(**value, "grant");
    if (!token) return std::unexpected(token.error());
    auto binding = binding_members(**value);
    if (!binding) return std::unexpected(binding.error());
    return Grant{std::move(*token), std::move(*binding)};
}

// Every member an input kind lists is required, and no other is allowed.
Read<Input> input_object(const json& request) {
    auto value = field(request, "input");
    if (!value) return std::unexpected(value.error());
    const json& input = **value;
    if (!input.is_object()) return std::unexpected(invalid_type(input, "internally tagged enum Input"));
    auto kind = field(input, "kind");
    if (!kind) return std::unexpected(kind.error());
    if (!(*kind)->is_string()) return std::unexpected(invalid_type(**kind, "variant identifier"));
    const std::string name = (*kind)->get<std::string>();
    // The kind is settled before any other member is looked at, since it decides which members are
    // allowed.
    const auto known = std::find(kind_names.begin(), kind_names.end(), name);
    if (known == kind_names.end()) return std::unexpected(unknown_variant(name, kind_names));
    const bool pointer = name == "move" || name == "down" || name == "up";
    const std::array<std::string_view, 3> pointer_members = {"x", "y", "button"};
    const std::array<std::string_view, 2> wheel_members = {"dx", "dy"};
    const std::array<std::string_view, 2> key_members = {"code", "down"};
    // Extra members are refused before the required ones are read. {"kind": "wheel", "x": 1}
    // therefore reports the unknown field `x`, expected `dx` or `dy`, and not the missing `dx`.
    for (const auto& [key, member] : input.items()) {
        // The tag itself is in none of the member lists, so it has to be passed over here.
        if (key == "kind") continue;
        bool listed = false;
        std::string expected;
        if (pointer) {
            listed = std::find(pointer_members.begin(), pointer_members.end(), key) != pointer_members.end();
            expected = one_of(pointer_members);
        } else if (name == "wheel") {
            listed = std::find(wheel_members.begin(), wheel_members.end(), key) != wheel_members.end();
            expected = one_of(wheel_members);
        } else {
            listed = std::find(key_members.begin(), key_members.end(), key) != key_members.end();
            expected = one_of(key_members);
        }
        if (!listed) return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, expected));
    }
    if (pointer) {
        auto x = number_field(input, "x");
        if (!x) return std::unexpected(x.error());
        auto y = number_field(input, "y");
        if (!y) return std::unexpected(y.error());
        // Required for "move" too, not only for a press or release.
        auto button = unsigned_field(input, "button", 255, "u8");
        if (!button) return std::unexpected(button.error());
        // The limit of 255 above means this narrowing loses nothing.
        const auto b = static_cast<uint8_t>(*button);
        if (name == "move") return Input{Input::Move{*x, *y, b}};
        if (name == "down") return Input{Input::Down{*x, *y, b}};
        return Input{Input::Up{*x, *y, b}};
    }
    if (name == "wheel") {
        auto dx = number_field(input, "dx");
        if (!dx) return std::unexpected(dx.error());
        auto dy = number_field(input, "dy");
        if (!dy) return std::unexpected(dy.error());
        return Input{Input::Wheel{*dx, *dy}};
    }
    // Only "key" is left. Its "down" member is a boolean, unrelated to the pointer kind of the
    // same name.
    auto code = string_field(input, "code");
    if (!code) return std::unexpected(code.error());
    auto down = bool_field(input, "down");
    if (!down) return std::unexpected(down.error());
    return Input{Input::Key{std::move(*code), *down}};
}

Read<Permission> permission_field(const json& request) {
    auto value = field(request, "permission");
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(invalid_type(**value, "variant identifier"));
    const std::string name = (*value)->get<std::string>();
    if (name == "accessibility") return Permission::accessibility;
    if (name == "screen-recording") return Permission::screen_recording;
    // With two names the message ends: expected `accessibility` or `screen-recording`.
    return std::unexpected(unknown_variant(name, std::array<std::string_view, 2>{"accessibility", "screen-recording"}));
}

}  // namespace

// Members an op does not use are ignored; only the "input" object refuses extras. Within a branch
// the order of reads decides which error is reported when several members are wrong.
std::expected<Request, std::string> decode_request(const json& request) {
    if (!request.is_object()) return std::unexpected(invalid_type(request, "internally tagged enum Request"));
    auto op = field(request, "op");
    if (!op) return std::unexpected(op.error());
    if (!(*op)->is_string()) return std::unexpected(invalid_type(**op, "variant identifier"));
    const std::string name = (*op)->get<std::string>();
    if (name == "status") return Request{Request::Status{}};
    if (name == "open-settings") {
        auto permission = permission_field(request);
        if (!permission) return std::unexpected(permission.error());
        return Request{Request::OpenSettings{*permission}};
    }
    if (name == "allow") {
        auto binding = binding_object(request, "binding");
        if (!binding) return std::unexpected(binding.error());
        // `name` already holds the op, so the request's own "name" member goes into `who`.
        auto who = string_field(request, "name");
        if (!who) return std::unexpected(who.error());
        auto lang = string_field(request, "lang");
        if (!lang) return std::unexpected(lang.error());
        return Request{Request::Allow{std::move(*binding), std::move(*who), std::move(*lang)}};
    }
    if (name == "pulse") {
        auto grant = grant_object(request);
        if (!grant) return std::unexpected(grant.error());
        return Request{Request::Pulse{std::move(*grant)}};
    }
    if (name == "input") {
        auto grant = grant_object(request);
        if (!grant) return std::unexpected(grant.error());
        // Any non-negative 64-bit integer passes. Whether it follows the previous one is not
        // checked here, as decoding keeps no state between requests.
        auto seq = unsigned_field(request, "seq", UINT64_MAX, "u64");
        if (!seq) return std::unexpected(seq.error());
        auto input = input_object(request);
        if (!input) return std::unexpected(input.error());
        return Request{Request::Input{std::move(*grant), *seq, std::move(*input)}};
    }
    if (name == "stop") {
        auto binding = binding_object(request, "binding");
        if (!binding) return std::unexpected(binding.error());
        return Request{Request::Stop{std::move(*binding)}};
    }
    if (name == "displays") return Request{Request::Displays{}};
    if (name == "share") {
        auto url = string_field(request, "url");
        if (!url) return std::unexpected(url.error());
        auto token = string_field(request, "token");
        if (!token) return std::unexpected(token.error());
        return Request{Request::Share{std::move(*url), std::move(*token)}};
    }
    if (name == "switch") {
        // Taken as any string; it is not compared with a list of displays here.
        auto display = string_field(request, "display");
        if (!display) return std::unexpected(display.error());
        return Request{Request::Switch{std::move(*display)}};
    }
    if (name == "unshare") return Request{Request::Unshare{}};
    return std::unexpected(unknown_variant(name, op_names));
}

std::expected<Request, std::string> decode_request(std::string_view text) {
    auto parsed = json_strict::parse(text);
    if (!parsed) {
        // Puts the parser's wording into the terms of the other messages here. The comparison is
        // exact, so a change to the parser's text would let its own wording through; its other
        // errors pass as they are.
        if (parsed.error() == "duplicate key") return std::unexpected(std::string("duplicate field"));
        return std::unexpected(parsed.error());
    }
    return decode_request(*parsed);
}

// Each of the five members must be 1 to 128 bytes of ASCII letters, digits, "_" or "-", and the
// controller must not be the host. That last comparison is by exact bytes, so "a" and "A" count as
// different.
bool binding_is_valid(const Binding& binding) {
    const auto good = [](const std::string& member) {
        if (member.empty() || member.size() > 128) return false;
        for (const char c : member) {
            // Digits count as `letter` here. The explicit ranges do not depend on the locale, and
            // each byte of a non-ASCII character fails them.
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (!letter && c != '_' && c != '-') return false;
        }
        return true;
    };
    return good(binding.call) && good(binding.host) && good(binding.session) && good(binding.controller) &&
           good(binding.request) && binding.controller != binding.host;
}

namespace {

ordered_json text_or_null(std::optional<std::string_view> value) {
    // nullptr converts to a JSON null.
    if (!value) return nullptr;
    return std::string(*value);
}

}  // namespace

// All three members are present in each reply, with null for what does not apply:
// {"available":true,"reason":null,"permission":null}. The arguments are not checked against each
// other.
ordered_json status_reply(bool available, std::optional<Reason> reason, std::optional<Permission> permission) {
    ordered_json reply = ordered_json::object();
    reply["available"] = available;
    reply["reason"] = text_or_null(reason ? std::optional(text(*reason)) : std::nullopt);
    reply["permission"] = text_or_null(permission ? std::optional(text(*permission)) : std::nullopt);
    return reply;
}

// "result" tells the three allow replies apart; "grant" is present only in this one.
ordered_json allow_granted_reply(std::string_view grant) {
    ordered_json reply = ordered_json::object();
    reply["result"] = "granted";
    reply["grant"] = std::string(grant);
    return reply;
}

ordered_json allow_declined_reply() {
    ordered_json reply = ordered_json::object();
    reply["result"] = "declined";
    return reply;
}

// Names the permission in the spelling of text(), as status_reply does.
ordered_json allow_permission_reply(Permission permission) {
    ordered_json reply = ordered_json::object();
    reply["result"] = "permission";
    reply["permission"] = std::string(text(permission));
    return reply;
}

ordered_json displays_reply(const std::vector<DisplayEntry>& displays, const std::optional<std::string>& current) {
    // Created as an array, so having no displays gives [] and not null.
    ordered_json list = ordered_json::array();
    for (const DisplayEntry& display : displays) {
        ordered_json entry = ordered_json::object();
        entry["id"] = display.id;
        entry["name"] = display.name;
        entry["width"] = display.width;
        entry["height"] = display.height;
        list.push_back(std::move(entry));
    }
    ordered_json reply = ordered_json::object();
    reply["displays"] = std::move(list);
    // Both arms are wrapped because the conditional needs one common type. The id is passed on
    // without checking that it is in the list.
    reply["current"] = current ? ordered_json(*current) : ordered_json(nullptr);
    return reply;
}

std::string compact(const ordered_json& reply) {
    // An indent of -1 writes everything on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, for instance in a display's name, where the default handler would throw and
    // no reply would be produced.
    return reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace remote_control
