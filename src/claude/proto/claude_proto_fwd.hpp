#pragma once
// The link's messages by name, for headers that only pass them by reference or declare functions that
// take or give them: claude_proto.hpp brings the generated claude_proto.pb.h and protobuf's run time into
// every file that includes it, which costs seconds per file. A file that builds, reads or copies a
// message includes claude_proto.hpp itself.

namespace claude_proto {

class AgentCommandsAsk;
class AgentContextMessage;
class AgentDiffAsk;
class AgentFilesAsk;
class AgentToken;
class AgentTurnEvent;
class AgentTurnStart;
class AgentUp;
class SessionRow;

}  // namespace claude_proto

namespace claude_proto_zephyn {

class ZephynChunk;
class ZephynDown;
class ZephynGrantList;
class ZephynUp;

}  // namespace claude_proto_zephyn
