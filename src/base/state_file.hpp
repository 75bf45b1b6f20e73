#pragma once
// Writing state files whole: a reader never sees half a file, and a crash leaves the old one. Any thread;
// callers serialize writes of one file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace state_file {

// The temporary sibling: the file's extension replaced by `temporary_extension` ("claude.json" ->
// "claude.json.tmp", "zoom" -> "zoom.json.tmp").
std::filesystem::path temporary_sibling(const std::filesystem::path& path,
                                        std::string_view temporary_extension = "json.tmp");

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it over `path`. The temporary
// file is made new with mode 0600 under a name of this write's own, the temporary sibling with a random
// part before its extension ("claude.json" -> "claude.<random>.json.tmp"): nothing that stands at a name
// (a pipe, a device, a link, a folder) can hold, redirect or block the write. What an earlier version left
// at the temporary sibling's own name is removed, a folder there left alone. The folder must exist. On
// failure the temporary file is removed and the old file stays.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes,
                                             std::string_view temporary_extension = "json.tmp");

// write_whole for the entry `name` of the open folder `folder`: no path is looked up again, so a link
// that takes the place of a folder above it never redirects the write.
std::expected<void, std::string> write_whole_at(int folder, const std::string& name, std::string_view bytes,
                                                std::string_view temporary_extension);

// As write_whole_at, through `temporary`, an entry of `folder` whose name the caller chose. What stands at that
// name goes first, a folder excepted; when the name cannot be had, a name of this write's own is used as in
// write_whole.
std::expected<void, std::string> write_whole_through_at(int folder, const std::string& name, std::string_view bytes,
                                                        const std::string& temporary);

// Moves what stands at `path` (a file the program refused to read: too large, broken, or no regular file at
// all) aside to "<name>.bad", or "<name>.bad.2" up to "<name>.bad.99" when those are taken: never over
// anything, so an earlier refused file stays too. The answer is the name it went to; a failure says why, and
// then the file is still at `path`.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path);

// set_aside for a file its reader refused for `why`, with the line that tells of it: "<name> refused (<why>):
// moved aside as <name>.bad", or, when it stays (`moved` false) and so must not be saved over this run,
// "<name> refused (<why>) and not moved aside (<error>): nothing is saved over it". `refused` is the word
// the line uses for what the reader found ("broken" for a file it read in part).
struct SetAside {
    bool moved;
    std::string told;
};
SetAside set_refused_aside(const std::filesystem::path& path, std::string_view why,
                           std::string_view refused = "refused");

// The text of a kept file whose reader takes only a regular file of at most `max_bytes`
// (files::read_regular): nullopt when nothing stands there, or why the reader refuses what does (too large,
// no regular file). Nothing is moved.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path,
                                                                 uint64_t max_bytes);

// The one way of a kept file with what its reader refuses: the file goes aside (set_refused_aside), once,
// its line goes to the file's log, and when it stays where it was no write goes over it this run. The file
// says only what is its own: its cap, its log (with its prefix), the word its line uses. Any thread.
class KeptFile {
public:
    KeptFile(uint64_t max_bytes, std::function<void(const std::string&)> log, std::string refused = "refused");

    // The file's text; nullopt when nothing stands there, or when the read refuses what does (then as refuse).
    std::optional<std::string> read(const std::filesystem::path& path);

    // For the file at `path`, whose text its reader refused for `why`: moved aside and told. False when it
    // stays, and then writes() is false for the rest of the run.
    bool refuse(const std::filesystem::path& path, std::string_view why);

    // Whether a write may go to the file: not over a refused file that stayed.
    bool writes() const;

    // Forgets a refused file that stayed (a new run, for tests).
    void forget();

    // Nothing when a start would read `text` back, otherwise why it is not written
    // ("<n> bytes, more than the <cap> a start reads").
    std::expected<void, std::string> fits(std::string_view text) const;

private:
    uint64_t m_max_bytes;
    std::function<void(const std::string&)> m_log;
    std::string m_refused;
    std::atomic<bool> m_stays{false};
};

// The writes of one state file, in the order they were asked for. A write may wait on the disk, so the
// run's writes go to the blocking pool, a text at a time, and a later text is never overwritten by an earlier
// one that came late. Each write makes the file's folder when it is missing. Any thread.
class Writer {
public:
    // `temporary_extension` as for write_whole; `failed` hears why a text was not kept (on the writing thread).
    Writer(std::string temporary_extension, std::function<void(const std::string&)> failed);

    // Asks for `text` in the file at `path`, written on the blocking pool.
    void write_later(const std::filesystem::path& path, std::string text);

    // Writes `text` here and now, after whatever write is under way: when the run ends, as the pool then
    // runs nothing that is still queued.
    void write_now(const std::filesystem::path& path, std::string text);

    // Writes here and now the text asked for last when no write took it yet (the run ends).
    void finish();

    // Whether the latest text asked for has been written (or given up on).
    bool settled() const;

    // Its state, shared with the pool's jobs (which may outlive the writer) and with finish_all.
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// Every live writer's finish, for the end of the run. Main thread.
void finish_all();

}  // namespace state_file
