#pragma once
// minisign signatures on libsodium: the public-key file, the signature file (prehashed "ED" and legacy "Ed"
// forms), the key id and the trusted comment's global signature. Any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace minisign {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// A public-key file's text ("untrusted comment: …" and the key's base64 line), or the base64 of that text.
std::expected<PublicKey, std::string> read_public_key(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, most significant byte first.
std::string key_id_text(const std::array<uint8_t, 8>& key_id);

// Verifies `data` against a signature file's text (or the base64 of that text): the algorithm, the key id,
// the signature over the data (or its BLAKE2b-512 hash) and the global signature over the signature and
// the trusted comment. Answers the trusted comment, or why the signature does not hold.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view data, std::string_view signature);

}  // namespace minisign
