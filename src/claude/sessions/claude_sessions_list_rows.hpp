#pragma once
// One row of the sessions list from one CLI transcript: its summary, what the desktop application knows of
// the session, the kept metas and seen times, and whether a live CLI process runs it (the CLI's own
// process records, scanned at most once per 2 s for all rows). Any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude/sessions/claude_leveldb.hpp"
#include "claude/proto/claude_proto_fwd.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_records.hpp"
#include "base/clocks.hpp"
#include "platform/process_info.hpp"

namespace claude_sessions_list_rows {

// What the CLI's process records say of a session; a larger value wins when two records name it.
enum class CliProcessState : uint8_t {
    list_unavailable = 0,
    not_running = 1,
    alive = 2,
    busy = 3,
    waiting = 4,
};

inline constexpr size_t process_records_max = 512;
inline constexpr uint64_t process_record_max_bytes = 65'536;  // this size or more is skipped
inline constexpr int64_t process_start_slack_ms = 60'000;
inline constexpr auto process_snapshot_age = std::chrono::seconds(2);

// One file of the CLI's live-process records.
struct Record {
    int32_t pid = 0;
    std::string session_id;
    int64_t started_at = 0;
    std::string status;
};
std::optional<Record> parse_record(std::string_view bytes);

struct CliProcess {
    CliProcessState state = CliProcessState::list_unavailable;
    int64_t started_at = 0;
};

// The session's state from the process snapshot of this home folder, taking a new snapshot when the
// stored one is older than 2 s or of another home folder.
CliProcess cli_process(std::string_view home, const std::string& session_id);
CliProcess cli_process(std::string_view home, const std::string& session_id, const clocks::Clock& clock);

// Where process start times come from, handed in by the agent plugin at setup (tests hand in theirs);
// without it no CLI process is listed. Setting it forgets the snapshot, as does the second.
void setup(std::shared_ptr<platform::process_info::ProcessInfo> info);
void forget_process_snapshot();

// The first of "opus", "sonnet", "haiku", "fable" found in the model text (case-sensitive), else empty.
std::string model_family(std::string_view model);

claude_proto::SessionRow cli_session_rows(const claude_sessions_list::TranscriptFile& transcript,
                                          const claude_sessions_records::SessionSummary& summary,
                                          const std::optional<claude_leveldb::DesktopSessionFacts>& facts,
                                          std::string_view home, int64_t now_ms);

}  // namespace claude_sessions_list_rows
