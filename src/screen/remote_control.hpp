#pragma once
// The screen_control command's request and replies: the page names one of ten operations in "op", and
// the request is read strictly before any operation runs, so a malformed request never reaches the state.
// The replies are written in a fixed member order, so the page sees the same bytes every time. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace remote_control {

enum class Permission { accessibility, screen_recording };

// Why the screen cannot be shared or controlled from this caller.
enum class Reason { accessibility, screen_recording, capture_unavailable, display_unavailable, not_call_window };

// What this machine allows, its checks in order; the first that fails gives the reason.
struct Availability {
    bool available = false;
    std::optional<Permission> permission;
    std::optional<Reason> reason;
    bool operator==(const Availability&) const = default;
};

std::string_view text(Permission permission);
std::string_view text(Reason reason);

// Identifiers the page and its call service choose; the application compares them and checks their form.
struct Binding {
    std::string call;
    std::string host;
    std::string session;
    std::string controller;
    std::string request;

    bool operator==(const Binding&) const = default;
};

// The token allow returned, with the binding it was given for (flat in JSON, beside "grant").
struct Grant {
    std::string grant;
    Binding binding;

    bool operator==(const Grant&) const = default;
};

// One input of the controller; x and y are fractions of the controlled display.
struct Input {
    struct Move {
        double x = 0;
        double y = 0;
        uint8_t button = 0;  // read and checked, not used
        bool operator==(const Move&) const = default;
    };
    struct Down {
        double x = 0;
        double y = 0;
        uint8_t button = 0;  // DOM numbering: 0 main, 1 auxiliary, 2 secondary
        bool operator==(const Down&) const = default;
    };
    struct Up {
        double x = 0;
        double y = 0;
        uint8_t button = 0;
        bool operator==(const Up&) const = default;
    };
    struct Wheel {
        double dx = 0;
        double dy = 0;
        bool operator==(const Wheel&) const = default;
    };
    struct Key {
        std::string code;  // KeyboardEvent.code
        bool down = false;
        bool operator==(const Key&) const = default;
    };
    std::variant<Move, Down, Up, Wheel, Key> kind;

    bool operator==(const Input&) const = default;
};

// The request; the variants are in the order of their numbers, status 0 to unshare 9.
struct Request {
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct OpenSettings {
        Permission permission = Permission::accessibility;
        bool operator==(const OpenSettings&) const = default;
    };
    struct Allow {
        Binding binding;
        std::string name;
        std::string lang;
        bool operator==(const Allow&) const = default;
    };
    struct Pulse {
        Grant grant;
        bool operator==(const Pulse&) const = default;
    };
    struct Input {
        Grant grant;
        uint64_t seq = 0;
        ::remote_control::Input input;
        bool operator==(const Input&) const = default;
    };
    struct Stop {
        Binding binding;
        bool operator==(const Stop&) const = default;
    };
    struct Displays {
        bool operator==(const Displays&) const = default;
    };
    struct Share {
        std::string url;
        std::string token;
        bool operator==(const Share&) const = default;
    };
    struct Switch {
        std::string display;  // a display id in decimal, read when the switch runs
        bool operator==(const Switch&) const = default;
    };
    struct Unshare {
        bool operator==(const Unshare&) const = default;
    };
    std::variant<Status, OpenSettings, Allow, Pulse, Input, Stop, Displays, Share, Switch, Unshare> op;

    bool operator==(const Request&) const = default;
};

// The request, or the decoder's message (a missing or duplicate field, an unknown variant with the names
// expected, an invalid type). Members an operation does not list are ignored; an input's are not.
std::expected<Request, std::string> decode_request(const nlohmann::json& request);
// The same from JSON text, where a member given twice fails too.
std::expected<Request, std::string> decode_request(std::string_view text);

// The form allow requires of a binding: each member 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-", and a
// controller other than the host.
bool binding_is_valid(const Binding& binding);

// One display as the page sees it.
struct DisplayEntry {
    std::string id;    // decimal
    std::string name;  // possibly empty
    int64_t width = 0;
    int64_t height = 0;
};

// The replies, in their members' fixed order.
nlohmann::ordered_json status_reply(bool available, std::optional<Reason> reason, std::optional<Permission> permission);
nlohmann::ordered_json allow_granted_reply(std::string_view grant);
nlohmann::ordered_json allow_declined_reply();
nlohmann::ordered_json allow_permission_reply(Permission permission);
nlohmann::ordered_json displays_reply(const std::vector<DisplayEntry>& displays,
                                      const std::optional<std::string>& current);

// A reply as the command writes it: compact JSON.
std::string compact(const nlohmann::ordered_json& reply);

}  // namespace remote_control
