#pragma once
// The one reading of an address into its origin, for every rule that compares or rebuilds origins.
// Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace origin {

// A tuple origin: scheme and host lower-cased, the port always filled in (the scheme's default when the
// address names none). Hosts stay as written otherwise: an IPv6 literal keeps its brackets.
struct Origin {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

// The origin of an http, https, ws or wss address; nothing for an opaque one (data:, about:, file:, any
// other scheme, no host, a port past 65535, not an address). A blob: address has the origin of the
// address it was made under, unwrapped once.
std::optional<Origin> of(std::string_view address);

// The default port of http, https, ws and wss; 0 for any other scheme.
uint16_t default_port(std::string_view scheme);

// The serialised form "scheme://host", with ":port" only when it is not the scheme's default.
std::string text(const Origin& origin);

}  // namespace origin
