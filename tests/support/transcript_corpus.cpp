/*
 * Writes made-up session transcripts as JSON Lines, in sizes from one file to a whole corpus.
 * write_corpus picks a folder, an id and a size for each file, and a Generator fills it turn by
 * turn until the size is reached. All variety comes from one seeded random engine, so with the
 * same build the same arguments give the same bytes; adding or removing a single draw changes
 * everything after it. The JSON is put together as text, so each helper must hand on pieces that
 * are already escaped.
 */
#include "support/transcript_corpus.hpp"

#include "platform/base64.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace test_support {
namespace {

// The words outside ASCII take several bytes per character in UTF-8, so byte and character counts
// differ in the texts made from them.
constexpr std::string_view words[] = {
    "the",    "session", "build",  "fails",     "because",    "config",       "parser", "returns", "null",   "when",
    "file",   "is",      "empty",  "fix",       "tests",      "and",          "review", "diff",    "module", "thread",
    "buffer", "reader",  "offset", "caf\u00e9", "na\u00efve", "\u65e5\u672c", "check",  "path",    "home",   "line",
};

// Holds what runs through a transcript: the clock, the uuid of the line to link to next, and the
// background commands not yet reported as finished. cwd and the session id go into the JSON as
// they are, so they must need no escaping.
class Generator {
public:
    Generator(uint32_t seed, std::string session_id, std::string cwd)
        : m_random(seed), m_session(std::move(session_id)), m_cwd(std::move(cwd)) {}

    // Stops only after a whole turn, so the result is usually longer than asked; 0 bytes gives an
    // empty text. m_out points at the local string and is valid only during this call.
    std::string run(uint64_t bytes) {
        std::string out;
        out.reserve(bytes + 300'000);
        m_out = &out;
        // Starts at 2025-01-02T03:04:05Z plus up to about 11.6 days, in milliseconds.
        m_time_ms = 1'735'787'045'000ull + (m_random() % 1'000'000'000ull);
        while (out.size() < bytes) turn();
        return out;
    }

private:
    // n must not be 0. The answer is from 0 to n - 1.
    uint64_t pick(uint64_t n) { return m_random() % n; }
    bool chance(uint64_t percent) { return pick(100) < percent; }

    // Shaped like a version 4 UUID: the 4 and the a are fixed, and the other digits are cut from
    // two 64-bit draws.
    std::string uuid() {
        uint64_t a = m_random(), b = m_random();
        return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", uint32_t(a), uint16_t(a >> 32),
                           uint16_t(a >> 48) & 0xFFF, uint16_t(b) & 0xFFF, b >> 16);
    }

    std::string timestamp() {
        // Moves the clock by 200 to 30,199 ms, so each timestamp is later than the one before.
        m_time_ms += 200 + pick(30'000);
        int64_t seconds = int64_t(m_time_ms / 1000);
        int64_t days = seconds / 86400, rest = seconds % 86400;
        // Civil date from days since the epoch.
        int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
        // Years are counted here from 1 March, which puts the leap day last. For 2025-01-02, day
        // 20090, era is 5, doe 9073, yoe 24, doy 307 and mp 10.
        int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
        // Turns the March-based month back: mp 10 gives January, the day is 307 - 306 + 1 = 2, and
        // since January and February belong to the next calendar year, y is 24 + 2000 + 1 = 2025.
        int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rest / 3600, rest / 60 % 60,
                           rest % 60, m_time_ms % 1000);
    }

    // JSON-escaped prose: words, punctuation, escaped line feeds and quotes.
    std::string prose(size_t bytes) {
        std::string out;
        // Adds a whole word and separator each time, so the text can run a little past the size
        // but never ends inside an escape.
        while (out.size() < bytes) {
            out += words[pick(std::size(words))];
            uint64_t r = pick(40);
            if (r == 0) out += "\\n\\n";
            else if (r == 1) out += ". ";
            else if (r == 2) out += ", \\\"quoted\\\" ";
            else if (r == 3) out += "\\t";
            else out += ' ';
        }
        return out;
    }

    // Numbered lines with an arrow after the number, the arrow and the line ends as JSON escapes.
    // The result goes inside a JSON string without further escaping.
    std::string code_output(size_t bytes) {
        std::string out;
        int line = 1;
        while (out.size() < bytes) {
            out += fmt::format("{:>6}\\u2192    let {} = {}({}); // {}\\n", line++, words[pick(std::size(words))],
                               words[pick(std::size(words))], pick(1000), prose(20 + pick(40)));
        }
        return out;
    }

    // Members without the braces around them, for the caller to put first in its own object. An
    // empty parent becomes null, as on the first linked line.
    std::string common(const std::string& parent, const char* type) {
        return fmt::format(
            R"("parentUuid":{},"isSidechain":false,"userType":"external","cwd":"{}","sessionId":"{}","version":"1.0.81","gitBranch":"main","type":"{}")",
            parent.empty() ? "null" : "\"" + parent + "\"", m_cwd, m_session, type);
    }

    // text must hold no raw line feed, or one record would become two lines.
    void line(const std::string& text) {
        *m_out += text;
        *m_out += '\n';
    }

    std::string usage() {
        return fmt::format(
            R"({{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}})",
            pick(20), pick(5000), 10000 + pick(90000), pick(2000));
    }

    // content is one or more finished JSON blocks, and stop_reason is JSON too: "null", or a name
    // with its quotes.
    std::string assistant(const std::string& content, const char* stop_reason) {
        std::string id = uuid();
        std::string text = fmt::format(
            R"({{{},"message":{{"id":"msg_{}","type":"message","role":"assistant","model":"claude-opus-4-1-20250805","content":[{}],"stop_reason":{},"stop_sequence":null,"usage":{}}},"requestId":"req_{}","uuid":"{}","timestamp":"{}"}})",
            common(m_parent, "assistant"), pick(1'000'000'000), content, stop_reason, usage(), pick(1'000'000'000), id,
            timestamp());
        // Set only after the text is built, since common() above still needs the previous line's
        // uuid.
        m_parent = id;
        return text;
    }

    // content is a whole JSON value, a quoted string or an array. extra goes in behind the
    // timestamp and so must begin with a comma.
    std::string user(const std::string& content, const std::string& extra = {}) {
        std::string id = uuid();
        std::string text =
            fmt::format(R"({{{},"message":{{"role":"user","content":{}}},"uuid":"{}","timestamp":"{}"{}}})",
                        common(m_parent, "user"), content, id, timestamp(), extra);
        m_parent = id;
        return text;
    }

    std::string image_block() {
        // A real PNG head followed by noise, as big as a screenshot's base64 tends to be.
        std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
        uint32_t w = 640 + uint32_t(pick(1280)), h = 480 + uint32_t(pick(720));
        // Width and height follow the head as big-endian 32-bit numbers: 640 becomes 00 00 02 80.
        for (uint32_t v : {w, h})
            for (int s = 24; s >= 0; s -= 8) png.push_back(char((v >> s) & 0xFF));
        // From 20,000 to 99,999 bytes, which base64 makes a third longer.
        size_t size = 20'000 + pick(80'000);
        while (png.size() < size) png.push_back(char(m_random()));
        return fmt::format(R"({{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"{}"}}}})",
                           base64::encode(png));
    }

    // Writes a call as two lines, the assistant's tool_use and the user's tool_result, joined by
    // the same id. Of ten kinds three are text reads, three shell commands, and one each a search,
    // a message, an edit and an image read.
    void tool_call() {
        std::string id = fmt::format("toolu_01{:016x}", m_random());
        uint64_t kind = pick(10);
        std::string input, name, result;
        bool background = false;
        if (kind < 3) {
            name = "Read";
            input = fmt::format(R"({{"file_path":"{}/src/{}.cpp"}})", m_cwd, words[pick(std::size(words))]);
            // One read in twenty is very large, 150,000 bytes or more, so that a reader also meets
            // long lines.
            result = fmt::format(R"("{}")", code_output(chance(5) ? 150'000 + pick(100'000) : 500 + pick(12'000)));
        } else if (kind < 6) {
            name = "Bash";
            background = chance(15);
            input = fmt::format(R"({{"command":"cd {} && cargo test -- {}","description":"Run the {} tests"{}}})",
                                m_cwd, words[pick(std::size(words))], words[pick(std::size(words))],
                                background ? R"(,"run_in_background":true)" : "");
            result = background
                         ? R"("Command running in background with ID: bash_)" + std::to_string(pick(100)) + R"(")"
                         : fmt::format(R"("{}")", code_output(200 + pick(6000)));
        } else if (kind < 7) {
            name = "Grep";
            input = fmt::format(R"({{"pattern":"fn {}","path":"{}","output_mode":"content"}})",
                                words[pick(std::size(words))], m_cwd);
            result = fmt::format(R"([{{"type":"text","text":"{}"}}])", code_output(300 + pick(3000)));
        } else if (kind < 8) {
            name = "mcp__murmurly__send_message";
            input = fmt::format(R"({{"text":"{}","channel":"general"}})", prose(60));
            result = R"([{"type":"text","text":"sent"}])";
        } else if (kind < 9) {
            name = "Edit";
            input = fmt::format(R"({{"file_path":"{}/src/lib.rs","old_string":"{}","new_string":"{}"}})", m_cwd,
                                prose(200), prose(240));
            result = R"("The file has been updated.")";
        } else {
            name = "Read";
            input = fmt::format(R"({{"file_path":"{}/shot.png"}})", m_cwd);
            result = "[" + image_block() + "]";
        }
        line(assistant(fmt::format(R"({{"type":"tool_use","id":"{}","name":"{}","input":{}}})", id, name, input),
                       R"("tool_use")"));
        line(user(fmt::format(R"([{{"tool_use_id":"{}","type":"tool_result","content":{}{}}}])", id, result,
                              chance(3) ? R"(,"is_error":true)" : ""),
                  R"(,"toolUseResult":{"stdout":"","stderr":"","interrupted":false})"));
        // Noted only once the result is written, so a notification always comes after its call.
        if (background) m_background.push_back(id);
    }

    // Needs a waiting background command, since it takes the last one off the list. The tool-use
    // id is what ties it to the call; the bash number is drawn anew.
    void notification() {
        std::string id = m_background.back();
        m_background.pop_back();
        std::string prompt = fmt::format(
            "<task-notification>\\n<task-id>bash_{}</task-id>\\n<tool-use-id>{}</tool-use-id>\\n<status>completed</"
            "status>\\n<summary>Background command finished</summary>\\n</task-notification>",
            pick(100), id);
        std::string uid = uuid();
        line(fmt::format(
            R"({{{},"attachment":{{"type":"queued_command","prompt":"{}","commandMode":"task-notification","origin":{{"kind":"task-notification"}}}},"uuid":"{}","timestamp":"{}"}})",
            common(m_parent, "attachment"), prompt, uid, timestamp()));
        m_parent = uid;
    }

    // One exchange: now and then title or summary lines, then a user message, perhaps thinking, up
    // to five tool calls, the closing answer and a duration line. The title and summary lines
    // leave m_parent alone, so the chain of parents passes them by.
    void turn() {
        if (chance(3)) {
            line(fmt::format(R"({{"type":"custom-title","customTitle":"{}","sessionId":"{}"}})", prose(30), m_session));
        }
        if (chance(3))
            line(fmt::format(R"({{"type":"ai-title","aiTitle":"{}","sessionId":"{}"}})", prose(40), m_session));
        if (chance(2)) line(fmt::format(R"({{"type":"summary","summary":"{}","leafUuid":"{}"}})", prose(50), uuid()));
        if (chance(5)) {
            line(user(fmt::format(R"([{{"type":"text","text":"{}"}},{}])", prose(40), image_block())));
        } else if (chance(5)) {
            line(user(
                R"("<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args>opus</command-args>")"));
        } else {
            line(user(fmt::format(R"("{}")", prose(40 + pick(chance(3) ? 20'000 : 600)))));
        }
        if (chance(40)) {
            line(assistant(fmt::format(R"({{"type":"thinking","thinking":"{}","signature":"{}"}})",
                                       prose(300 + pick(2000)), base64::encode(std::string(200, char(m_random())))),
                           "null"));
        }
        uint64_t calls = pick(6);
        for (uint64_t i = 0; i < calls; ++i) {
            tool_call();
            // The list outlives the turn, so a command may be reported finished several turns
            // later, or not at all.
            if (!m_background.empty() && chance(30)) notification();
        }
        line(assistant(fmt::format(R"({{"type":"text","text":"{}"}})", prose(100 + pick(1500))), R"("end_turn")"));
        // Its uuid is not kept in m_parent: the next user line links to the closing answer
        // instead.
        line(fmt::format(
            R"({{{},"subtype":"turn_duration","durationMs":{},"isMeta":false,"uuid":"{}","timestamp":"{}"}})",
            common(m_parent, "system"), pick(100'000), uuid(), timestamp()));
    }

    std::mt19937_64 m_random;
    std::string m_session;
    std::string m_cwd;
    std::string m_parent;
    std::string* m_out = nullptr;
    uint64_t m_time_ms = 0;
    std::vector<std::string> m_background;
};

}  // namespace

// Depends on the seed alone, so the id of a corpus file can be worked out again from the corpus
// seed and the file's number.
std::string corpus_session_id(uint64_t seed) {
    std::mt19937_64 random(seed);
    uint64_t a = random(), b = random();
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", uint32_t(a), uint16_t(a >> 32),
                       uint16_t(a >> 48) & 0xFFF, uint16_t(b) & 0xFFF, b >> 16);
}

std::string make_transcript(uint64_t bytes, uint32_t seed, const std::string& session_id, const std::string& cwd) {
    return Generator(seed, session_id, cwd).run(bytes);
}

// total_bytes of 0 writes no file. session_bytes must be above 0, or the transcripts would stay
// empty and the loop would not end.
std::vector<CorpusFile> write_corpus(const std::filesystem::path& projects_root, const CorpusOptions& options) {
    std::vector<CorpusFile> files;
    uint64_t written = 0;
    for (uint32_t n = 0; written < options.total_bytes; ++n) {
        // Files take turns over seven folders, so numbers 0 and 7 share one. The folder name is
        // the cwd used below with dashes for slashes.
        std::string project = fmt::format("-home-dev-project{}", n % 7);
        std::filesystem::create_directories(projects_root / project);
        std::string id = corpus_session_id(options.seed * 1000003ull + n);
        // Counts what was really written: with a total of 1,000,000, sessions of 400,000 and two
        // files of 450,000 and 410,000 bytes, the third asks for 140,000.
        uint64_t want = std::min(options.session_bytes, options.total_bytes - written);
        std::string text = make_transcript(want, options.seed + n, id, fmt::format("/home/dev/project{}", n % 7));
        std::filesystem::path path = projects_root / project / (id + ".jsonl");
        std::ofstream out(path, std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) throw std::runtime_error("corpus: cannot write " + path.string());
        files.push_back({id, path, text.size()});
        written += text.size();
    }
    return files;
}

}  // namespace test_support
