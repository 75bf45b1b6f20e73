#pragma once
// Child processes for tests that need a display: an Xvfb of the test's own and programs started on it.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Starts argv[0] (a full path) with exactly `env`, its standard output and error appended to `output`;
// `keep_fd`, when given, becomes the child's descriptor 3. Returns the pid, or -1.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& output, int keep_fd = -1);

// SIGTERM, then SIGKILL when it has not ended within the wait limit; always reaped.
void stop_process(pid_t pid);

// Starts argv[0] as spawn_process does and waits for it to end by itself: its wait status, or nothing when
// it did not start or runs on past the wait limit (then it is stopped).
std::optional<int> run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::filesystem::path& output);

// The first sanitizer report (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer) in a program's
// output, from its first line on; empty when there is none. A sanitizer build of the program reports
// there, often only at its exit, where no page result shows it.
std::string sanitizer_report(const std::string& output);

// An X server on a display that it picks itself (-displayfd), so parallel tests never collide.
class Xvfb {
public:
    // `screen` is Xvfb's WxHxD of screen 0.
    explicit Xvfb(const std::filesystem::path& log, const std::string& screen = "1400x900x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":<n>", or empty when the server did not start.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Makes `xvfb` this process's only desktop, for a benchmark that runs GTK in it: its display over X11, no
// session bus and no accessibility bus. False, with a line on standard error, when the server did not start.
bool use_as_desktop(const Xvfb& xvfb);

}  // namespace test_support
