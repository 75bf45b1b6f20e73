#pragma once
// The service's file asks: pieces of files in a session's folder and small JPEG previews of its images,
// served by two worker threads of their own ("claude-files-0" and "claude-files-1") from a queue of at
// most 32 waiting jobs. The offer is made from any thread; the workers answer through each job's sender.

#include "claude/link/claude_link_conn.hpp"
#include "claude/proto/claude_proto.hpp"
#include "platform/image_preview.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace claude_paths_preview {

inline constexpr size_t queue_capacity = 32;
inline constexpr size_t worker_count = 2;
inline constexpr uint64_t piece_bytes = 49'152;
inline constexpr uint64_t max_file_bytes = 20 * 1024 * 1024;
inline constexpr int preview_side = 640;
inline constexpr size_t preview_cache_entries = 4;
inline constexpr size_t image_cache_entries = 4;
inline constexpr size_t max_cached_image_bytes = 33'554'432;

struct FileJob {
    claude_proto::AgentFileAsk ask;
    claude_link_conn::Sender sender;
};

// Offers the job to the workers without waiting, starting them at the first offer; false when the queue
// is full or no worker runs (the caller answers then).
bool offer_file_job(FileJob job);

// The whole handling of one ask; gives its answer.
claude_proto::AgentUp answer_file_ask(const claude_proto::AgentFileAsk& ask);

// An answer carrying the asked piece of bytes held in memory.
claude_proto::AgentUp answer_from_bytes(const claude_proto::AgentFileAsk& ask, std::string_view bytes,
                                        std::string_view mime, std::string_view name, uint64_t stamp);

// The previewer the workers use, handed in by the agent plugin at setup (tests hand in theirs). Without one
// an image has no preview.
void setup(std::shared_ptr<platform::image_preview::Previewer> previewer);

// Forgets every kept preview and transcript image.
void clear_preview_cache();

// Transcript images kept decoded now.
size_t kept_image_count();

}  // namespace claude_paths_preview
