#include "claude/sessions/claude_sessions_artifacts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "claude/cli/claude_stream_fail.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_list_resolve.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_time.hpp"

namespace claude_sessions_artifacts {
namespace {

namespace line_json = claude_sessions_events_line;
using line_json::JsonView;

struct Pending {
    std::string id;
    std::string input;  // the call's "input" as JSON text, parsed again when its result comes
};

struct Entry {
    std::vector<Pending> pending;
    std::vector<claude_proto::SessionArtifact> artifacts;
    uint64_t size = 0;
    uint64_t mtime = 0;
    uint64_t offset = 0;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

Cache& cache() {
    static Cache* instance = new Cache;
    return *instance;
}

const std::string& code_prefix() {
    static const std::string prefix = "https://" + std::string(artifact_host) + "/code/artifact/";
    return prefix;
}

const std::string& plain_prefix() {
    static const std::string prefix = "https://" + std::string(artifact_host) + "/artifact/";
    return prefix;
}

std::string_view trim(std::string_view text) { return utf8::trim(text); }

std::string masked_first_chars(std::string_view text, size_t max_chars) {
    return std::string(claude_sessions_events_text::first_chars(claude_stream_fail::mask_tokens(text), max_chars));
}

void make_artifact(Entry& entry, std::string_view input_json, std::string_view result, uint64_t time,
                   const std::string& session_id) {
    std::optional<std::string> link = find_link(result);
    if (!link) return;
    line_json::LineDoc doc(input_json);
    std::optional<JsonView> input = doc.root();
    claude_proto::SessionArtifact artifact;
    artifact.set_link(*link);
    artifact.set_title(artifact_title(input));
    if (auto description = input ? line_json::string_member(*input, "description") : std::nullopt)
        artifact.set_description(claude_stream_fail::mask_tokens(trim(*description)));
    artifact.set_session_id(session_id);
    artifact.set_time_ms(time);
    std::erase_if(entry.artifacts, [&](const auto& kept) { return kept.link() == *link; });
    entry.artifacts.push_back(std::move(artifact));
}

void examine(Entry& entry, std::string_view line, const std::string& session_id) {
    const bool call = line_json::contains(line, "\"name\":\"Artifact\"");
    const bool result = !entry.pending.empty() && line_json::contains(line, "\"tool_result\"") &&
                        line_json::contains(line, std::string(artifact_host) + "/");
    if (!call && !result) return;
    line_json::LineDoc doc(line);
    auto root = doc.root();
    if (!root) return;
    uint64_t time = 0;
    if (auto stamp = line_json::string_member(*root, "timestamp")) {
        auto ms = claude_sessions_time::parse_timestamp_ms(*stamp);
        if (ms && *ms > 0) time = static_cast<uint64_t>(*ms);
    }
    auto message = line_json::member(*root, "message");
    auto content = message ? line_json::member(*message, "content") : std::nullopt;
    if (!content || !content->is_array()) return;
    simdjson::dom::array blocks = content->get_array().value_unsafe();
    for (JsonView block : blocks) {
        if (!block.is_object()) continue;
        auto type = line_json::string_member(block, "type");
        if (type == "tool_use" && line_json::string_member(block, "name") == "Artifact") {
            Pending pending;
            pending.id = std::string(line_json::string_member(block, "id").value_or(""));
            if (auto input = line_json::member(block, "input")) pending.input = simdjson::minify(*input);
            if (entry.pending.size() >= pending_max) entry.pending.erase(entry.pending.begin());
            entry.pending.push_back(std::move(pending));
        } else if (type == "tool_result") {
            auto id = line_json::string_member(block, "tool_use_id");
            if (!id) continue;
            auto found =
                std::find_if(entry.pending.begin(), entry.pending.end(), [&](const Pending& p) { return p.id == *id; });
            if (found == entry.pending.end()) continue;
            Pending call = std::move(*found);
            entry.pending.erase(found);
            std::string text;
            if (auto value = line_json::member(block, "content")) {
                if (auto direct = line_json::as_string(*value)) text = *direct;
                else if (value->is_array()) {
                    bool first = true;
                    for (std::string_view piece : claude_sessions_events_text::block_texts(*value)) {
                        if (!first) text += '\n';
                        text += piece;
                        first = false;
                    }
                }
            }
            make_artifact(entry, call.input, text, time, session_id);
        }
    }
}

// Brings one transcript's entry up to date.
void scan(Entry& entry, const claude_sessions_list::TranscriptFile& file) {
    if (entry.size == file.size && entry.mtime == file.mtime_ms) return;
    if (file.size < entry.size || file.size < entry.offset) entry = Entry{};
    entry.size = file.size;
    entry.mtime = file.mtime_ms;
    auto opened = files::open_regular(file.path, files::FinalLink::refuse);
    if (!opened) return;
    std::string buffer(claude_sessions_read::read_buffer_bytes, '\0');
    std::string line;
    uint64_t at = entry.offset;  // bytes consumed so far
    uint64_t line_start = at;    // where the line being gathered began
    bool skipping = false;       // inside an over-long line
    for (;;) {
        ssize_t got = ::pread(opened->get(), buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;  // the offset stays: the file is read again once it changes
        if (got == 0) break;
        std::string_view chunk(buffer.data(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
        uint64_t chunk_start = at - chunk.size();
        size_t used = 0;
        while (used < chunk.size()) {
            std::string_view rest = chunk.substr(used);
            size_t feed = rest.find('\n');
            std::string_view piece = rest.substr(0, feed == std::string_view::npos ? rest.size() : feed + 1);
            used += piece.size();
            if (!skipping) {
                line.append(piece);
                if (line.size() > claude_sessions_read::line_cap_bytes - 1 && feed == std::string_view::npos) {
                    line.clear();
                    skipping = true;
                }
            }
            if (feed == std::string_view::npos) continue;
            if (!skipping && utf8::is_valid(line)) {
                std::string_view text = line;
                while (!text.empty() &&
                       (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
                    text.remove_suffix(1);
                examine(entry, text, file.session_id);
            }
            skipping = false;
            line.clear();
            line_start = chunk_start + used;
            entry.offset = line_start;
        }
    }
}

bool later_first(const claude_proto::SessionArtifact& a, const claude_proto::SessionArtifact& b) {
    if (a.time_ms() != b.time_ms()) return a.time_ms() > b.time_ms();
    return a.link() > b.link();
}

uint64_t varint_size(uint64_t value) { return google::protobuf::io::CodedOutputStream::VarintSize64(value); }

}  // namespace

std::optional<std::string> find_link(std::string_view result) {
    size_t start = result.find(code_prefix());
    if (start == std::string_view::npos) start = result.find(plain_prefix());
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = result.substr(start);
    size_t end = 0;
    while (end < rest.size()) {
        utf8::Decoded decoded = utf8::decode_at(rest, end);
        const char c = rest[end];
        if ((decoded.ok && utf8::is_white_space(decoded.code)) || c == '"' || c == ')' || c == '<' || c == '>' ||
            c == ']' || c == '`')
            break;
        end += decoded.length;
    }
    std::string_view link = rest.substr(0, end);
    while (!link.empty() && (link.back() == '.' || link.back() == ',' || link.back() == ';' || link.back() == ':'))
        link.remove_suffix(1);
    return std::string(link);
}

std::optional<std::string> html_title(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string extension = file.extension().string();
    if (extension != ".htm" && extension != ".html") return std::nullopt;
    auto bytes = files::read_regular_prefix(file, title_read_bytes, files::FinalLink::refuse);
    if (!bytes) return std::nullopt;
    const std::string text = utf8::lossy(*bytes);
    const std::string lower = utf8::ascii_lower(text);
    size_t open = lower.find("<title>");
    if (open == std::string::npos) return std::nullopt;
    open += 7;
    size_t close = lower.find("</title>", open);
    if (close == std::string::npos) return std::nullopt;
    std::string title =
        claude_sessions_events_text::join_white_space(std::string_view(text).substr(open, close - open));
    if (title.empty()) return std::nullopt;
    return title;
}

std::string artifact_title(std::optional<JsonView> input) {
    std::string file;
    if (auto path = input ? line_json::string_member(*input, "file_path") : std::nullopt) file = std::string(*path);
    if (auto title = html_title(file)) return masked_first_chars(*title, title_max_chars);
    for (std::string_view key : {"label", "description"})
        if (auto text = input ? line_json::string_member(*input, key) : std::nullopt; text && !trim(*text).empty())
            return masked_first_chars(trim(*text), title_max_chars);
    if (!file.empty())
        return masked_first_chars(utf8::lossy(std::filesystem::path(file).filename().string()), title_max_chars);
    return {};
}

claude_proto::AgentArtifactsAnswer session_artifacts(uint64_t ask_id, uint32_t limit, uint64_t max_frame_bytes) {
    claude_proto::AgentArtifactsAnswer answer;
    answer.set_ask_id(ask_id);
    const uint32_t wanted = limit >= 1 && limit <= limit_max ? limit : limit_max;
    std::vector<claude_proto::SessionArtifact> merged;
    if (auto roots = claude_sessions_list::cli_projects_dir()) {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        if (c.entries.size() > cache_entries_max) c.entries.clear();
        auto transcripts = claude_sessions_list_resolve::list_transcripts(roots->roots);
        if (transcripts) {
            for (const auto& file : *transcripts) scan(c.entries[file.path.string()], file);
            std::map<std::string, size_t> by_link;
            for (const auto& file : *transcripts)
                for (const auto& artifact : c.entries[file.path.string()].artifacts) {
                    auto [at, fresh] = by_link.try_emplace(artifact.link(), merged.size());
                    if (fresh) merged.push_back(artifact);
                    else if (merged[at->second].time_ms() <= artifact.time_ms()) merged[at->second] = artifact;
                }
        }
        std::stable_sort(merged.begin(), merged.end(), later_first);
        if (merged.size() > wanted) merged.resize(wanted);
    }
    for (auto& artifact : merged) *answer.add_artifacts() = std::move(artifact);
    auto fits = [&] {
        uint64_t size = 16 + (ask_id ? 1 + varint_size(ask_id) : 0) + answer.artifacts_size() +
                        claude_proto::artifacts_len(answer.artifacts());
        return max_frame_bytes >= size;
    };
    while (answer.artifacts_size() > 0 && !fits()) answer.mutable_artifacts()->RemoveLast();
    return answer;
}

void clear_cache() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

}  // namespace claude_sessions_artifacts
