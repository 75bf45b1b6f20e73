/*
 * Turns a message's text and its attached files into the one user line a session host gets,
 * downloading the files on the way. attachment_blocks drives it: it takes the backend's authority
 * from the origin kept earlier, checks each attachment's address, kind and claimed size, and only
 * then downloads them one after another and turns each body into a content block. The same address
 * rule guards the first address and each redirect. The origin is the only state shared between
 * threads and sits behind a mutex; it must be kept before the first message with files, or that
 * message fails.
 */
#include "claude/runs/claude_attach.hpp"

#include "claude/runs/claude_attach_kind.hpp"
#include "claude/runs/claude_run_host_work.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"

#include <boost/url.hpp>

#include <mutex>

namespace claude_attach {
namespace {

using claude_attach_kind::AttachmentKind;

constexpr std::chrono::milliseconds request_timeout{60'000};

// The kept origin and the lock for it; empty until keep_backend_origin has run.
struct OriginCell {
    std::mutex mutex;
    std::optional<std::string> origin;
};

OriginCell& origin_cell() {
    static auto* cell = new OriginCell;  // read by host threads until the process ends
    return *cell;
}

std::string error(std::string_view word) { return std::string(word); }

bool is_loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// 0 means no default port is known, so url_authority keeps a nonzero port of such a scheme in its
// answer.
uint16_t scheme_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

// GET with redirects followed only by the rule; the answer's body within the limit.
std::expected<std::string, std::string> fetch(const std::string& first_url, uint64_t limit,
                                              std::string_view authority) {
    std::string url = first_url;
    // `visited` counts the addresses asked so far, this one included. With max_redirects at 5, the
    // redirect from the fifth address is still followed and the one from the sixth is refused, so
    // one file costs at most six requests.
    for (size_t visited = 1;; ++visited) {
        net::HttpRequest request;
        request.url = url;
        request.timeout = request_timeout;
        request.max_response_bytes = static_cast<size_t>(limit);
        request.refuse_declared_excess = true;
        auto answer = net::request(request);
        if (!answer) {
            // A request cut short keeps its own word, so that the caller can tell the program's
            // exit from a file that failed; both size errors become the one word for a file that
            // is too big.
            if (answer.error() == "aborted") return std::unexpected(error(cut_short));
            if (answer.error() == "too large" || answer.error() == "declared too large")
                return std::unexpected(error(claude_attach_kind::too_big));
            return std::unexpected(error(claude_attach_kind::failed));
        }
        if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
        if (answer->status < 300 || answer->status > 399) return std::unexpected(error(claude_attach_kind::failed));
        std::optional<std::string> location;
        // With several location headers the last one counts.
        for (const auto& [name, value] : answer->headers)
            if (name == "location") location = value;
        if (!location) return std::unexpected(error(claude_attach_kind::failed));
        auto base = boost::urls::parse_uri(url);
        auto reference = boost::urls::parse_uri_reference(*location);
        if (!base || !reference) return std::unexpected(error(claude_attach_kind::failed));
        boost::urls::url target;
        if (!boost::urls::resolve(*base, *reference, target)) return std::unexpected(error(claude_attach_kind::failed));
        // A redirect not followed leaves the redirect itself as the answer, which is no file.
        if (!redirect_allowed(visited, target.buffer(), authority))
            return std::unexpected(error(claude_attach_kind::failed));
        url = std::string(target.buffer());
    }
}

}  // namespace

void keep_backend_origin(std::string origin) {
    std::lock_guard lock(origin_cell().mutex);
    origin_cell().origin = std::move(origin);
}

// Gives a copy made under the lock, so the caller can use it while another thread replaces the
// origin.
std::optional<std::string> backend_origin() {
    std::lock_guard lock(origin_cell().mutex);
    return origin_cell().origin;
}

std::optional<std::string> url_authority(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    std::string host = utf8::ascii_lower(parsed->encoded_host());
    if (host.empty()) return std::nullopt;
    std::string scheme = utf8::ascii_lower(parsed->scheme());
    // An empty port, as in "host:", counts as none.
    if (parsed->has_port() && !parsed->port().empty()) {
        uint16_t port = parsed->port_number();
        if (port == 0 && parsed->port() != "0") return std::nullopt;  // past 65535
        if (port != scheme_port(scheme)) host += ":" + std::to_string(port);
    }
    return host;
}

// `backend_authority` must come from url_authority, since it is compared as plain text: an
// upper-case host or a written default port would match nothing.
bool url_allowed(std::string_view url, std::string_view backend_authority) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    std::string scheme = utf8::ascii_lower(parsed->scheme());
    std::string host = utf8::ascii_lower(parsed->encoded_host());
    if (scheme != "https" && !(scheme == "http" && is_loopback(host))) return false;
    // The authority string leaves out a user name and password, so the comparison below would not
    // notice them.
    if (parsed->has_userinfo()) return false;
    auto authority = url_authority(url);
    return authority && *authority == backend_authority;
}

bool redirect_allowed(size_t visited, std::string_view target, std::string_view backend_authority) {
    return visited <= max_redirects && url_allowed(target, backend_authority);
}

std::expected<std::string, std::string> attachment_blocks(
    const std::string& text, const std::vector<claude_proto::AgentAttachment>& attachments) {
    // A message without files needs no origin and works before one is kept.
    if (attachments.empty()) return claude_run_host_work::user_line(text);
    // Read once, so all files of a message are held to the same authority even if the origin is
    // replaced meanwhile.
    std::optional<std::string> origin = backend_origin();
    std::optional<std::string> authority = origin ? url_authority(*origin) : std::nullopt;
    if (!authority) return std::unexpected(error(claude_attach_kind::failed));

    // Every file is checked before any is fetched.
    std::vector<AttachmentKind> kinds;
    for (const auto& attachment : attachments) {
        if (!url_allowed(attachment.url(), *authority)) return std::unexpected(error(claude_attach_kind::failed));
        auto kind = claude_attach_kind::kind_of(attachment.mime(), attachment.name());
        if (!kind) return std::unexpected(error(claude_attach_kind::bad_type));
        // This is only the size the message claims; fetch holds the real body to the same limit.
        if (attachment.size() > claude_attach_kind::limit_of(*kind))
            return std::unexpected(error(claude_attach_kind::too_big));
        // Stays in step with `attachments`: the loop below finds a file's kind by the same index.
        kinds.push_back(*kind);
    }

    nlohmann::json blocks = nlohmann::json::array();
    // Text of nothing but white space adds no block; other text goes in untrimmed.
    if (!utf8::trim(text).empty()) blocks.push_back({{"text", text}, {"type", "text"}});
    for (size_t i = 0; i < attachments.size(); ++i) {
        const auto& attachment = attachments[i];
        auto body = fetch(attachment.url(), claude_attach_kind::limit_of(kinds[i]), *authority);
        if (!body) return std::unexpected(body.error());
        switch (kinds[i]) {
            case AttachmentKind::Text: {
                auto block = claude_attach_kind::text_block(attachment.name(), *body);
                if (!block) return std::unexpected(block.error());
                blocks.push_back(std::move(*block));
                break;
            }
            case AttachmentKind::Image: {
                // The bytes name the format, not the claimed type: a JPEG sent as image/png goes
                // out as image/jpeg, and an unknown format ends the whole message as a bad type.
                auto media = claude_attach_kind::image_media_type(*body);
                if (!media) return std::unexpected(error(claude_attach_kind::bad_type));
                blocks.push_back(claude_attach_kind::base64_source("image", *media, *body));
                break;
            }
            case AttachmentKind::Document:
                blocks.push_back(claude_attach_kind::base64_source("document", "application/pdf", *body));
                break;
        }
    }
    return claude_run_host_work::user_line(std::move(blocks));
}

}  // namespace claude_attach
