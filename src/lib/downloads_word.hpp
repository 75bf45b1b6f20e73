#pragma once
// What the application knows of a page's downloads: where each one is saved in the download folder, the
// downloads under way, and the short registry of finished files a page may reveal again (only files
// downloaded in its own window). The shell keys every download by its own object, never by the URL: two
// downloads of one address are two files.
// Any thread: one mutex guards the downloads under way and the registry, taken in that order.

#include "platform/notifications.hpp"
#include "platform/page_view.hpp"
#include "platform/shell_fwd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

    // Starts a download's file: its destination as above (the folder made when missing), and beside it a
    // new empty hidden file that the download is written to. The destination takes that file only when
    // the download ends whole, so a failed one never leaves half a file under its name. The error when
    // the folder takes no file; the download is then remembered all the same, to finish as failed.
    std::expected<std::filesystem::path, std::string> begin(std::uint64_t download, const std::filesystem::path& folder,
                                                            std::string_view suggested);

    // The end of a download: the page detail ("id", "name", "ok", "lang"), the id registered when it
    // succeeded; nothing for a download whose destination was never chosen here. A download begun here
    // moves its written file to its destination (a download that cannot is failed) or removes it.
    std::optional<nlohmann::json> finish(std::uint64_t download, bool ok, std::string_view label,
                                         std::string_view lang);

    // The registered file of `id`, only when the window `label` downloaded it.
    std::optional<std::filesystem::path> registered(std::string_view label, std::string_view id) const;

    std::deque<FinishedDownload> finished() const;

private:
    // Moves a finished download's file to its destination, or the next free number of it; with the lock.
    std::optional<std::filesystem::path> place(const std::filesystem::path& part, const std::filesystem::path& path);

    struct Pending {
        std::filesystem::path path;
        std::optional<std::filesystem::path> part;  // the file written meanwhile, when begun here
        bool unwritable = false;                    // begun here, but its folder took no file
    };
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, Pending> m_pending;
    std::deque<FinishedDownload> m_finished;
    std::uint64_t m_next = 1;
};

// The application's one record of downloads.
Downloads& downloads();

// ---- the page's downloads (main loop) ----

// Whether a page's download may start: the person asked for it with a click or a key, or a document of the
// site's own origin (the origin of `site`, the main page's address) started it as its request names it (its
// Referer, or the origin a blob: address was made under). Whatever a window shows, the site is the page: a
// document of another site that a window came to show saves nothing by itself. Anything else came without the
// person from a frame or a page of another site (a link, a form or a window.open that sends the top frame or a
// new window to a file, the site's own files too), or from a document whose origin nothing names.
bool download_allowed(const platform::page_view::DownloadStart& start, std::string_view site);

// download_allowed for the run's site, with a line in the log for a refused download (its address's origin
// only).
bool allow_page_download(const platform::page_view::DownloadStart& start);

// Where a page's download goes: a file begun in the person's download folder; nothing cancels it.
std::optional<std::filesystem::path> start_download(std::uint64_t download, std::string_view suggested);

// The end of a page's download: the page of window `label` gets the download word (its event, and the
// toast unless it shows its own), and a download that succeeded while the application is not in front
// is posted as a silent notification.
void tell_page_download_finished(shell::App& app, std::uint64_t download, const std::string& label, bool ok);

// GTK's list keeps at most a thousand entries of well under a kilobyte each; a file far larger is no list of
// the desktop's, and reading it would only cost memory.
inline constexpr uint64_t recent_list_max_bytes = 4 << 20;

// The text of the desktop's list of recently used files at `list`, when what stands at its name is a plain file
// of a list's size (never a link, a pipe or a device), empty when nothing does; otherwise why not. The one rule
// for what of that list is read: by the list's writer here and by GTK's file choosers.
std::expected<std::string, std::string> read_recent_list(const std::filesystem::path& list);

// Whether read_recent_list would read the list at `list`, told from what stands at its name without reading
// it.
bool recent_list_readable(const std::filesystem::path& list);

// Adds a finished download's file to the desktop's list of recently used files, when read_recent_list reads
// it; otherwise the log says so, once a run. It may wait on the disk: the blocking pool runs it.
void add_to_recent_files(const std::filesystem::path& file);

// The folder, below the program's cache folder, of the private copy of the list that GTK's choosers read.
inline constexpr const char* recent_copy_folder = "recent-files";

// From now on GTK's file choosers see only what read_recent_list read of the desktop's list, in a private copy in
// recent_copy_folder (which this start empties of what an earlier run left), and nothing of GTK writes that list:
// add_to_recent_files is its one writer. Main loop, at the program's start, before the first file chooser.
void guard_file_choosers();

// The script that a finished download's page runs with the detail `d`.
std::string download_word_call(const nlohmann::json& detail);

// Posts the notification of a finished download; the slot is filled by whoever owns the notification
// service, and an empty one posts nothing. Any thread.
using Poster = std::function<void(const platform::notifications::NotificationPost&)>;
void set_poster(Poster poster);
// The notification of a finished download, as the blocking pool posts it.
platform::notifications::NotificationPost download_notification(const std::string& id, const std::string& name);

// Shows the registered file `id` of window `label` in the file manager, or its folder when the file is
// gone; nothing for an id of another window or one no longer kept. Blocks up to the opener's limit.
void reveal_download(std::string_view label, std::string_view id);

// The page command `download_reveal` ({"id": text}, answer null at once).
void register_commands();

}  // namespace downloads_word
