#include "calls/call_sound.hpp"

#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace call_sound {
namespace {

namespace fs = std::filesystem;
using shell::Invoke;

static_assert(max_bytes <= shell::max_raw_body_bytes, "the shell takes a whole copy from the page");

constexpr std::string_view not_bytes = "the copy's bytes, raw or an array of bytes";

// The id header counts only as visible ASCII and tab.
std::optional<std::string> header_text(const Invoke& invoke, std::string_view name) {
    std::optional<std::string> value = invoke.header(name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return value;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string os_error_text(int number) { return fmt::format("{} (os error {})", std::strerror(number), number); }

std::expected<void, std::string> write_whole(const fs::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int failure = errno;
            ::close(fd);
            return std::unexpected(os_error_text(failure));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// The copy's bytes from a raw body or a JSON array of bytes.
std::expected<std::string, std::string> body_bytes(const Invoke& invoke) {
    if (const shell::RawBody* raw = invoke.raw()) {
        if (raw->bytes.size() > max_bytes) return std::unexpected(std::string(not_bytes));
        return raw->bytes;
    }
    // Arguments the shell did not take (larger than any copy) are neither.
    const nlohmann::json* array = invoke.json();
    if (array == nullptr || !array->is_array() || array->size() > max_bytes)
        return std::unexpected(std::string(not_bytes));
    std::string bytes;
    bytes.reserve(array->size());
    for (const nlohmann::json& item : *array) {
        if (!item.is_number_integer() || item.get<int64_t>() < 0 || item.get<int64_t>() > 255)
            return std::unexpected(std::string(not_bytes));
        bytes.push_back(static_cast<char>(item.get<int64_t>()));
    }
    return bytes;
}

// The page's copy of the person's ringtone, kept as the one file of the sounds folder.
std::expected<void, std::string> keep(const Invoke& invoke) {
    std::optional<std::string> id = header_text(invoke, "sound-id");
    std::expected<std::string, std::string> bytes = body_bytes(invoke);
    if (!bytes) return std::unexpected(bytes.error());
    if (!id || id->empty() || id->size() > 20 || !all_digits(*id) || bytes->empty())
        return std::unexpected("not a call sound");

    std::optional<fs::path> folder = sounds_dir();
    if (!folder) return std::unexpected("no cache directory");
    std::error_code error;
    fs::create_directories(*folder, error);
    if (error) return std::unexpected(os_error_text(error.value()));

    fs::path part = *folder / (*id + ".part");
    fs::path kept = *folder / (*id + ".m4a");
    if (auto written = write_whole(part, *bytes); !written) return written;
    if (::rename(part.c_str(), kept.c_str()) != 0) return std::unexpected(os_error_text(errno));

    // One ringtone at a time: everything else in the folder goes.
    for (fs::directory_iterator entry(*folder, error), end; !error && entry != end; entry.increment(error)) {
        if (entry->path().filename() == kept.filename()) continue;
        std::error_code ignored;
        fs::remove_all(entry->path(), ignored);
    }
    return {};
}

}  // namespace

std::optional<std::filesystem::path> sounds_dir() {
    std::filesystem::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_cache_folder(home, std::string(lib::bundle_identifier)) / "call-sounds";
}

void register_page_commands() {
    // The body is the copy itself, not arguments: it is read only once the caller is admitted. Only the own
    // page writes files, as the main window may show a foreign page during sign-in.
    lib::register_command("call_sound_keep",
                          {.read = lib::no_arguments([](const lib::AppContext&, const Invoke& invoke) {
                               auto kept = keep(invoke);
                               if (kept) invoke.responder.resolve(nullptr);
                               else invoke.responder.reject(kept.error());
                           }),
                           .guard = lib::Guard::own_page,
                           .refusal = "not this page's"});
}

}  // namespace call_sound
