#pragma once
// The files of a session's working folder for the service's file picker: from git in a work tree, else
// from a bounded breadth-first walk; filtered by a query, folders first, shortest first. Blocking: run on
// a blocking worker. Any thread.

#include "claude/proto/claude_proto_fwd.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace claude_files {

inline constexpr std::chrono::milliseconds git_deadline{7'000};
inline constexpr size_t git_output_limit = 1'048'576;
inline constexpr size_t walk_entry_limit = 20'000;
inline constexpr size_t walk_depth = 12;
inline constexpr size_t answer_limit = 2'000;

struct Listing {
    std::vector<std::string> paths;
    bool cut = false;
};

// The candidates of a folder: git's tracked and untracked files with their folders, or the walk's.
Listing folder_candidates(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline);

// The walk alone: hidden names, node_modules and names that are not UTF-8 left out, links not followed.
Listing walk_folder(const std::filesystem::path& folder);

// Filters by the lower-cased query, sorts (folders first, fewer characters first, then byte order) and
// keeps at most 2,000.
Listing pick(Listing candidates, std::string_view query);

// The answer to a files ask.
claude_proto::AgentUp list_session_files(const claude_proto::AgentFilesAsk& ask);

}  // namespace claude_files
