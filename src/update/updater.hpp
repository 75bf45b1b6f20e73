#pragma once
// The updater: reads the release manifest, compares its version with the running one, downloads the
// archive of this machine's platform and verifies its minisign signature. Blocking; any thread but the
// main one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// The platform entry of the manifest that this build takes.
inline constexpr std::string_view platform_key = "linux-x86_64";

struct Settings {
    std::string endpoint;         // the manifest's address
    std::string pubkey;           // base64 of the minisign public-key file
    std::string current_version;  // the running version
    std::string platform = std::string(platform_key);
    std::chrono::milliseconds timeout{30000};  // each request
    size_t max_archive_bytes = 512u * 1024 * 1024;
};

// A newer release as the manifest describes it.
struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::string pub_date;
    std::string url;        // the archive
    std::string signature;  // the archive's minisign signature (the file's text, or its base64)
};

// -1, 0 or 1 as a is older than, the same as or newer than b; nullopt when either is not a version
// (dot-separated numbers, optionally followed by "-" and a pre-release label, which sorts before the
// release itself; a leading "v" is allowed).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The release that a manifest's text offers for the platform when it is newer than `current`; nullopt when
// it is not newer; an error text when the manifest is not one or lacks the platform.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text, std::string_view platform,
                                                                 std::string_view current);

// Asks the endpoint.
std::expected<std::optional<Release>, std::string> check(const Settings& settings);

// Whether a verified signature's trusted comment names the version: one of its blank-separated words is
// the version itself or "version:" followed by it.
bool comment_names_version(std::string_view trusted_comment, std::string_view version);

// Verifies `archive` against the release's signature with the settings' key, and that the signed trusted
// comment names the release's version (an older signed archive offered as a newer version is refused).
std::expected<void, std::string> verify(const Settings& settings, const Release& release, std::string_view archive);

// Downloads the release's archive and verifies it; the archive's bytes, or the failure's text.
std::expected<std::string, std::string> download_and_verify(const Settings& settings, const Release& release);

}  // namespace updater
