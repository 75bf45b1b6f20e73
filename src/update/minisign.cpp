/*
 * Checks a minisign signature over a block of data and returns the signature's trusted comment.
 * read_public_key yields the key that verify needs; both accept the file's text either plain or
 * wrapped once more in base64, and split it into lines. verify checks two signatures in turn: one
 * over the data, then one over the first signature and the comment. Every failure is returned as a
 * readable reason.
 */
#include "update/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/base64.hpp"

namespace minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The space belongs to the prefix: the signed comment begins after it.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// A file's text: given as is when it starts like one, else decoded from base64.
std::optional<std::string> file_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    if (text.starts_with(untrusted_prefix)) return std::string(text);
    auto decoded = base64::decode(text);
    // The decoded text must start like a file too, so base64 of anything else is refused.
    if (!decoded || !std::string_view(*decoded).starts_with(untrusted_prefix)) return std::nullopt;
    return decoded;
}

// The lines are views into `text`, so its owner must outlive them. "a\r\n\nb" gives "a", "" and
// "b"; a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool sodium_ready() {
    // Runs once, even with several threads calling. sodium_init returns 1 when already
    // initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
    auto file = file_text(text);
    if (!file) return std::unexpected("the public key is not a minisign public-key file");
    auto lines = lines_of(*file);
    if (lines.size() < 2) return std::unexpected("the public key has no key line");
    auto raw = base64::decode(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the exact size keeps the copies
    // below in bounds.
    if (!raw || raw->size() != 42) return std::unexpected("the public key's key line is not a key");
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("the public key is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::string key_id_text(const std::array<uint8_t, 8>& key_id) {
    std::string out;
    // Last byte first, as the id is a little-endian number: bytes 01 to 08 print as
    // "0807060504030201". The test comes before the decrement, so the unsigned index ends after 0.
    for (size_t at = key_id.size(); at-- > 0;) out += fmt::format("{:02X}", key_id[at]);
    return out;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data,
                                               std::string_view signature) {
    if (!sodium_ready()) return std::unexpected("no signature library");
    auto file = file_text(signature);
    if (!file) return std::unexpected("the signature is not a minisign signature");
    auto lines = lines_of(*file);
    if (lines.size() < 4) return std::unexpected("the signature is incomplete");
    auto raw = base64::decode(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
    if (!raw || raw->size() != 74) return std::unexpected("the signature line is not a signature");
    // "ED" signs a hash of the data, "Ed" the data itself; the case of one letter picks the branch
    // below.
    bool prehashed = raw->compare(0, 2, "ED") == 0;
    if (!prehashed && raw->compare(0, 2, "Ed") != 0) return std::unexpected("the signature's algorithm is unknown");
    // A matching id proves nothing by itself; it gives a clearer message for a wrong key before
    // the signature is checked.
    if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0) {
        std::array<uint8_t, 8> found{};
        std::memcpy(found.data(), raw->data() + 2, 8);
        return std::unexpected(
            fmt::format("the signature's key id {} is not the key's {}", key_id_text(found), key_id_text(key.key_id)));
    }
    const auto* signature_bytes = reinterpret_cast<const unsigned char*>(raw->data() + 10);
    int checked;
    if (prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        // Unkeyed BLAKE2b at its full 64 bytes. The length is part of the hash's parameters, so
        // another size would give a different hash and no match.
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                           0);
        checked = crypto_sign_verify_detached(signature_bytes, hash, sizeof hash, key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                              data.size(), key.key.data());
    }
    if (checked != 0) return std::unexpected("the signature does not match the archive");
    if (!lines[2].starts_with(trusted_prefix)) return std::unexpected("the signature has no trusted comment");
    std::string_view comment = lines[2].substr(trusted_prefix.size());
    auto global = base64::decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return std::unexpected("the trusted comment's signature is not a signature");
    // The second signature covers the first one's 64 bytes followed by the comment without its
    // prefix. This ties the comment to this signature: one taken from another file does not match.
    std::string signed_part(raw->data() + 10, 64);
    signed_part += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    key.key.data()) != 0)
        return std::unexpected("the trusted comment's signature does not match");
    // A copy, since the view points into `file`, which ends with this call.
    return std::string(comment);
}

}  // namespace minisign
