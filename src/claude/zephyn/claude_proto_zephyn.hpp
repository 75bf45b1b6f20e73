#pragma once
// The execution of one complete assistant ask on the blocking pool: decode the ZephynAsk, run its
// operation, encode the ZephynAnswer, and hand it to the transport. The tool catalogue and the tool calls
// are registered by the agent plugin; the grants view and revoke are the grants'. Any thread.

#include "claude/proto/claude_proto.hpp"
#include "claude/zephyn/zephyn_link.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace claude_proto_zephyn {

// Whether the call is still wanted: false once it was cancelled or the files switch went off.
using KeepGoing = std::function<bool()>;

struct Operations {
    std::function<ZephynToolList()> tools;
    // Runs one tool call with its consent and picker flows.
    std::function<ZephynToolResult(const ZephynToolCall& call, const KeepGoing& keep_going)> call;
};

// Registered once at start; without them the catalogue is empty and every tool is unknown.
void set_operations(Operations operations);

// The operations of the assistant's 14 tools on the kept grants, asking the person through the grants'
// consent (folder picker, write consent).
Operations tool_operations();

// The catalogue as the `tools` ask answers it.
ZephynToolList tool_list();

// The answer to one decoded ask.
ZephynAnswer answer_of(const ZephynAsk& ask, const KeepGoing& keep_going);

// The answer's bytes, in a buffer sized exactly beforehand.
std::string encode_answer(const ZephynAnswer& answer);

// The blocking answer job of the transport.
void answer_ask(zephyn_link::AnswerJob job);

}  // namespace claude_proto_zephyn
