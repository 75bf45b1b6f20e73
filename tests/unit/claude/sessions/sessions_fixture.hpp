/*
 * Sets up what the session tests stand on: makers of single transcript lines and ids, and a
 * fixture with its own home folder. The fixture's constructor empties the caches and the host
 * state that live for the whole process, so nothing from an earlier test shows through. A test
 * then places transcripts under the projects folder with write_transcript() and picks their
 * modification times.
 */
#pragma once
// A temp HOME with CLI transcripts, the host state and the caches reset, for the session answer tests.

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "claude/sessions/claude_sessions_read_page.hpp"
#include "support/temp_home.hpp"

namespace sessions_test {

namespace fs = std::filesystem;

// The text goes in unescaped: a quote in it would break the JSON, and raw invalid bytes reach the
// file as they are.
inline std::string prompt_line(const std::string& uuid, const std::string& text, const std::string& cwd) {
    return fmt::format(
               R"({{"type":"user","uuid":"{}","cwd":"{}","timestamp":"2026-01-02T03:04:05Z","message":{{"role":"user","content":"{}"}}}})",
               uuid, cwd, text) +
           "\n";
}

inline std::string title_line(const std::string& title) {
    return fmt::format(R"({{"type":"custom-title","customTitle":"{}"}})", title) + "\n";
}

// A session id from a number: ordered like the number.
inline std::string session_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

class SessionsHome : public ::testing::Test {
protected:
    test_support::TempHome home;
    // Computed from `home`, so it has to stay declared after it.
    fs::path projects = claude_apps::cli_projects_folder(home.path());

    SessionsHome() {
        claude_sessions_read_cache::clear_summary_caches();
        claude_sessions_list_rows::forget_process_snapshot();
        // A fixed empty process list keeps programs that really run on the machine out of the
        // answers.
        claude_sessions_list_rows::setup(platform::process_info::fixed_process_info({}));
        auto state = claude_host_state::host_state_lock();
        state->kept = {};
        state->file_path.clear();
        auto cache = claude_sessions_read_page::lock_page_cache();
        cache->entries.clear();
    }

    fs::path transcript_path(const std::string& id, const std::string& project = "-w") {
        return projects / project / (id + ".jsonl");
    }

    // Writes the transcript and sets its modification time (ms since the epoch).
    fs::path write_transcript(const std::string& id, const std::string& text, int64_t mtime_ms,
                              const std::string& project = "-w") {
        fs::path path = transcript_path(id, project);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        // Comes after the write, which would otherwise set the time to now.
        set_mtime(path, mtime_ms);
        return path;
    }

    static void set_mtime(const fs::path& path, int64_t mtime_ms) {
        timeval times[2];
        for (auto& time : times) {
            // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
            time.tv_sec = mtime_ms / 1000;
            time.tv_usec = (mtime_ms % 1000) * 1000;
        }
        ::utimes(path.c_str(), times);
    }

    std::string home_text() const { return home.path().string(); }
};

}  // namespace sessions_test
