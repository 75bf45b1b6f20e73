/*
 * Names and clears the per-turn folders under "run". A turn's folder is removed by its id; the
 * sweep takes the leftovers and spares the running turns, so the caller must pass a complete list
 * of them.
 */
#include "claude_run_child.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "utf8.hpp"

namespace fs = std::filesystem;

namespace claude_run_child {
namespace {

// A folder name read as a decimal turn id with an optional "+"; a negative number names no turn.
bool parse_unsigned(const std::string& name, uint64_t& value) {
    std::string_view text = name;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole rest must be digits: "+7" and "007" give 7, "7a" fails on the end and a number
    // beyond 64 bits on the error.
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

fs::path run_folder_path(const fs::path& base, uint64_t number) { return base / "run" / std::to_string(number); }

void remove_run_folder(const fs::path& claude_dir, uint64_t turn_id) {
    std::error_code ignored;
    fs::remove_all(run_folder_path(claude_dir, turn_id), ignored);
}

void sweep_run_folder(const fs::path& claude_dir, const std::vector<uint64_t>& running) {
    std::error_code error;
    fs::directory_iterator it(claude_dir / "run", error);
    // Also the way out when no run folder exists yet.
    if (error) return;
    // Collected first, since removing entries during the walk leaves it unspecified whether the
    // iterator still returns them.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name)) continue;
        uint64_t number = 0;
        if (parse_unsigned(name, number) && std::find(running.begin(), running.end(), number) != running.end())
            continue;
        doomed.push_back(it->path());
    }
    for (const auto& path : doomed) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace claude_run_child
