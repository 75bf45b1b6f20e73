#pragma once
// A resumed turn on one of this machine's CLI sessions (an existing one, a fork of one, or a new one in a
// known folder): checked, its folder resolved, held back while another CLI still writes the session, its
// run settings settled and remembered, then handed to the session's idle host or to a new one, and waited
// for until the host ends it. Each resume runs on a thread of its own: its waits block.

#include "base/files.hpp"
#include "claude/link/claude_link_book.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/runs/claude_run_host_task.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace claude_run_resume {

// A transcript written less than this long ago is still being written by another CLI.
inline constexpr int64_t still_after_ms = 19'999;

// What a resume uses of the machine; tests replace the locator and shorten the waits.
struct ResumeRunner {
    std::function<std::optional<std::string>()> locate_cli;  // the CLI's path; default: the process's locator
    std::chrono::milliseconds wait_step{2000};               // between two looks at a busy transcript
    claude_run_host_task::HostTiming host_timing;            // the waits of the hosts it starts
};

// A session id of 1 to 64 ASCII letters, digits and "-", not beginning with "-".
bool valid_session_id(std::string_view id);

struct SessionFolder {
    std::filesystem::path folder;  // empty when a host has it already
    // The folder as it was checked, opened from the root down and never through a link, where the CLI starts:
    // its path may lead elsewhere by the time the CLI starts. Open whenever `folder` is not empty.
    files::Fd opened;
    bool live = false;
};

// The folder of the resumed session: none needed when hosted, the folder `cwd` names for a new session,
// else the CLI session's own, opened as it was checked; or the word the service gets ("outside_home" when a
// name on its path became a link since the check).
std::expected<SessionFolder, std::string> session_folder_job(const std::string& cwd, const std::string& session_id,
                                                             bool hosted, bool new_session);

// Milliseconds since the session's transcript was written last; none when there is none.
std::optional<int64_t> transcript_age_ms(const std::string& session_id);

// Keeps a session's model, effort and ultracode flag in the host state.
void remember_run_settings(const std::string& session_id, const std::string& model, const std::string& effort,
                           bool ultracode);

struct Settled {
    std::string cli_mode;
    std::string model;
    std::string effort;
    bool ultracode = false;
};

// The run settings of a resume: the request's, the host-wide ones and the session's own, in the order
// the rules give.
Settled settle_run_settings(const claude_proto::AgentResume& resume, const std::string& session_id);

// The task body: every outcome is booked; the turn leaves RunningTurns last.
void resume_task(claude_proto::AgentResume resume, bool new_session, claude_run::StopNotifier stop,
                 claude_link_book::TurnSeq seq, const ResumeRunner& runner = {});

// Makes the dispatcher start admitted resumes on threads of their own running resume_task.
void install_resume_runner(ResumeRunner runner = {});

}  // namespace claude_run_resume
