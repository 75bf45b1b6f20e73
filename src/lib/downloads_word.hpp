#pragma once
// What the application knows of a page's downloads: where each one is saved in the download folder, the
// downloads under way, and the short registry of finished files a page may reveal again (only files
// downloaded in its own window). The shell keys every download by its own object, never by the URL: two
// downloads of one address are two files.
// Any thread: one mutex guards the downloads under way and the registry, taken in that order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace downloads_word {

// How many finished downloads stay revealable; older ones drop out first.
inline constexpr size_t finished_kept = 32;
// The longest file name the usual Linux file systems take, in bytes.
inline constexpr size_t name_max_bytes = 255;
// The name of a download whose suggested name leaves nothing usable.
inline constexpr std::string_view fallback_name = "download";

// A name that stays one plain entry of the download folder: no "/" or control characters, no leading
// dots (neither "..", nor a hidden file), valid UTF-8, at most `name_max_bytes` bytes with the
// extension kept when it is short.
std::string safe_file_name(std::string_view suggested);

// "report (2).pdf" for n = 2; the cut keeps the result within `name_max_bytes`.
std::string numbered_name(std::string_view name, int n);

struct FinishedDownload {
    std::string id;     // "dl-" and a decimal number
    std::string label;  // the window whose page downloaded it
    std::filesystem::path path;
};

class Downloads {
public:
    // The destination of a new download in `folder`: the safe name, numbered when a file of that name
    // exists or another download under way already goes there. Remembered for `download`.
    std::filesystem::path choose_destination(std::uint64_t download, const std::filesystem::path& folder,
                                             std::string_view suggested);

    // The end of a download: the page detail ("id", "name", "ok", "lang"), the id registered when it
    // succeeded; nothing for a download whose destination was never chosen here.
    std::optional<nlohmann::json> finish(std::uint64_t download, bool ok, std::string_view label,
                                         std::string_view lang);

    // The registered file of `id`, only when the window `label` downloaded it.
    std::optional<std::filesystem::path> registered(std::string_view label, std::string_view id) const;

    std::deque<FinishedDownload> finished() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::filesystem::path> m_pending;
    std::deque<FinishedDownload> m_finished;
    std::uint64_t m_next = 1;
};

// The application's one record of downloads.
Downloads& downloads();

}  // namespace downloads_word
