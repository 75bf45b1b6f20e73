#pragma once
// Reading the tagged sections and shell ids out of the CLI's shell tool results. Any thread; pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_stream_tasks_shell {

// The text between "<name>" and the next "</name>", line feeds and carriage returns trimmed from both ends.
std::optional<std::string_view> tag_section(std::string_view text, std::string_view name);

// The non-empty "stdout" and "stderr" sections, in that order.
std::vector<std::string_view> stream_sections(std::string_view text);

// The longest prefix of ASCII letters, digits, "_" and "-".
std::string_view shell_id_prefix(std::string_view text);

}  // namespace claude_stream_tasks_shell
