#pragma once
// The messenger's skill for the CLI: fetched once per hash, checked against its SHA-256 before anything
// is unpacked, unpacked only below the thread's ".claude/skills/murmurly-messenger", never run by us.
// Blocking (network and disk): call it from the blocking pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace claude_workdir_skill {

inline constexpr const char* skill_name = "murmurly-messenger";
// A skill is a handful of text files; these bounds keep a hostile archive from filling the disk.
inline constexpr std::chrono::seconds fetch_time_limit{30};
inline constexpr size_t max_zip_bytes = 4 * 1024 * 1024;
inline constexpr size_t max_entries = 64;
inline constexpr size_t max_unpacked_bytes = 8 * 1024 * 1024;

struct Skill {
    std::string url;
    std::string sha256;
};

// Installs the skill into thread_dir/.claude/skills unless its mark already names this hash; gives the
// turn's failure text, or nothing when the skill is in place. `thread_dir` lies below `claude_dir`, and both
// are opened as claude_workdir::open_dir says.
std::optional<std::string> install_skill(const std::filesystem::path& claude_dir,
                                         const std::filesystem::path& thread_dir, const Skill& skill);

// https anywhere, plain http only to a loopback host.
bool is_allowed_url(std::string_view url);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace claude_workdir_skill
