#pragma once
// One running program per data folder, decided by the record lock of the lock file beside the web store alone:
// its holder is the program. The file is one that only the person can open, so only the person's own programs
// can hold it. A later launch asks the holder to show itself again (the reopen a Dock icon asks for on the Mac)
// and ends; while the holder ends, or cannot be asked (no session bus in common), the launch waits for the lock
// and then starts. Main thread.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>

namespace platform::instance {

enum class Claim {
    first,        // this process holds the lock for its whole life; `on_reopen` runs on the main loop at each
                  // later launch, until let_go, with that launch's start-up id (empty: it had none)
    handed_over,  // the holder took the reopen: this process should end, having touched nothing
    stopped,      // a stop came while this launch waited for the holder: it ends, having touched nothing
};

// A launch that waits for the holder of the lock: told whenever the holder or the reason changes.
struct Waiting {
    enum class Why {
        ending,      // the holder said that it ends: the launch starts once it has gone
        unreachable, // no session bus in common: the launch starts once the holder has gone
        unanswered,  // the holder's loop does not answer (busy, or held at its start): asked again
        earlier_build,  // a program of a build from before the record lock holds the file: the launch starts
                        // once it has gone
    };
    pid_t holder = 0;
    Why why = Why::unreachable;
    bool operator==(const Waiting&) const = default;
};

// Takes the lock of `identifier`'s data folders, waiting while another process holds it, unless that one
// takes the reopen. A stop asked while it waits (`stop` becomes readable) ends the wait. The lock file is
// opened as the program's state files are: a link, a file with a second name, one that others may open or
// another entry at its name is replaced by a file of its own, and what cannot be replaced (a folder), or a file
// that cannot be opened, fails the claim with a line that says what stands there. The holder keeps the data
// folders for its whole life also when its lock file is removed or replaced meanwhile: a launch that locks a
// new file finds the holder's lock on the file that lost its name (among the person's own processes) and waits
// for it or asks it as at the name. A program of an earlier build, which locked the whole file (flock) and not a
// record of it, is waited for as a holder that cannot be asked. Once the lock is taken, a process whose program file was replaced at the
// path it was started from (an update's swap while it waited) runs that program instead, with its arguments
// and the environment it was started with.
std::expected<Claim, std::string> claim(const std::string& identifier,
                                        std::function<void(const std::string& startup_id)> on_reopen,
                                        const std::function<void(const Waiting&)>& on_wait, int stop);

// The program ends: a reopen that still reaches it is answered that it ends (the launch then waits for the
// lock), which goes only with the process. Any thread; does nothing without a first claim.
void let_go();

}  // namespace platform::instance
