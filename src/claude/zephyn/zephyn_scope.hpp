#pragma once
// The assistant Zephyn's file access as kept in zephyn.json: the files switch and the folder grants,
// behind one lock of their own. Any thread.

#include "base/locked.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephyn_scope {

// The most grants the person can give, and the most a loaded file keeps.
inline constexpr size_t max_grants = 100;

struct KeptGrant {
    std::string id;    // "grt_" and 16 hexadecimal digits
    std::string root;  // canonical folder
    std::string name;
    bool writable = false;
    int64_t added_ms = 0;
    bool operator==(const KeptGrant&) const = default;
};

// The file's record.
struct Kept {
    bool files = false;
    std::vector<KeptGrant> grants;
    bool operator==(const Kept&) const = default;
};

struct ZephynState {
    bool files = false;
    std::vector<KeptGrant> grants;
    std::filesystem::path file_path;  // empty until the load
};

// The lock over the one ZephynState, created with the switch off and no grants on first use.
locked::Locked<ZephynState> lock_state();

bool files_allowed();

// The strict reading of zephyn.json: a duplicate key, a missing grant key or a wrong kind fails it.
std::expected<Kept, std::string> read_kept(std::string_view bytes);

// The reading at start, which loses no more than what is broken: a grant object that fails the strict
// rules is left out and the others kept; `problem` says what was wrong (with the files switch read as off),
// and a file that is no such object at all gives nothing.
struct Salvaged {
    Kept kept;
    std::optional<std::string> problem;
};
Salvaged salvage_kept(std::string_view bytes);

// The file's text: pretty-printed with two spaces, "files" then "grants", each grant's keys in order.
std::string kept_text(const Kept& kept);

// Writes zephyn.json whole (its folder made when missing); does nothing without a file path. A failure, or a
// text larger than the load takes, is logged and the state in memory keeps the change. Called with the state lock held.
void save_grants(const ZephynState& state);

// The grants worth keeping, in file order: the root must be an existing folder that is already canonical,
// the id must begin with "grt_", neither id nor root may repeat an earlier kept grant, at most 100.
std::vector<KeptGrant> usable_grants(const std::vector<KeptGrant>& grants);

// Loads zephyn.json from the app data folder once per process; a missing file gives no grants. A broken
// one is moved aside as zephyn.json.bad (never over an earlier one: zephyn.json.bad.2, ...), logged, and
// replaced by what could be read of it (files off); one that cannot be moved is never written over.
void load_state(const std::optional<std::filesystem::path>& app_data_folder);

}  // namespace zephyn_scope
