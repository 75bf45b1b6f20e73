#pragma once
// Writing state files whole: a reader never sees half a file, and a crash leaves the old one. Any thread;
// callers serialize writes of one file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace state_file {

// The temporary sibling: the file's extension replaced by `temporary_extension` ("claude.json" ->
// "claude.json.tmp", "zoom" -> "zoom.json.tmp").
std::filesystem::path temporary_sibling(const std::filesystem::path& path,
                                        std::string_view temporary_extension = "json.tmp");

// Writes `bytes` to the temporary sibling, created afresh with mode 0600 (what stood at its name is
// unlinked, never opened: no pipe, device or link there can hold or redirect the write), flushes it and
// renames it over `path`. The folder must exist. On failure the temporary file is removed and the old file stays.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes,
                                             std::string_view temporary_extension = "json.tmp");

}  // namespace state_file
