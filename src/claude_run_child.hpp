#pragma once
// One fresh turn's CLI child and the folders it leaves behind. Any thread for the folder functions.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace claude_run_child {

// base/"run"/<number>.
std::filesystem::path run_folder_path(const std::filesystem::path& base, uint64_t number);

// Removes the turn's run folder with everything in it; errors are ignored.
void remove_run_folder(const std::filesystem::path& claude_dir, uint64_t turn_id);

// Removes every entry of claude_dir/run whose name is not the decimal id of a running turn: leftovers
// of runs that ended with the process.
void sweep_run_folder(const std::filesystem::path& claude_dir, const std::vector<uint64_t>& running);

}  // namespace claude_run_child
