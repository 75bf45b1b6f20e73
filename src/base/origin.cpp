/*
 * Reduces an address to scheme, host and port, and writes such a triple back as text. default_port
 * serves three ends: its 0 turns away schemes without an origin, its value fills in a missing
 * port, and text leaves out a port equal to it.
 */
#include "base/origin.hpp"

#include "base/utf8.hpp"

#include <boost/url/parse.hpp>

namespace origin {
namespace {

std::optional<Origin> tuple_of(std::string_view address, bool inside_blob) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return std::nullopt;
    std::string scheme = utf8::ascii_lower(parsed->scheme());
    if (scheme == "blob" && !inside_blob) return tuple_of(parsed->encoded_path(), true);
    uint16_t port = default_port(scheme);
    if (port == 0) return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    if (parsed->has_port() && !parsed->port().empty()) {
        // Boost.URL gives 0 for a number it cannot hold; only a written 0 is a port of 0.
        if (parsed->port_number() == 0 && parsed->port().find_first_not_of('0') != std::string_view::npos)
            return std::nullopt;
        port = parsed->port_number();
    }
    return Origin{std::move(scheme), utf8::ascii_lower(parsed->encoded_host()), port};
}

}  // namespace

std::optional<Origin> of(std::string_view address) { return tuple_of(address, false); }

uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

std::string text(const Origin& origin) {
    std::string out = origin.scheme + "://" + origin.host;
    if (origin.port != default_port(origin.scheme)) out += ":" + std::to_string(origin.port);
    return out;
}

}  // namespace origin
