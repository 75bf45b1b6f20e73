#pragma once
// The files the person attaches to a session host's message: checked, fetched from the messenger's
// backend only, turned into content blocks and wrapped as one user line. Files are held in memory only.
// Blocking (the downloads): call it from the host's own thread, never the main loop or the io_context.

#include "claude/proto/claude_proto.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_attach {

// Redirects followed for one file at most.
inline constexpr size_t max_redirects = 5;

// The backend's origin, kept at start-up; files come only from there.
void keep_backend_origin(std::string origin);
std::optional<std::string> backend_origin();

// "host" or "host:port" (a port only when it is not the scheme's default); IPv6 hosts in brackets.
std::optional<std::string> url_authority(std::string_view url);

// https, or http to a loopback host; no user name or password; exactly the backend's authority.
bool url_allowed(std::string_view url, std::string_view backend_authority);

// A redirect is followed while at most `max_redirects` addresses were visited before it and its target is
// allowed.
bool redirect_allowed(size_t visited, std::string_view target, std::string_view backend_authority);

// What a fetch that the program's exit cut short ends with: no word of the file's, for the turn ends stopped.
inline constexpr std::string_view cut_short = "stopped";

// The user line of the message (ending in a line feed), or "attachment", "attachment_type" or
// "attachment_too_big" for the first file that cannot be used, or `cut_short`.
std::expected<std::string, std::string> attachment_blocks(
    const std::string& text, const std::vector<claude_proto::AgentAttachment>& attachments);

}  // namespace claude_attach
