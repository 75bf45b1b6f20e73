#pragma once
// What an earlier run that was cut off left in the program's own folders: the temporary files of writes
// that never reached their rename. Any thread.

#include <chrono>
#include <filesystem>

namespace lib {

// A write finishes within moments; a temporary file this old was left by a run that ended in the middle
// of one (a second copy writing now is never touched).
inline constexpr std::chrono::minutes stale_temporary_age{1};

// Removes the entries of `folder` named "*.tmp" that are files or links (never followed) and were last
// changed more than stale_temporary_age before `now`. Errors are ignored.
void sweep_stale_temporaries(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The sweep above over the data folder and the preferences folder of the program, as a start begins.
void sweep_stale_temporaries_at_start();

}  // namespace lib
