#pragma once
// Masking of secret tokens in texts taken from the CLI and its tools before they leave this computer.
// Any thread; pure.

#include <span>
#include <string>
#include <string_view>

namespace claude_stream_fail {

// The known token prefixes, in matching order: the built-in ones, then those of the build setting
// MURMURLY_TOKEN_PREFIXES (';'-separated).
std::span<const std::string> token_prefixes();

// The text with the token after every known prefix replaced by "•••" (the prefix stays visible). A prefix
// right after a letter or digit is part of a longer word and is left alone.
std::string mask_tokens(std::string_view text);
// The same on a text the caller owns; a text without any prefix is left untouched.
void mask_tokens_in_place(std::string& text);

// The ways the masking can look for prefixes: the widest one the processor has is used, and all must agree.
enum class MaskSearch { Avx512, Avx2, Plain };
bool processor_has(MaskSearch search);
// mask_tokens looking the given way, which the processor must have.
std::string mask_tokens_by(MaskSearch search, std::string_view text);

}  // namespace claude_stream_fail
