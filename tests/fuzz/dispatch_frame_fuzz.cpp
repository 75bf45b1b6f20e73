// Frames from the agent service, decoded as the connection decodes them, go through the link's frame
// dispatcher as the connection's strand hands them over: whatever a frame holds, the dispatcher and the
// jobs it starts must neither crash nor hang. Everything stays on this machine, in a temporary HOME: the
// kept state, the transcripts the asks read, the log; turns have no runner, so no CLI ever starts.

#include "base/runtime.hpp"
#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_frames.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/sessions/claude_sessions_list_answers.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/zephyn/zephyn_scope.hpp"
#include "claude/zephyn/zephyn_link.hpp"
#include "lib/log.hpp"
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using claude_proto::AgentDown;

fs::path g_home;

// The asks and rows as the agent plugin wires them.
claude_link_dispatch::DispatchEnv dispatch_env() {
    claude_link_dispatch::DispatchEnv env;
    auto answer_with = [](auto answer) {
        return [answer](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t max_frame_bytes) {
            answer(frame, max_frame_bytes, [&sender](claude_proto::AgentUp up) { return sender.send(std::move(up)); });
        };
    };
    env.asks[AgentDown::kSessionsAsk] = answer_with([](const AgentDown& frame, uint64_t limit, auto send) {
        claude_sessions_list_answers::answer_sessions_list(frame.sessions_ask(), limit, send);
    });
    env.asks[AgentDown::kSessionAsk] = answer_with([](const AgentDown& frame, uint64_t limit, auto send) {
        claude_sessions_list_answers::answer_session_page(frame.session_ask(), limit, send);
    });
    env.rows.known = [](const std::string& id) { return claude_sessions_list_answers::has_transcript(id); };
    env.rows.row = [](const std::string& id) { return claude_sessions_list_answers::session_row(id); };
    return env;
}

// A HOME of its own with one short transcript for the asks to find, and a PATH without a CLI.
void make_home() {
    g_home = test_support::make_temp_folder("murmurly-dispatch-fuzz");
    fs::create_directories(g_home / "bin");
    fs::create_directories(g_home / ".claude/projects/-srv-app");
    std::ofstream(g_home / ".claude/projects/-srv-app/0b7f6c9e-2d1a-4c8e-9f3b-5a6d7e8f9a0b.jsonl")
        << R"({"type":"user","uuid":"u1","cwd":"/srv/app","message":{"content":"fix the build"}})"
           "\n"
           R"({"type":"custom-title","customTitle":"Fix the build"})"
           "\n";
    ::setenv("HOME", g_home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
    ::setenv("PATH", (g_home / "bin").c_str(), 1);
    // The log as the program opens it, in the HOME above.
    lib::open_log();
    fs::create_directories(g_home / "data");
    claude_host_state::load_host_state(g_home / "data");
    // Files allowed, so that the assistant's pieces reach its table and its answers; no grant, no file.
    zephyn_scope::lock_state()->files = true;
    // Answers are forgotten at once, so that their keepers do not pile up over a run of many inputs.
    zephyn_link::setup({std::chrono::nanoseconds(1),
                        [](std::function<void()> job) { runtime::post_blocking(std::move(job)); },
                        [] { return zephyn_scope::files_allowed(); }});
    std::atexit([] {
        std::error_code error;
        fs::remove_all(g_home, error);
    });
}

// Each input starts from the records of a fresh connection.
void reset_records() {
    claude_link_state::reset_link_state();
    claude_run::lock_turns()->turns.clear();
    claude_link_awake::lock_awake()->sessions.clear();
    claude_link_state::primary_flag().store(false);
    claude_link_state::state_changed().store(false);
    claude_link::cli_status_changed().store(false);
    claude_host_state::host_state_lock()->kept = claude_host_state::Kept{};
    zephyn_link::lock_pending()->clear();
}

// The assistant's answer jobs run on the blocking pool too; each input's end when none runs.
bool assistant_asks_running() {
    auto table = zephyn_link::lock_pending();
    for (const auto& [call_id, entry] : *table)
        if (entry.running) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const claude_link_dispatch::DispatchEnv env = dispatch_env();
    claude_link_frames::Incoming message{claude_link_frames::MessageKind::Binary,
                                         std::string(reinterpret_cast<const char*>(data), size)};
    auto outcome = claude_link_frames::outcome_of(message);
    if (outcome.kind != claude_link_frames::ReadOutcome::Kind::Frame) return 0;

    reset_records();
    claude_link_conn::LinkContext link;
    link.queue = std::make_shared<claude_link_conn::FrameQueue>();
    claude_link_conn::WatchContext watch{
        std::make_shared<claude_link_conn::FrameQueue>(claude_link_conn::watch_queue_frames), nullptr};
    claude_link_conn::SteadyTime last_heard{};
    (void)claude_link_dispatch::dispatch_frame(env, std::move(outcome.frame), last_heard, link, watch);

    // Asks answer on the blocking pool: one input's work ends before the next begins. A job that never
    // ends shows as libFuzzer's timeout.
    while (claude_link_dispatch::ask_counter().load() != 0 || assistant_asks_running())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    link.queue->close();
    while (link.queue->pop()) {
    }

    // The log grows with every dropped frame.
    std::error_code error;
    const fs::path log = g_home / ".local/state/app.murmurly.mac/murmurly.log";
    if (fs::file_size(log, error) > (64u << 20)) fs::resize_file(log, 0, error);
    return 0;
}
