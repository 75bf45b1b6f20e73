/*
 * Keeps cores busy by forking children that spin: the constructor starts them, the destructor ends
 * them.
 */
#include "support/busy_cores.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

unsigned usable_cores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    const int count = CPU_COUNT(&cores);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

BusyCores::BusyCores(unsigned per_core) {
    const pid_t test = ::getpid();
    for (unsigned at = 0; at < per_core * usable_cores(); ++at) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A test killed outright takes its spinners with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the test died before prctl ran, no death signal would come; a changed parent
            // shows that.
            if (::getppid() != test) ::_exit(0);
            // volatile keeps the loop from being optimised away.
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        // A failed fork is skipped, so count() can be below per_core times usable_cores().
        if (pid > 0) m_spinning.push_back(pid);
    }
}

BusyCores::~BusyCores() {
    for (pid_t pid : m_spinning) ::kill(pid, SIGKILL);
    for (pid_t pid : m_spinning) ::waitpid(pid, nullptr, 0);
}

}  // namespace test_support
