#include "platform/instance.hpp"

#include "platform/failures.hpp"
#include "platform/paths.hpp"
#include "platform/program_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

namespace platform::instance {
namespace {

namespace fs = std::filesystem;

// The running program's methods: a later launch asks it to show itself again, and learns whether it did
// (false: it is ending, and the launch waits for its lock). ReopenWithStartup brings the launch's start-up id
// (empty: none), whose time stamps the window's activation as a launcher's click would; Reopen is what
// launches of earlier builds ask.
constexpr const char* interface_xml = R"(<node>
  <interface name='org.murmurly.Instance'>
    <method name='ReopenWithStartup'>
      <arg type='s' name='startup_id' direction='in'/>
      <arg type='b' name='taken' direction='out'/>
    </method>
    <method name='Reopen'><arg type='b' name='taken' direction='out'/></method>
  </interface>
</node>)";
constexpr const char* interface_name = "org.murmurly.Instance";
constexpr const char* object_path = "/org/murmurly/Instance";

// A holder whose loop does not answer within this time (busy, or past its loop at the end) is asked again
// as long after, however soon the call came back: one ask per period. Meanwhile the launch hears a stop.
constexpr gint reopen_answer_ms = 2000;
// The holder writes where it is reached right after it took the lock: a launch that finds the lock file's
// note not yet the holder's looks again after a moment, and after this many moments takes the holder as one
// that cannot be asked.
constexpr int note_looks = 40;
constexpr int note_look_ms = 50;
// Without the holder's process to wait on (another process namespace's), the lock is tried at this pace.
constexpr int lock_look_ms = 100;
// Entries at the lock's name that other processes keep putting back end the start after this many
// replacements.
constexpr int replace_rounds = 16;

struct Held {
    std::function<void(const std::string&)> on_reopen;
    std::atomic<bool> holding{false};
    std::atomic<bool> ending{false};
};

Held& held() {
    static auto* state = new Held;  // the process's claim: kept until it ends
    return *state;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::string startup_id;
    if (std::string_view(method) == "ReopenWithStartup") {
        const gchar* given = nullptr;
        g_variant_get(parameters, "(&s)", &given);
        startup_id = given;
    } else if (std::string_view(method) != "Reopen") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    Held& state = held();
    const bool taken = state.holding && !state.ending;
    if (taken && state.on_reopen) {
        try {
            state.on_reopen(startup_id);
        } catch (...) {
            // A reopen that failed leaves the running program as it was.
            platform::failures::report_current("instance: the reopen failed");
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", taken));
}

const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

std::string quoted(const fs::path& path) { return fmt::format("«{}»", path.string()); }

// A file with a second name (a hard link) is another file as well, which the note would overwrite: only a file
// with this one name is the lock's. And only the person can open it: a file that another user may open (or
// owns) could be locked by that user's processes, which are no program of the person's, and every launch
// would wait on them.
bool own_file(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Opens the lock file as the program's state files are opened: never through a link, only a regular file of
// this one name that only the person can open. A link, a pipe, a socket, a device, a file with a second name or
// one that others may open at the name goes (the other name keeps its file as it was), and a file of the
// program's own is made there; a folder stays, and so does whatever cannot be opened for writing: the start
// ends with the line that says so.
std::expected<int, std::string> open_lock_file(const fs::path& file) {
    const std::string name = file.filename().string();
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return std::unexpected(fmt::format("{}, the folder of the data folders' lock, cannot be opened: {}",
                                           quoted(file.parent_path()), std::strerror(errno)));
    auto fail = [&](std::string text) -> std::expected<int, std::string> {
        ::close(folder);
        return std::unexpected(fmt::format("{}, the data folders' lock, {}", quoted(file), text));
    };
    for (int round = 0; round < replace_rounds; ++round) {
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !own_file(status)) {
            if (S_ISDIR(status.st_mode)) return fail("is a folder");
            // Launches that find the same entry replace it one at a time, each after a fresh look, so that
            // none removes the file that another one has just made and locked.
            while (::flock(folder, LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat again {};
            const bool still = ::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                               !own_file(again) && !S_ISDIR(again.st_mode);
            const int removed = still ? ::unlinkat(folder, name.c_str(), 0) : 0;
            const int error = errno;
            ::flock(folder, LOCK_UN);
            if (removed != 0 && error != ENOENT)
                return fail(fmt::format("is not a file and cannot be removed: {}", std::strerror(error)));
            continue;
        }
        const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                0600);
        if (fd < 0) {
            if (errno == ELOOP) continue;  // a link came meanwhile
            return fail(fmt::format("cannot be opened for writing: {}", std::strerror(errno)));
        }
        if (::fstat(fd, &status) == 0 && own_file(status)) {
            ::close(folder);
            return fd;
        }
        ::close(fd);  // something else came meanwhile
    }
    return fail("keeps being replaced by something that is not a file of its own");
}

enum class Lock {
    taken,
    held,         // by the process that holds the record lock
    held_unseen,  // by a program of an earlier build, which holds no record lock
};

// The whole file's write lock, taken at once or not at all. A process's record lock: no child holds it, and
// it goes when the process does. Held only when another process holds it; any other failure (a file system
// that keeps no locks) is its reason.
std::expected<Lock, std::string> take_lock(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_SETLK, &whole) == 0) break;
        if (errno == EAGAIN || errno == EACCES) return Lock::held;
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    // Earlier builds locked this same file as a whole (flock), which a record lock does not see, and waited
    // for that lock at their start: held beside the record lock, it keeps their launches waiting, and one of
    // them that still runs (an update from it, its end under way) holds the data folders all the same. Such a
    // program holds no record lock, so the record lock goes back and it counts as a holder that cannot be
    // seen; the lock is tried again as for one.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        if (errno == EINTR) continue;
        const int error = errno;
        whole.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &whole);
        if (error == EWOULDBLOCK) return Lock::held_unseen;
        return std::unexpected(std::string(std::strerror(error)));
    }
}

// Gives back what take_lock took.
void release_lock(int fd) {
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &whole);
    ::flock(fd, LOCK_UN);
}

// The holder of the lock: none when it is free; 0 for a holder that this process cannot see.
std::optional<pid_t> holder_of(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &whole) != 0 || whole.l_type == F_UNLCK) return std::nullopt;
    return whole.l_pid;
}

// The lock file's note, "<pid> <unique bus name>\n" (a "-" for the name without a bus): where the holder is
// reached. A holder writes it right after taking the lock; a note of an earlier holder names another pid.
struct Note {
    pid_t pid = 0;
    std::string address;
};

std::optional<Note> read_note(int fd) {
    char text[256];
    const ssize_t size = ::pread(fd, text, sizeof text, 0);
    if (size <= 0) return std::nullopt;
    std::string_view note(text, static_cast<size_t>(size));
    const size_t space = note.find(' ');
    const size_t end = note.find('\n');
    if (space == std::string_view::npos || end == std::string_view::npos || end < space) return std::nullopt;
    Note read;
    if (std::from_chars(note.data(), note.data() + space, read.pid).ec != std::errc()) return std::nullopt;
    read.address = std::string(note.substr(space + 1, end - space - 1));
    return read;
}

void write_note(int fd, GDBusConnection* bus) {
    const char* unique = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : nullptr;
    const std::string note = fmt::format("{} {}\n", ::getpid(), unique != nullptr ? unique : "-");
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()))
        platform::failures::report(std::string("instance: the lock file's note cannot be written: ") +
                                   std::strerror(errno));
}

// A program of the person's that holds the data folders by a lock file that lost its name meanwhile (removed,
// or something renamed over it): the process holds the record lock of a file that its descriptor shows at the
// lock's path, deleted, and the note is read from that file. Only the lock's record names the holder, and only
// the person's own processes show their descriptors: nothing else counts. None when no such program runs.
struct LostFile {
    pid_t holder = 0;
    std::optional<Note> note;
};

std::optional<LostFile> holder_of_lost_file(const fs::path& file) {
    // As the kernel names the holder's file: through the folders' real path.
    std::error_code unresolved;
    const fs::path folder = fs::weakly_canonical(file.parent_path(), unresolved);
    const std::string lost = ((unresolved ? file.parent_path() : folder) / file.filename()).string() + " (deleted)";
    std::ifstream locks("/proc/locks");
    std::vector<long> looked;
    for (std::string line; std::getline(locks, line);) {
        // "1: POSIX  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF"; "1: -> POSIX ..." is a lock waited for.
        std::istringstream fields(line);
        std::string number, kind, mode, type;
        long pid = 0;
        if (!(fields >> number >> kind >> mode >> type >> pid) || kind != "POSIX" || type != "WRITE") continue;
        if (pid <= 0 || pid == ::getpid() || std::ranges::find(looked, pid) != looked.end()) continue;
        looked.push_back(pid);
        const std::string process = fmt::format("/proc/{}", pid);
        struct stat owner {};
        if (::stat(process.c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) continue;
        std::error_code error;
        fs::directory_iterator descriptors(process + "/fd", error);
        for (auto it = descriptors; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code unread;
            if (fs::read_symlink(it->path(), unread).string() != lost || unread) continue;
            // The holder's own file, opened through its descriptor: its lock and its note, as a launch finds
            // them at the name.
            const int opened = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (opened < 0) continue;
            const std::optional<pid_t> holder = holder_of(opened);
            std::optional<Note> note = read_note(opened);
            ::close(opened);
            if (holder == pid) return LostFile{static_cast<pid_t>(pid), std::move(note)};
        }
    }
    return std::nullopt;
}

enum class Asked { taken, ending, unreachable, late };

// Asks the holder at `address` to show itself, once the bus says that the connection is the holder's
// process: on another bus the same name is somebody else. The launch's start-up id goes with the ask; a holder
// of an earlier build, which knows only the plain reopen, is asked that.
Asked ask_to_reopen(GDBusConnection* bus, const std::string& address, pid_t holder) {
    if (!g_dbus_is_unique_name(address.c_str())) return Asked::unreachable;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", address.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, reopen_answer_ms, nullptr, nullptr);
    if (owner == nullptr) return Asked::unreachable;
    guint32 pid = 0;
    g_variant_get(owner, "(u)", &pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(pid) != holder) return Asked::unreachable;
    const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, address.c_str(), object_path, interface_name, "ReopenWithStartup",
        g_variant_new("(s)", startup_id != nullptr ? startup_id : ""), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, reopen_answer_ms, nullptr, &error);
    if (reply == nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        g_clear_error(&error);
        reply = g_dbus_connection_call_sync(bus, address.c_str(), object_path, interface_name, "Reopen", nullptr,
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, reopen_answer_ms,
                                            nullptr, &error);
    }
    if (reply == nullptr) {
        const bool late = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_clear_error(&error);
        // Any other failure: the holder went, or goes, with its connection; its lock goes with it.
        return late ? Asked::late : Asked::ending;
    }
    gboolean taken = FALSE;
    g_variant_get(reply, "(b)", &taken);
    g_variant_unref(reply);
    return taken ? Asked::taken : Asked::ending;
}

// Waits until process `holder` has ended, `stop` is readable or `limit_ms` passed (-1: no limit). True when
// the stop came.
bool wait_for_end(pid_t holder, int stop, int limit_ms) {
    const int process = holder > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, holder, 0)) : -1;
    if (process < 0 && holder > 0 && errno == ESRCH) return false;  // gone already
    // Without a handle on the holder, the lock is looked at again after a moment.
    if (process < 0 && (limit_ms < 0 || limit_ms > lock_look_ms)) limit_ms = lock_look_ms;
    pollfd waits[2] = {{stop, POLLIN, 0}, {process, POLLIN, 0}};
    int ready = -1;
    do ready = ::poll(waits, process >= 0 ? 2 : 1, limit_ms);
    while (ready < 0 && errno == EINTR);
    if (process >= 0) ::close(process);
    return ready > 0 && (waits[0].revents & POLLIN) != 0;
}

bool stop_asked(int stop) {
    pollfd wait{stop, POLLIN, 0};
    return ::poll(&wait, 1, 0) > 0 && (wait.revents & POLLIN) != 0;
}

// The strings of a /proc file of NUL-ended strings.
std::vector<std::string> strings_of(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> strings;
    for (std::string one; std::getline(in, one, '\0');) strings.push_back(one);
    return strings;
}

// The program file at the path this process was started from, when another one than the process runs stands
// there now: an update's swap moved the bundle aside and put the new one in its place.
std::optional<std::string> replaced_program() {
    const std::optional<program_file::Start>& start = program_file::this_start();
    if (!start) return std::nullopt;
    std::optional<fs::path> program = program_file::replaced(*start);
    if (!program) return std::nullopt;
    return program->string();
}

// Becomes `program` with this process's arguments and the environment it was started with (what the start
// set for itself stays its own). Returns only when that failed.
void become(const std::string& program) {
    std::vector<std::string> arguments = strings_of("/proc/self/cmdline");
    std::vector<std::string> environment = strings_of("/proc/self/environ");
    if (arguments.empty()) return;
    std::vector<char*> argv, envp;
    for (std::string& one : arguments) argv.push_back(one.data());
    for (std::string& one : environment) envp.push_back(one.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    platform::failures::report(fmt::format("instance: the updated program {} cannot be started: {}", program,
                                           std::strerror(errno)));
}

// The session bus with the method registered on it; none without a bus.
GDBusConnection* bus_with_method() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    const guint registered =
        g_dbus_connection_register_object(bus, object_path, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (registered == 0) {
        g_object_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace

std::expected<Claim, std::string> claim(const std::string& identifier,
                                        std::function<void(const std::string&)> on_reopen,
                                        const std::function<void(const Waiting&)>& on_wait, int stop) {
    const fs::path file = platform::paths::web_data_lock_file(platform::paths::home_folder(), identifier);
    std::expected<int, std::string> opened = open_lock_file(file);
    if (!opened) return std::unexpected(opened.error());
    // Never closed, and no child inherits it: the lock goes when this process does.
    const int fd = *opened;
    Held& state = held();
    state.on_reopen = std::move(on_reopen);
    // Reached before it holds the lock, it answers that it does not hold it (not "taken").
    GDBusConnection* bus = bus_with_method();
    std::optional<Waiting> told;
    int stale_looks = 0;
    for (;;) {
        const std::expected<Lock, std::string> lock = take_lock(fd);
        if (!lock)
            return std::unexpected(
                fmt::format("{}, the data folders' lock, cannot be taken: {}", quoted(file), lock.error()));
        std::optional<pid_t> holder;
        std::optional<Note> note;
        if (*lock == Lock::taken) {
            std::optional<LostFile> lost = holder_of_lost_file(file);
            if (!lost) break;
            // The data folders' holder runs with its lock file gone: it is waited for or asked as at the name.
            release_lock(fd);
            holder = lost->holder;
            note = std::move(lost->note);
        } else {
            holder = *lock == Lock::held_unseen ? std::optional<pid_t>(0) : holder_of(fd);
            if (!holder) continue;  // free meanwhile
            note = read_note(fd);
        }
        if (stop_asked(stop)) return Claim::stopped;
        const bool fresh = *holder > 0 && note && note->pid == *holder;
        if (!fresh && ++stale_looks < note_looks) {
            if (wait_for_end(*holder, stop, note_look_ms)) return Claim::stopped;
            continue;
        }
        Asked asked = Asked::unreachable;
        if (fresh && bus != nullptr) asked = ask_to_reopen(bus, note->address, *holder);
        if (asked == Asked::taken) {
            // The request is on its way only once the bus has it: this process ends right after.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            return Claim::handed_over;
        }
        const Waiting waiting{*holder, *lock == Lock::held_unseen ? Waiting::Why::earlier_build
                                       : asked == Asked::ending   ? Waiting::Why::ending
                                       : asked == Asked::late     ? Waiting::Why::unanswered
                                                                  : Waiting::Why::unreachable};
        if (told != waiting) on_wait(waiting);
        told = waiting;
        stale_looks = 0;
        if (wait_for_end(*holder, stop, asked == Asked::late ? reopen_answer_ms : -1)) return Claim::stopped;
    }
    // The lock is ours: an update swapped while this launch waited runs as the updated program instead.
    if (std::optional<std::string> program = replaced_program()) become(*program);
    write_note(fd, bus);
    state.holding = true;
    return Claim::first;
}

void let_go() { held().ending = true; }

}  // namespace platform::instance
