/*
 * Reads what is new in a session's transcript and has inotify tell when to read it again. A kernel
 * event passes from watch_loop through deliver_events and deliver to the file's callback, which
 * marks the session's entry dirty and calls its wake-up. The job, watch_session, then reads on,
 * rebuilds its state or finds nothing new, hands changed tasks to the sink and renews the
 * registration. One process-wide table under one lock holds the registrations, shared by the
 * watcher thread and the threads that add or drop files. A registration lasts only as long as its
 * FileWatch is held.
 */
#include "claude/sessions/claude_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clocks.hpp"
#include "base/locked.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_read_page.hpp"
#include "claude/sessions/claude_sessions_tail_tasks.hpp"
#include "claude/state/claude_run_host.hpp"
#include "lib/log.hpp"

namespace claude_watch {
namespace {

using claude_sessions_records::TranscriptEvent;
using claude_sessions_tail_tasks::SessionWatchState;

// Writes and appends, attribute changes (a rename over the file drops its link count; a touch), and the
// file leaving its path. A final link is never followed: a transcript that is a link is not the CLI's.
constexpr uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// IN_IGNORED and IN_UNMOUNT are absent from the mask above because the kernel reports them without
// being asked.
constexpr uint32_t gone_mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// One callback's claim on a watch; several registrations may share a descriptor when their paths
// lead to the same inode.
struct Registration {
    int descriptor = -1;  // -1 once the kernel dropped the watch
    FileCallback callback;
};

// Lives for the whole process: the watcher thread reads it until the process ends.
struct Registry {
    std::mutex mutex;
    int queue = -1;
    // Keyed by the id a FileWatch holds, which is not reused, unlike a descriptor.
    std::map<uint64_t, Registration> registrations;
    // The way back from an event to its registrations. A descriptor is listed here only while at
    // least one registration uses it, and release() relies on that to know when the kernel watch
    // can end.
    std::map<int, std::set<uint64_t>> by_descriptor;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Starts at 1 because an id of 0 marks a FileWatch that holds nothing.
std::atomic<uint64_t>& next_watch_id() {
    static std::atomic<uint64_t> next{1};
    return next;
}

locked::Locked<FrameSink> lock_sink() {
    static auto* mutex = new std::mutex;  // never destroyed: blocking workers send until the process ends
    static auto* sink = new FrameSink;
    return locked::Locked<FrameSink>(*mutex, *sink);
}

std::once_flag& started() {
    static std::once_flag flag;
    return flag;
}

// Calls the callbacks of these registrations (all when `everyone`), never under the registry lock.
void deliver(int descriptor, bool gone, bool everyone) {
    // Copies are taken under the lock and called after it: a callback may lead to a FileWatch
    // being dropped, whose release() takes the same mutex and would block this thread for good.
    std::vector<FileCallback> callbacks;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (everyone) {
            for (auto& [id, registration] : r.registrations) callbacks.push_back(registration.callback);
        } else if (auto found = r.by_descriptor.find(descriptor); found != r.by_descriptor.end()) {
            for (uint64_t id : found->second)
                if (auto registration = r.registrations.find(id); registration != r.registrations.end())
                    callbacks.push_back(registration->second.callback);
            // The kernel has dropped this watch; its number may be given to another file later.
            if (gone && descriptor >= 0) {
                // With -1 in place, a later release() finds no descriptor to remove. A deleted
                // file gives IN_DELETE_SELF and then IN_IGNORED; the second finds no entry here,
                // so the callbacks run once.
                for (uint64_t id : found->second)
                    if (auto registration = r.registrations.find(id); registration != r.registrations.end())
                        registration->second.descriptor = -1;
                r.by_descriptor.erase(found);
            }
        }
    }
    for (auto& callback : callbacks) {
        // An exception that left the thread's function would end the whole process, and the
        // remaining callbacks would not run.
        try {
            callback(gone);
        } catch (...) {
            lib::log_caught("claude watch: a file's callback failed");
        }
    }
}

// The watcher thread, and the descriptor whose byte tells it the program ends.
struct Watcher {
    // Guards the two fields below, so that a stop sees either no thread or a thread together with
    // its descriptor.
    std::mutex mutex;
    std::thread thread;
    int stop = -1;
};

Watcher& watcher() {
    static auto* instance = new Watcher;  // a program that ends without its exit event leaves the thread joinable
    return *instance;
}

void watch_loop(int queue, int stop) {
    // Room for 64 events with the longest name: 64 * (16 + 255 + 1) = 17408 bytes. Events of a
    // watched file itself carry no name, so one read can take over a thousand of them. The
    // alignment is what the kernel's records need.
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{queue, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            lib::log_line(fmt::format("claude watch: the queue failed ({})", std::strerror(errno)));
            return;
        }
        // The stop is looked at before the queue, so events still waiting do not delay the end.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        ssize_t got = ::read(queue, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            lib::log_line(fmt::format("claude watch: the queue failed ({})", std::strerror(errno)));
            return;
        }
        deliver_events(std::string_view(buffer, static_cast<size_t>(got)));
    }
}

// The reading state of one watched session, kept in its entry.
struct Slot {
    // Guards `state` only while it is taken out or put back, not during the read itself.
    std::mutex state_lock;
    std::optional<SessionWatchState> state;
    // What the registration was made for. The path alone would not do: a file renamed over it has
    // the same path but another inode, and the old watch would stay with the old file.
    struct Watched {
        std::string path;
        uint64_t device = 0;
        uint64_t inode = 0;
        FileWatch watch;
    };
    std::mutex watch_lock;
    std::optional<Watched> watch;
};

// The first caller makes the slot. The entry's untyped pointer still destroys it as a Slot, so
// dropping the entry also ends its file registration.
std::shared_ptr<Slot> slot_of(WatchEntry& entry) {
    std::lock_guard lock(entry.reader_lock);
    if (!entry.reader) entry.reader = std::make_shared<Slot>();
    return std::static_pointer_cast<Slot>(entry.reader);
}

WatchOutcome error_outcome(std::string word) {
    WatchOutcome outcome;
    outcome.kind = WatchOutcome::Kind::error;
    outcome.error = std::move(word);
    return outcome;
}

// A state built from the whole transcript: the service's view of it starts again at these positions.
WatchOutcome rebuilt_outcome(uint64_t from, const SessionWatchState& state) {
    // Carries neither records nor a row: `flag` alone says that the positions start anew.
    WatchOutcome outcome;
    outcome.kind = WatchOutcome::Kind::records;
    outcome.from = from;
    outcome.to = state.lines;
    outcome.flag = true;
    return outcome;
}

enum class Next { nothing, read_on, rebuild };

// Reads the new lines of a transcript that grew in place; none when it turns out to be another file.
std::optional<WatchOutcome> read_on(SessionWatchState& state, const claude_sessions_list::TranscriptFile& file,
                                    uint64_t line_cap) {
    auto transcript = claude_sessions_read::Transcript::open(file.path, line_cap);
    if (!transcript) return error_outcome("unreadable");
    if (!transcript->resumable(state.offset, state.mark)) return std::nullopt;
    std::vector<TranscriptEvent> events;
    // Calls still waiting for their result go in first, so that a result among the new lines can
    // complete them. They are clones, which leaves the state's own copies untouched.
    for (const auto& [id, event] : state.open_calls) events.push_back(claude_sessions_read_page::clone_event(event));
    const size_t seeded = events.size();
    const uint64_t old_offset = state.offset;
    auto progress = transcript->read_tail(old_offset, state.roots.home, state.summary, &events, &state.plain);
    if (!progress) return error_outcome("unreadable");
    claude_sessions_tail_tasks::scan_file_for_tasks(file.path, old_offset, progress->offset, state.tasks, line_cap);
    // Size and time are those listed before the read. If the file was listed at 1200 bytes and
    // grew to 1300 during the read, the next run sees 1300 against 1200 and looks again, rather
    // than taking the file as unchanged.
    state.transcript = file;
    state.read_size = file.size;
    state.read_mtime = file.mtime_ms;
    state.offset = progress->offset;
    state.lines += progress->lines;
    state.mark = transcript->mark(state.offset);
    std::vector<bool> closed(seeded);
    // A seeded call that the summary no longer lists as open was closed by the new lines. This
    // must be worked out before `open_calls` is replaced, since the indexes refer to the old list.
    for (size_t i = 0; i < seeded; ++i) closed[i] = !state.summary.tool_calls.contains(state.open_calls[i].first);
    state.open_calls = claude_sessions_tail_tasks::keep_open_calls(state.summary, events);
    WatchOutcome outcome;
    // New events all go out, seeded ones only when closed: two open calls of which one closes,
    // plus three new events, give four records. A call still open was told before and is not
    // repeated.
    for (size_t i = 0; i < events.size(); ++i)
        if (i >= seeded || closed[i]) outcome.records.push_back(claude_sessions_read_page::event_message(events[i]));
    claude_proto::SessionRow row = claude_sessions_tail_tasks::session_row_for(state);
    const bool row_changed = claude_sessions_tail_tasks::row_changed(state, row);
    // `reported_lines` stays behind here, so the next outcome covers the silent lines too:
    // reported 10, then 12 with nothing to tell, then 15 with records gives 10 to 15.
    if (outcome.records.empty() && !row_changed) return WatchOutcome{};
    outcome.kind = WatchOutcome::Kind::records;
    if (row_changed) outcome.row = std::move(row);
    outcome.from = state.reported_lines;
    outcome.to = state.lines;
    state.reported_lines = state.lines;
    return outcome;
}

// Sends the session's tasks only when they changed since the last send. For a hosted session the
// mark is left set, as the return comes before it is cleared.
void send_tasks(const std::string& session_id, SessionWatchState& state) {
    // The program's own session host reports the tasks of its runs itself.
    if (claude_run_host::is_hosted(session_id)) return;
    if (!std::exchange(state.tasks.changed, false)) return;
    // A copy, so that the sink runs without its lock held and may take its time or set another
    // sink.
    FrameSink sink = *lock_sink();
    if (!sink) return;
    claude_proto::AgentUp up;
    *up.mutable_session_tasks() = claude_sessions_tail_tasks::tasks_frame(state, clocks::now_ms());
    sink(std::move(up));
}

// Makes sure the transcript the state read is the file watched; an error text when it cannot be.
std::optional<std::string> keep_watched(Slot& slot, const std::shared_ptr<WatchEntry>& entry,
                                        const SessionWatchState& state, const std::function<void()>& wake) {
    // Returns early when the registration still fits the file the state was read from; otherwise
    // it makes a new one, also after an earlier attempt failed and left none.
    std::lock_guard lock(slot.watch_lock);
    const std::string path = state.transcript.path.string();
    const uint64_t device = state.mark ? state.mark->device : 0;
    const uint64_t inode = state.mark ? state.mark->inode : 0;
    // Cleared before the new registration is made, so that a loss reported by the new one is not
    // wiped out.
    if (entry->gone.exchange(false)) slot.watch.reset();
    else if (slot.watch && slot.watch->path == path && slot.watch->device == device && slot.watch->inode == inode)
        return std::nullopt;
    // The old registration goes first: with all 32 places taken, one of them by this session, the
    // new one would otherwise be refused.
    slot.watch.reset();
    // Weak, because the entry owns the slot, the slot the watch, and the watch keeps this callback
    // registered: a strong pointer would close a circle and the entry would never be freed.
    std::weak_ptr<WatchEntry> weak = entry;
    auto watched = watch_file(path, [weak, wake](bool gone) {
        {
            auto alive = weak.lock();
            if (!alive) return;
            // Set before `dirty`, so that a run started by `dirty` also sees that the file is
            // gone.
            if (gone) alive->gone.store(true);
            alive->dirty.store(true);
        }
        // Let go of the entry before the wake: whoever the wake sets going may drop the entry, and its watch
        // must end then, not later on this thread.
        wake();
    });
    if (!watched) return watched.error();
    slot.watch.emplace(Slot::Watched{path, device, inode, std::move(*watched)});
    // A write between this run's read and the registration is picked up by one more run.
    entry->dirty.store(true);
    wake();
    return std::nullopt;
}

}  // namespace

void set_frame_sink(FrameSink sink) { *lock_sink() = std::move(sink); }

void deliver_events(std::string_view bytes) {
    // Each record is a fixed 16-byte head plus `len` bytes of name, so two events without names
    // start at 0 and 16. A cut-off head at the end is ignored. The head is copied out because the
    // caller's bytes need not be aligned.
    for (size_t at = 0; at + sizeof(inotify_event) <= bytes.size();) {
        inotify_event event{};
        std::memcpy(&event, bytes.data() + at, sizeof event);
        at += sizeof(inotify_event) + event.len;
        // Events were lost: every watched file is read again, which finds whatever changed.
        if (event.mask & IN_Q_OVERFLOW) deliver(-1, false, true);
        else deliver(event.wd, (event.mask & gone_mask) != 0, false);
    }
}

// The source is left with id 0, which makes its own release() do nothing; otherwise both would end
// the same registration.
FileWatch::FileWatch(FileWatch&& other) noexcept
    : m_id(std::exchange(other.m_id, 0)), m_descriptor(std::exchange(other.m_descriptor, -1)) {}

FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
    if (this != &other) {
        // The registration held so far ends first, or its id would be lost and its callback would
        // stay in the table.
        release();
        m_id = std::exchange(other.m_id, 0);
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

FileWatch::~FileWatch() { release(); }

void FileWatch::release() {
    if (m_id == 0) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.registrations.find(m_id);
    if (found != r.registrations.end()) {
        // Taken from the table, not from `m_descriptor`: deliver() may have set it to -1 since,
        // and the old number may by now belong to another file's watch.
        const int descriptor = found->second.descriptor;
        r.registrations.erase(found);
        if (auto ids = r.by_descriptor.find(descriptor); ids != r.by_descriptor.end()) {
            ids->second.erase(m_id);
            // Other registrations may share the inode's watch, so the kernel's goes only with the
            // last of them.
            if (ids->second.empty()) {
                r.by_descriptor.erase(ids);
                ::inotify_rm_watch(r.queue, descriptor);
            }
        }
    }
    m_id = 0;
    m_descriptor = -1;
}

// Runs once even when it fails: the queue then stays at -1 and each later watch_file() returns an
// error without another try.
void start_watcher() {
    std::call_once(started(), [] {
        int queue = ::inotify_init1(IN_CLOEXEC);
        // Skipped after a failed queue, which keeps `errno` as that failure left it for the log.
        int stop = queue < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC);
        if (queue < 0 || stop < 0) {
            lib::log_line(fmt::format("claude watch: no kqueue ({})", std::strerror(errno)));
            if (queue >= 0) ::close(queue);
            queue = -1;
        } else {
            std::lock_guard hold(watcher().mutex);
            try {
                watcher().thread = std::thread([queue, stop] {
                    pthread_setname_np(pthread_self(), "claude-watch");
                    watch_loop(queue, stop);
                });
                watcher().stop = stop;
            } catch (const std::exception& failure) {
                lib::log_line(fmt::format("claude watch: no thread ({})", failure.what()));
                ::close(queue);
                ::close(stop);
                queue = -1;
            }
        }
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // Published last. No event can be missed by the running thread, since files are added only
        // through this field.
        r.queue = queue;
    });
}

void stop_watcher() {
    std::thread ending;
    {
        std::lock_guard hold(watcher().mutex);
        // Moved out under the lock and joined outside it. A second call finds no joinable thread
        // and does nothing.
        ending = std::move(watcher().thread);
        if (ending.joinable()) {
            // An eventfd takes exactly eight bytes. Nothing reads them back, so the descriptor
            // stays readable and the loop sees it at its next poll.
            uint64_t one = 1;
            (void)!::write(watcher().stop, &one, sizeof one);
        }
    }
    // A thread that joined itself would wait for its own end, so on the watcher's thread it is
    // only detached.
    if (ending.joinable() && ending.get_id() != std::this_thread::get_id()) ending.join();
    else if (ending.joinable()) ending.detach();
}

std::expected<FileWatch, std::string> watch_file(const std::string& path, FileCallback callback) {
    start_watcher();
    Registry& r = registry();
    const uint64_t id = next_watch_id().fetch_add(1);
    std::lock_guard lock(r.mutex);
    if (r.queue < 0) return std::unexpected(std::string("no kqueue"));
    // Counts registrations, not kernel watches: two on the same inode take two places.
    if (r.registrations.size() >= watches_max) return std::unexpected(std::string("too many files watched"));
    // Under the lock, so that the watcher thread never sees this descriptor's events before it is known.
    const int descriptor = ::inotify_add_watch(r.queue, path.c_str(), watch_mask);
    if (descriptor < 0) return std::unexpected(std::string(std::strerror(errno)));
    r.registrations[id] = Registration{descriptor, std::move(callback)};
    r.by_descriptor[descriptor].insert(id);
    return FileWatch(id, descriptor);
}

// Includes registrations whose kernel watch is gone, until their FileWatch is dropped.
size_t registered_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.registrations.size();
}

WatchOutcome watch_session(const std::string& session_id, const std::shared_ptr<WatchEntry>& entry,
                           const std::function<void()>& wake, uint64_t line_cap) {
    std::shared_ptr<Slot> slot = slot_of(*entry);
    std::optional<SessionWatchState> state;
    {
        std::lock_guard lock(slot->state_lock);
        // Taken out so that the slow read runs without the lock. A run that starts meanwhile, or
        // one after an exception, finds no state and reads the whole transcript.
        state = std::exchange(slot->state, std::nullopt);
    }
    WatchOutcome outcome;
    if (!state) {
        auto roots = claude_sessions_list::cli_projects_dir();
        if (!roots) return error_outcome("unreadable");
        auto file = claude_sessions_list::find_transcript(roots->roots, session_id);
        if (!file) return error_outcome("unknown");
        auto built = claude_sessions_tail_tasks::read_session_tasks(*roots, *file);
        if (!built) return error_outcome(built.error());
        state = std::move(*built);
        // Both positions are the current line count, as nothing was reported from this state
        // before.
        outcome = rebuilt_outcome(state->lines, *state);
    } else {
        auto file = claude_sessions_list::transcript_entry(state->transcript.path);
        // The file is no longer at its known path, so the session is looked up again by its id
        // under the same roots.
        if (!file) file = claude_sessions_list::find_transcript(state->roots.roots, session_id);
        if (!file) {
            outcome = error_outcome("unknown");
        } else {
            // A file reported gone was replaced or moved: whatever is at the path now is read from its start.
            const bool gone = entry->gone.load();
            const bool same_path = file->path == state->transcript.path;
            Next next = Next::rebuild;
            // With 1000 bytes read up to offset 990: 1200 bytes now means reading on, 800 means a
            // rebuild, and 1000 with another time also means a rebuild, as the content was
            // rewritten in place or touched.
            if (!gone && same_path && file->size == state->read_size && file->mtime_ms == state->read_mtime)
                next = Next::nothing;
            else if (!gone && same_path && file->size > state->read_size && state->offset > 0 &&
                     state->offset <= file->size)
                next = Next::read_on;
            std::optional<WatchOutcome> read;
            if (next == Next::read_on) read = read_on(*state, *file, line_cap);
            // An error from read_on() counts as a result and ends up in the outcome; only an empty
            // one, for a file that is not the one read before, goes on to the rebuild.
            if (read) outcome = std::move(*read);
            else if (next == Next::rebuild || next == Next::read_on) {
                auto built = claude_sessions_tail_tasks::read_session_tasks(state->roots, *file);
                if (!built) {
                    outcome = error_outcome(built.error());
                } else {
                    // Saved before the state is replaced: the outcome starts at what was told from
                    // the old state. With 40 lines reported and 5 in the new file it goes from 40
                    // to 5, so `to` may be the smaller.
                    const uint64_t reported = state->reported_lines;
                    state = std::move(*built);
                    outcome = rebuilt_outcome(reported, *state);
                }
            }
        }
    }
    send_tasks(session_id, *state);
    {
        std::lock_guard lock(slot->state_lock);
        slot->state = std::move(state);
    }
    // The state is already back in its slot, so the next run can go on from it even after an
    // error.
    if (outcome.kind == WatchOutcome::Kind::error) return outcome;
    // Runs also when nothing was new, since the file may have to be registered again.
    if (auto failure = keep_watched(*slot, entry, *slot->state, wake)) {
        lib::log_line(fmt::format("claude link: a session's file not watched ({})", *failure));
        return error_outcome("unreadable");
    }
    return outcome;
}

}  // namespace claude_watch
