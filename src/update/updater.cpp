/*
 * Decides whether a manifest offers something newer and brings its archive in as verified bytes.
 * `check` fetches the manifest and gives it to `read_manifest`, whose Release then goes to
 * `download_and_verify`; that one passes the body through `verify` before handing it out. Nothing
 * is kept between calls, so the caller carries the Settings and the Release from one step to the
 * next. Failures travel as texts in the `expected`, and "nothing newer" is a success that holds an
 * empty optional.
 */
#include "update/updater.hpp"

#include "net/http.hpp"
#include "update/minisign.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace updater {
namespace {

struct Version {
    std::vector<uint64_t> numbers;
    std::string pre;  // empty for a release
};

// Splits off the label before reading the numbers, so dots and further dashes after the first dash
// belong to the label. "v1.4.0-beta.2+77" becomes the numbers 1, 4, 0 and the label "beta.2". A
// dash with nothing after it is refused, because an empty `pre` already means a release.
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata takes no part in the order.
    text = text.substr(0, text.find('+'));
    Version version;
    size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        version.pre = std::string(text.substr(dash + 1));
        if (version.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    while (true) {
        size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        uint64_t number = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        // An empty part covers "", "1..2" and a trailing dot; the error covers text that is no
        // number and values beyond 64 bits; the end check covers digits followed by something
        // else, such as "4x".
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        version.numbers.push_back(number);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return version;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_version(a);
    auto right = parse_version(b);
    if (!left || !right) return std::nullopt;
    size_t count = std::max(left->numbers.size(), right->numbers.size());
    // The shorter version is padded with zeros, so "1.2" equals "1.2.0" and is older than "1.2.1".
    for (size_t at = 0; at < count; ++at) {
        uint64_t x = at < left->numbers.size() ? left->numbers[at] : 0;
        uint64_t y = at < right->numbers.size() ? right->numbers[at] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal numbers the label decides. A release has none and wins over a labelled version;
    // two labels compare as plain text, "alpha" before "beta".
    if (left->pre == right->pre) return 0;
    if (left->pre.empty()) return 1;
    if (right->pre.empty()) return -1;
    return left->pre < right->pre ? -1 : 1;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text, std::string_view platform,
                                                                 std::string_view current) {
    // With exceptions turned off, broken JSON comes back as a discarded value instead of a throw.
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected("the manifest is not JSON");
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string()) return std::unexpected("the manifest has no version");
    // The order is settled before the platforms are looked at, so a manifest that is not newer
    // answers "nothing" even if it lacks this platform's entry.
    auto order = compare_versions(version->get<std::string>(), current);
    if (!order) return std::unexpected(fmt::format("the manifest's version {} is not a version", version->dump()));
    if (*order <= 0) return std::optional<Release>();
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) return std::unexpected("the manifest has no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("the manifest has no entry for the platform {}", platform));
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return std::unexpected(fmt::format("the manifest's entry for {} lacks its url or signature", platform));
    Release release;
    release.version = version->get<std::string>();
    release.current_version = std::string(current);
    // Notes and date are optional: when missing or not a string they are left unset and the
    // release still counts.
    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
        release.notes = notes->get<std::string>();
    if (auto date = manifest.find("pub_date"); date != manifest.end() && date->is_string())
        release.pub_date = date->get<std::string>();
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return std::optional<Release>(std::move(release));
}

std::expected<std::optional<Release>, std::string> check(const Settings& settings) {
    if (settings.endpoint.empty()) return std::unexpected("no update endpoint");
    net::HttpRequest request;
    request.url = settings.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = settings.timeout;
    // A manifest gets 1 MiB at most; the archive has its own, larger limit in the settings.
    request.max_response_bytes = 1024 * 1024;
    request.refuse_declared_excess = true;
    auto response = net::request(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(
            fmt::format("Could not fetch a valid release JSON from the remote (status {})", response->status));
    return read_manifest(response->body, settings.platform, settings.current_version);
}

// Compares whole words, so version "1.4.0" is found in "app version:1.4.0" but not in "1.4.01" or
// "app-1.4.0".
bool comment_names_version(std::string_view comment, std::string_view version) {
    // Without this an empty version would match a bare "version:" word, whose remainder is empty
    // too.
    if (version.empty()) return false;
    size_t at = 0;
    while (at < comment.size()) {
        size_t start = comment.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        size_t end = comment.find_first_of(" \t", start);
        // For the last word `end` is npos, which as a length takes the rest of the comment.
        std::string_view word = comment.substr(start, end == std::string_view::npos ? end : end - start);
        if (word == version || (word.starts_with("version:") && word.substr(8) == version)) return true;
        at = end == std::string_view::npos ? comment.size() : end;
    }
    return false;
}

std::expected<void, std::string> verify(const Settings& settings, const Release& release, std::string_view archive) {
    auto key = minisign::read_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    // The signature covers the bytes and the trusted comment but not the manifest's version field,
    // so the comment has to be matched with that version afterwards.
    auto comment = minisign::verify(*key, archive, release.signature);
    if (!comment) return std::unexpected(comment.error());
    if (!comment_names_version(*comment, release.version))
        return std::unexpected(fmt::format("the signed comment does not name version {}", release.version));
    return {};
}

std::expected<std::string, std::string> download_and_verify(const Settings& settings, const Release& release) {
    net::HttpRequest request;
    request.url = release.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.timeout = settings.timeout;
    request.max_response_bytes = settings.max_archive_bytes;
    request.refuse_declared_excess = true;
    auto response = net::request(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("Download request failed with status: {}", response->status));
    // The body leaves this function only after it has verified; on failure the caller gets the
    // text and no bytes.
    if (auto verified = verify(settings, release, response->body); !verified) return std::unexpected(verified.error());
    // The move spares a second copy of an archive that may be hundreds of megabytes.
    return std::move(response->body);
}

}  // namespace updater
