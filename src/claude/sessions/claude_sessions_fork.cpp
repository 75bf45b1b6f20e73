/*
 * Turns a fork ask into a new transcript and an answer carrying its list row. fork_session finds
 * the old transcript, draws a random id and hands both paths to copy_to_message, which opens the
 * files and leaves the work to copy_lines. There a LineReader feeds a Writer, the session id is
 * rewritten in each line of ordinary length, and the copy ends at the wanted message. Failures
 * travel upward as short error words that end up in the answer. The row comes last because it is
 * built from the new transcript, which must be complete by then.
 */
#include "claude/sessions/claude_sessions_fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/clocks.hpp"
#include "base/files.hpp"
#include "base/json_string.hpp"
#include "base/utf8.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/sessions/claude_leveldb.hpp"
#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "claude/state/claude_host_state.hpp"

namespace claude_sessions_fork {
namespace {

namespace fs = std::filesystem;

// Reads a file through one buffer, a line (with its LF) or a piece of an over-long line at a time.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd), m_buffer(buffer_bytes, '\0') {}

    // Up to and including the next LF, at most `cap` bytes; empty at the end; an error on a failed read.
    std::expected<std::string_view, std::string> next(uint64_t cap) {
        // The returned view points into m_line, so it holds only until the next call. Bytes left
        // in m_buffer carry over: with "ab\ncd" buffered, one call gives "ab\n" and the next
        // starts with "cd" and reads on for its line feed.
        m_line.clear();
        while (m_line.size() < cap) {
            if (m_at == m_end) {
                ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return std::unexpected(std::string("unreadable"));
                // At the end of the file whatever was gathered is still returned, so a last line
                // without a line feed comes back as it is, and only the call after it is empty.
                if (got == 0) break;
                m_at = 0;
                m_end = static_cast<size_t>(got);
            }
            std::string_view rest(m_buffer.data() + m_at, m_end - m_at);
            // Looks no further than the cap still allows; a line feed beyond it stays buffered for
            // the next call.
            rest = rest.substr(0, static_cast<size_t>(std::min<uint64_t>(rest.size(), cap - m_line.size())));
            size_t feed = rest.find('\n');
            size_t take = feed == std::string_view::npos ? rest.size() : feed + 1;
            m_line.append(rest.substr(0, take));
            m_at += take;
            if (feed != std::string_view::npos) break;
        }
        return std::string_view(m_line);
    }

private:
    // Borrowed: the caller keeps the descriptor open and closes it.
    int m_fd;
    std::string m_buffer;
    // The unread bytes lie from m_at up to m_end; when the two are equal, next() refills the
    // buffer.
    size_t m_at = 0;
    size_t m_end = 0;
    std::string m_line;
};

// Writes through one buffer.
class Writer {
public:
    explicit Writer(int fd) : m_fd(fd) { m_buffer.reserve(buffer_bytes); }
    bool write(std::string_view bytes) {
        if (m_buffer.size() + bytes.size() > buffer_bytes && !flush()) return false;
        // Large pieces skip the buffer. Order is kept, because anything still buffered would have
        // pushed the sum over the limit and been flushed just above.
        if (bytes.size() >= buffer_bytes) return write_all(bytes);
        m_buffer.append(bytes);
        return true;
    }
    // Must be called after the last write: the destructor writes nothing, so bytes still buffered
    // would be lost.
    bool flush() {
        bool ok = write_all(m_buffer);
        m_buffer.clear();
        return ok;
    }

private:
    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // The system may take fewer bytes than offered, so the loop goes on with the
            // remainder.
            ssize_t put = ::write(m_fd, bytes.data(), bytes.size());
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(put));
        }
        return true;
    }
    int m_fd;
    std::string m_buffer;
};

void replace_all(std::string& line, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` cannot
    // loop forever.
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
}

// The substring test spares most lines a JSON parse. It is not enough by itself, since the
// fragment may sit in a nested object, so the root's own "uuid" is compared too.
bool is_the_message(std::string_view line, std::string_view uuid_fragment, std::string_view message_id) {
    if (!utf8::is_valid(line) || line.find(uuid_fragment) == std::string_view::npos) return false;
    claude_sessions_events_line::LineDoc doc(line);
    auto root = doc.root();
    if (!root || !root->is_object()) return false;
    return claude_sessions_events_line::string_member(*root, "uuid") == message_id;
}

std::expected<void, std::string> copy_lines(int from, int to, std::string_view old_id, std::string_view new_id,
                                            std::string_view message_id) {
    // Key and value are joined with no blank after the colon, so only that compact spelling is
    // found in a line. Quoting the id includes its closing quote, which keeps a longer id with the
    // same beginning from matching.
    const std::string old_fragment = "\"sessionId\":" + json_string::quoted(old_id, json_string::Form::json);
    const std::string new_fragment = "\"sessionId\":" + json_string::quoted(new_id, json_string::Form::json);
    const std::string uuid_fragment = "\"uuid\":" + json_string::quoted(message_id, json_string::Form::json);
    LineReader reader(from);
    Writer writer(to);
    std::string line;
    for (;;) {
        // One byte above the limit tells the cases apart: a result of at most line_max_bytes
        // without a line feed can only be the end of the file, while a full one without it is an
        // over-long line.
        auto read = reader.next(line_max_bytes + 1);
        if (!read) return std::unexpected(read.error());
        // Reached at the end of the file, also with an unfinished last line, which is therefore
        // never taken as the message.
        if (read->size() <= line_max_bytes && !read->ends_with('\n'))
            return std::unexpected(std::string("unknown_message"));
        if (!read->ends_with('\n')) {
            // An over-long line goes across unchanged, piece by piece, and never ends the copy.
            if (!writer.write(*read)) return std::unexpected(std::string("unwritable"));
            for (;;) {
                auto piece = reader.next(line_max_bytes + 1);
                if (!piece) return std::unexpected(piece.error());
                if (piece->empty()) return std::unexpected(std::string("unknown_message"));
                if (!writer.write(*piece)) return std::unexpected(std::string("unwritable"));
                if (piece->ends_with('\n')) break;
            }
            continue;
        }
        // The reader's view is read-only and the new id may differ in length, so the line is
        // edited in a copy.
        line.assign(*read);
        replace_all(line, old_fragment, new_fragment);
        if (!writer.write(line)) return std::unexpected(std::string("unwritable"));
        // Tested after the write, so the message's own line is the last one in the new file. The
        // final line feed is cut off before parsing.
        if (is_the_message(std::string_view(line).substr(0, line.size() - 1), uuid_fragment, message_id)) break;
    }
    if (!writer.flush()) return std::unexpected(std::string("unwritable"));
    return {};
}

claude_proto::AgentSessionForkAnswer failed(uint64_t ask_id, std::string word) {
    claude_proto::AgentSessionForkAnswer answer;
    answer.set_ask_id(ask_id);
    answer.set_error(std::move(word));
    return answer;
}

}  // namespace

std::expected<void, std::string> copy_to_message(const fs::path& old_path, const fs::path& new_path,
                                                 std::string_view old_id, std::string_view new_id,
                                                 std::string_view message_id) {
    auto old_file = files::open_regular(old_path, files::FinalLink::refuse);
    if (!old_file) return std::unexpected(std::string("unreadable"));
    // O_EXCL makes an existing path fail here, before the removal below could touch a file that
    // this call did not create.
    files::Fd new_file(::open(new_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!new_file) return std::unexpected(std::string("unwritable"));
    auto copied = copy_lines(old_file->get(), new_file.get(), old_id, new_id, message_id);
    new_file.reset();
    if (!copied) {
        std::error_code ignored;
        fs::remove(new_path, ignored);
    }
    return copied;
}

claude_proto::AgentSessionForkAnswer fork_session(const claude_proto::AgentSessionFork& ask) {
    const uint64_t ask_id = ask.ask_id();
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return failed(ask_id, "unknown_session");
    auto old = claude_sessions_list::find_transcript(roots->roots, ask.session_id());
    if (!old) return failed(ask_id, "unknown_session");
    const std::string_view at = ask.at_message();
    // Only the part before the first '#' names the record: "abc#2" gives "abc", and an id without
    // '#' is taken whole.
    const std::string_view message_id = at.substr(0, at.find('#'));
    if (message_id.empty()) return failed(ask_id, "unknown_message");
    if (!files::open_regular(old->path, files::FinalLink::refuse)) return failed(ask_id, "unreadable");
    // The dispatcher's session ids are made the same way: random version-4 ids.
    std::array<unsigned char, 16> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) return failed(ask_id, "unwritable");
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10: 0xFF becomes 0x4F
    // in byte 6 and 0xBF in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string new_id;
    constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) new_id += '-';
        new_id += hex[bytes[i] >> 4];
        new_id += hex[bytes[i] & 0x0F];
    }
    const fs::path new_path = old->path.parent_path() / claude_apps::transcript_file_name(new_id);
    if (auto copied = copy_to_message(old->path, new_path, old->session_id, new_id, message_id); !copied)
        return failed(ask_id, copied.error());
    claude_sessions_list::note_own_writes(roots->roots, {new_id});
    if (ask.side())
        claude_host_state::change_kept(
            [&](claude_host_state::Kept& kept) { claude_host_state::add_side(kept, new_id); });
    auto transcript = claude_sessions_list::find_transcript(roots->roots, new_id);
    if (!transcript) return failed(ask_id, "unknown_session");
    auto summary = claude_sessions_read_cache::session_summary(*transcript, roots->home);
    if (!summary) return failed(ask_id, "unknown_session");
    auto facts = claude_leveldb::desktop_session_rows(claude_apps::desktop_sessions_folder(fs::path(roots->home)));
    // Stays empty when the desktop rows hold no entry for the new id; the row is then built
    // without those facts.
    std::optional<claude_leveldb::DesktopSessionFacts> own;
    if (auto found = facts.find(new_id); found != facts.end()) own = found->second;
    claude_proto::AgentSessionForkAnswer answer;
    answer.set_ask_id(ask_id);
    *answer.mutable_row() = claude_sessions_list_rows::cli_session_rows(
        *transcript, *summary, own, roots->home, static_cast<int64_t>(clocks::now_ms()));
    return answer;
}

}  // namespace claude_sessions_fork
