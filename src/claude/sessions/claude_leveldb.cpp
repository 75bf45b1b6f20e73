#include "claude/sessions/claude_leveldb.hpp"

#include <unordered_map>

#include "claude/sessions/claude_leveldb_snappy.hpp"
#include "claude/sessions/claude_sessions_list_desktop.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace claude_leveldb {
namespace {

constexpr size_t log_block_bytes = 32768;
constexpr size_t log_header_bytes = 7;
constexpr size_t batch_header_bytes = 12;
constexpr size_t table_footer_bytes = 48;
constexpr uint64_t table_magic = 0xdb4775248b80fb57ull;
// Bounds one fork-root walk, so a cycle of fork links ends.
constexpr int fork_root_max_steps = 64;
// A log or table file of the application's Local Storage: LevelDB starts a new one every few megabytes.
constexpr uint64_t database_file_max_bytes = 64 * 1024 * 1024;

enum LogRecordType : uint8_t { full = 1, first = 2, middle = 3, last = 4 };

uint64_t load_le(std::string_view bytes, size_t position, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[position + i])) << (8 * i);
    return value;
}

// Base-128, low group first, at most 10 bytes; none when it does not end before `limit`.
std::optional<uint64_t> read_varint(std::string_view bytes, size_t& position, size_t limit) {
    uint64_t value = 0;
    for (size_t i = 0; i < 10 && position + i < limit; ++i) {
        const auto byte = static_cast<uint8_t>(bytes[position + i]);
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            position += i + 1;
            return value;
        }
    }
    return std::nullopt;
}

bool ends_with_unread_key(std::string_view user_key) { return user_key.ends_with(unread_key_suffix); }

// The entries of a table block (data or index): keys are rebuilt from the previous key's shared prefix.
// Calls `take(key, value)` for each entry; false when an entry is malformed.
template <typename Take>
bool walk_block(std::string_view block, size_t entries_end, Take take) {
    std::string key;
    size_t position = 0;
    while (position < entries_end) {
        const auto shared = read_varint(block, position, block.size());
        if (!shared) return false;
        const auto unshared = read_varint(block, position, block.size());
        if (!unshared) return false;
        const auto value_length = read_varint(block, position, block.size());
        if (!value_length) return false;
        if (*shared > key.size()) return false;
        const size_t left = block.size() - position;
        if (*unshared > left || *value_length > left - *unshared) return false;
        key.resize(*shared);
        key.append(block.substr(position, *unshared));
        position += *unshared;
        take(std::string_view(key), block.substr(position, *value_length));
        position += *value_length;
    }
    return true;
}

// Where a block's entries end: before its restart array (n 4-byte offsets, then their count n).
std::optional<size_t> entries_end(std::string_view block) {
    if (block.size() < 4) return std::nullopt;
    const uint64_t restarts = load_le(block, block.size() - 4, 4);
    const uint64_t restart_bytes = 4 * restarts + 4;
    if (restart_bytes > block.size()) return std::nullopt;
    return block.size() - restart_bytes;
}

void scan_batch(std::string_view batch, UnreadCandidate& candidate) {
    if (batch.size() < batch_header_bytes) return;
    const uint64_t sequence = load_le(batch, 0, 8);
    const uint64_t count = load_le(batch, 8, 4);
    size_t position = batch_header_bytes;
    for (uint64_t index = 0; index < count && position < batch.size(); ++index) {
        const auto tag = static_cast<uint8_t>(batch[position++]);
        const auto key = read_varint_slice(batch, position);
        if (!key) return;
        std::optional<std::string_view> value;
        if (tag == 1) {
            value = read_varint_slice(batch, position);
            if (!value) return;
        }
        if (ends_with_unread_key(*key)) candidate.offer(sequence + index, value);
    }
}

// localStorage values start with their encoding: 1 Latin-1, 0 UTF-16 little-endian.
std::optional<std::string> decode_value(std::string_view value) {
    if (value.empty()) return std::nullopt;
    const std::string_view body = value.substr(1);
    std::string text;
    if (value[0] == 1) {
        text.reserve(body.size());
        for (char byte : body) utf8::append(text, static_cast<uint8_t>(byte));
        return text;
    }
    if (value[0] != 0) return std::nullopt;
    const size_t units = body.size() / 2;
    text.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        const auto unit = static_cast<char32_t>(load_le(body, 2 * i, 2));
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const auto low = static_cast<char32_t>(load_le(body, 2 * (i + 1), 2));
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            utf8::append(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
        }
        utf8::append(text, unit);
    }
    return text;
}

std::string text_or_empty(const std::optional<std::string>& text) { return text.value_or(std::string()); }

bool object_flag(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return false;
    auto found = value.find(key);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

int64_t error_ms_of(const claude_sessions_list_desktop::DesktopSessionMeta& meta) {
    if (meta.error.is_null() || (meta.error.is_boolean() && !meta.error.get<bool>())) return 0;
    const int64_t at = meta.error_at ? *meta.error_at : meta.last_activity_at.value_or(0);
    return std::max<int64_t>(at, 1);
}

}  // namespace

void UnreadCandidate::offer(uint64_t record_sequence, std::optional<std::string_view> record_value) {
    if (found && record_sequence <= sequence) return;
    found = true;
    sequence = record_sequence;
    value = record_value ? std::optional<std::string>(std::string(*record_value)) : std::nullopt;
}

std::optional<std::string_view> read_varint_slice(std::string_view bytes, size_t& position) {
    size_t at = position;
    const auto length = read_varint(bytes, at, bytes.size());
    if (!length || *length > bytes.size() - at) return std::nullopt;
    position = at + *length;
    return bytes.substr(at, *length);
}

void collect_unread_ids(const nlohmann::json& elements, std::set<std::string>& ids) {
    if (!elements.is_array()) return;
    for (const auto& element : elements)
        if (element.is_string()) ids.insert(element.get<std::string>());
}

void scan_log_file(std::string_view bytes, UnreadCandidate& candidate) {
    std::string record;
    size_t offset = 0;
    while (offset <= bytes.size() && bytes.size() - offset >= log_header_bytes) {
        const size_t block_left = log_block_bytes - offset % log_block_bytes;
        if (block_left < log_header_bytes) {
            offset += block_left;
            continue;
        }
        const size_t length = load_le(bytes, offset + 4, 2);
        const auto type = static_cast<uint8_t>(bytes[offset + 6]);
        if (length > bytes.size() - offset - log_header_bytes) return;  // cut off: the writer is still at it
        const std::string_view payload = bytes.substr(offset + log_header_bytes, length);
        if (type == full || type == first) record.assign(payload);
        else if (type == middle || type == last) record.append(payload);
        if (type == full || type == last) {
            scan_batch(record, candidate);
            record.clear();
        }
        offset += log_header_bytes + length;
    }
}

void scan_table_file(std::string_view bytes, UnreadCandidate& candidate) {
    if (bytes.size() < table_footer_bytes) return;
    if (load_le(bytes, bytes.size() - 8, 8) != table_magic) return;
    size_t position = bytes.size() - table_footer_bytes;
    if (!read_varint(bytes, position, bytes.size()) || !read_varint(bytes, position, bytes.size())) return;
    const auto index_offset = read_varint(bytes, position, bytes.size());
    if (!index_offset) return;
    const auto index_size = read_varint(bytes, position, bytes.size());
    if (!index_size) return;

    const auto index_block = claude_leveldb_snappy::block_contents(bytes, *index_offset, *index_size);
    if (!index_block) return;
    std::vector<BlockHandle> handles;
    if (!read_block_entries(*index_block, handles) || handles.empty()) return;

    for (const BlockHandle& handle : handles) {
        const auto block = claude_leveldb_snappy::block_contents(bytes, handle.offset, handle.size);
        if (!block) continue;
        const auto end = entries_end(*block);
        if (!end) continue;
        walk_block(*block, *end, [&](std::string_view key, std::string_view value) {
            if (key.size() < unread_key_suffix.size() + 8) return;
            if (!ends_with_unread_key(key.substr(0, key.size() - 8))) return;
            const uint64_t tag = load_le(key, key.size() - 8, 8);
            const bool is_value = (tag & 0xff) == 1;
            candidate.offer(tag >> 8, is_value ? std::optional<std::string_view>(value) : std::nullopt);
        });
    }
}

bool read_block_entries(std::string_view block, std::vector<BlockHandle>& handles) {
    if (block.size() <= 3) return false;
    const auto end = entries_end(block);
    if (!end) return false;
    return walk_block(block, *end, [&](std::string_view, std::string_view value) {
        size_t position = 0;
        const auto offset = read_varint(value, position, value.size());
        if (!offset) return;
        const auto size = read_varint(value, position, value.size());
        if (!size) return;
        handles.push_back({*offset, *size});
    });
}

std::optional<std::set<std::string>> read_unread_ids(const fs::path& database_folder) {
    UnreadCandidate candidate;
    std::error_code error;
    fs::directory_iterator it(database_folder, error);
    if (error) return std::nullopt;
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().native();
        const bool is_log = name.ends_with(".log");
        if (!is_log && !name.ends_with(".ldb") && !name.ends_with(".sst")) continue;
        // Links are followed (the database's own files are never links), but never into a pipe or a device.
        const auto bytes = files::read_regular(it->path(), database_file_max_bytes);
        if (!bytes) continue;
        if (is_log) scan_log_file(*bytes, candidate);
        else scan_table_file(*bytes, candidate);
    }
    if (!candidate.found || !candidate.value || candidate.value->empty()) return std::nullopt;

    const auto text = decode_value(*candidate.value);
    if (!text) return std::nullopt;
    const auto document = json_strict::parse(*text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto state = document->find("state");
    if (state == document->end() || !state->is_object()) return std::nullopt;
    const auto unread = state->find("unreadIds");
    if (unread == state->end() || !unread->is_array()) return std::nullopt;
    std::set<std::string> ids;
    collect_unread_ids(*unread, ids);
    return ids;
}

std::unordered_map<std::string, DesktopSessionFacts> desktop_session_rows(const fs::path& sessions_folder) {
    using claude_sessions_list_desktop::DesktopSessionMeta;
    const auto files = claude_sessions_list_desktop::desktop_meta_files(sessions_folder);
    std::vector<DesktopSessionMeta> metas;
    size_t position = 0;
    while (auto meta = claude_sessions_list_desktop::next_desktop_meta(files, position))
        metas.push_back(std::move(*meta));

    std::unordered_map<std::string, std::string> cli_ids;        // desktop session id -> CLI session id
    std::unordered_map<std::string, size_t> first_with_session;  // desktop session id -> first meta
    for (size_t i = 0; i < metas.size(); ++i) {
        const DesktopSessionMeta& meta = metas[i];
        if (meta.session_id && meta.cli_session_id) cli_ids[*meta.session_id] = *meta.cli_session_id;
        if (meta.session_id) first_with_session.try_emplace(*meta.session_id, i);
    }
    auto cli_id_of = [&](const std::string& session_id) {
        auto found = cli_ids.find(session_id);
        return found == cli_ids.end() ? std::string() : found->second;
    };

    std::optional<std::set<std::string>> unread_ids;
    if (const fs::path parent = sessions_folder.parent_path(); !parent.empty())
        unread_ids = read_unread_ids(parent / "Local Storage" / "leveldb");

    std::unordered_map<std::string, DesktopSessionFacts> rows;
    for (const DesktopSessionMeta& meta : metas) {
        if (!meta.cli_session_id || meta.cli_session_id->empty()) continue;
        DesktopSessionFacts facts;
        facts.title = std::string(utf8::trim(text_or_empty(meta.title)));
        facts.folder = meta.origin_cwd && !meta.origin_cwd->empty() ? *meta.origin_cwd : text_or_empty(meta.cwd);
        if (meta.forked_from_session_id && !cli_ids.empty())
            facts.forked_from = cli_id_of(*meta.forked_from_session_id);
        facts.scheduled_task_id = text_or_empty(meta.scheduled_task_id);

        const DesktopSessionMeta* current = &meta;
        for (int steps = 0; current->forked_from_session_id;) {
            auto parent = first_with_session.find(*current->forked_from_session_id);
            if (parent == first_with_session.end()) break;
            current = &metas[parent->second];
            facts.fork_root = cli_id_of(*current->session_id);
            if (++steps == fork_root_max_steps) break;
        }

        facts.model = text_or_empty(meta.model);
        facts.effort = text_or_empty(meta.effort);
        facts.permission_mode =
            claude_sessions_list_desktop::desktop_permission_mode(text_or_empty(meta.permission_mode));
        facts.created_ms = meta.created_at.value_or(0);
        facts.last_activity_ms = meta.last_activity_at.value_or(0);
        facts.last_focused_ms = meta.last_focused_at.value_or(0);
        facts.error_ms = error_ms_of(meta);
        facts.archived = meta.is_archived.value_or(false);
        facts.side_session = object_flag(meta.spawned_from, "sideSession");
        facts.ultracode = object_flag(meta.session_settings, "ultracode");
        if (!unread_ids) facts.unread = unread_unknown;
        else if (!unread_ids->empty() && meta.session_id && unread_ids->contains(*meta.session_id))
            facts.unread = unread_yes;
        else facts.unread = unread_no;
        rows.insert_or_assign(*meta.cli_session_id, std::move(facts));
    }

    for (const DesktopSessionMeta& meta : metas) {
        for (const std::string& prior : meta.prior_cli_session_ids) {
            if (rows.contains(prior)) continue;
            DesktopSessionFacts placeholder;
            placeholder.superseded = true;
            placeholder.unread = unread_unknown;
            rows.emplace(prior, std::move(placeholder));
        }
    }
    return rows;
}

}  // namespace claude_leveldb
