#include "claude/sessions/claude_sessions_events_line.hpp"

#include "base/json_string.hpp"
#include "platform/base64.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

namespace claude_sessions_events_line {
namespace {

using simdjson::SUCCESS;
namespace dom = simdjson::dom;

// Deeper documents fail to parse, which bounds every recursive walk over a kept value.
constexpr size_t max_depth = 128;
constexpr size_t initial_capacity = 64 * 1024;
// A parser grows to the largest line it has seen; past this it is given back after use.
constexpr size_t keep_capacity = 4 * 1024 * 1024;

constexpr std::string_view needle_texts[] = {
    "\"cwd\"",
    "\"customTitle\"",
    "\"aiTitle\"",
    "\"type\":\"summary\"",
    "\"type\":\"user\"",
    "\"type\":\"assistant\"",
    "\"type\":\"text\"",
    "\"type\":\"tool_use\"",
    "\"type\":\"thinking\"",
    "\"thinking\":\"\"",
    "\"tool_use_id\"",
    "\"queued_command\"",
    "\"human\"",
    "\"peer\"",
    "task-notification",
    "\"run_in_background\":true",
    "<task-notification>",
    "\"tool_result\"",
    "\"stop_hook_summary\"",
    "\"turn_duration\"",
    "[Request interrupted",
    "Title\"",
};
static_assert(std::size(needle_texts) == static_cast<size_t>(Needle::count_));

// Each thread keeps its idle parsers, so a line can be parsed while another line's document is still in
// use on the same thread (nested readers), and no line allocates a parser of its own.
thread_local std::vector<std::unique_ptr<dom::parser>> idle_parsers;

std::unique_ptr<dom::parser> fresh_parser() {
    auto parser = std::make_unique<dom::parser>();
    // On failure the parser grows on first use like any other.
    if (parser->allocate(initial_capacity, max_depth) != SUCCESS) return std::make_unique<dom::parser>();
    return parser;
}

std::unique_ptr<dom::parser> acquire_parser() {
    if (idle_parsers.empty()) return fresh_parser();
    std::unique_ptr<dom::parser> parser = std::move(idle_parsers.back());
    idle_parsers.pop_back();
    return parser;
}

void release_parser(std::unique_ptr<dom::parser> parser) {
    if (parser->capacity() > keep_capacity) parser = fresh_parser();
    idle_parsers.push_back(std::move(parser));
}

// --- strict field reading ---

thread_local std::vector<std::string_view> key_scratch;

// A key's length and first eight bytes in one word: two keys of a record rarely share it, so comparing
// words rules out nearly every pair without comparing the keys' bytes.
constexpr uint64_t key_word(std::string_view key) {
    uint64_t head = 0;
    const size_t n = std::min<size_t>(key.size(), 8);
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        std::memcpy(&head, key.data(), n);
        return head * 0x9E3779B97F4A7C15ull + key.size();
    }
    for (size_t i = 0; i < n; ++i) head |= static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (8 * i);
    return head * 0x9E3779B97F4A7C15ull + key.size();
}

// Objects with more keys than this are checked by sorting their keys.
constexpr size_t few_keys = 24;

bool has_duplicate_key_sorted(dom::object object) {
    std::vector<std::string_view>& keys = key_scratch;
    keys.clear();
    for (dom::key_value_pair field : object) keys.push_back(field.key);
    std::sort(keys.begin(), keys.end());
    bool repeated = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    // One huge object must not keep its key list alive for the rest of the thread.
    if (keys.capacity() > 65'536) std::vector<std::string_view>().swap(keys);
    return repeated;
}

// The keys of one object as they are met, for the repeated-key test of a strict reading.
class SeenKeys {
public:
    // False when the key was met before in the object.
    bool add(std::string_view key, uint64_t word) {
        for (size_t i = 0; i < m_count; ++i)
            if (m_words[i] == word && m_keys[i] == key) return false;
        m_words[m_count] = word;
        m_keys[m_count] = key;
        ++m_count;
        return true;
    }
    bool full() const { return m_count == few_keys; }

private:
    std::array<uint64_t, few_keys> m_words;
    std::array<std::string_view, few_keys> m_keys;
    size_t m_count = 0;
};

template <size_t N>
using Slots = std::array<std::optional<JsonView>, N>;

// The keys a view reads, with their words.
template <size_t N>
struct Keys {
    consteval Keys(const std::array<std::string_view, N>& names) : names(names) {
        for (size_t i = 0; i < N; ++i) words[i] = key_word(names[i]);
    }
    std::array<std::string_view, N> names;
    std::array<uint64_t, N> words{};
};
template <typename... Names>
consteval auto keys_of(Names... names) {
    return Keys<sizeof...(Names)>(std::array<std::string_view, sizeof...(Names)>{std::string_view(names)...});
}

// Fills the slots of the listed keys from an object (or positionally from an array). Strict reading fails
// on a repeated key; reading a kept value lets the last occurrence win.
template <size_t N>
bool read_fields(JsonView value, const Keys<N>& keys, Slots<N>& slots, bool strict) {
    dom::object object;
    if (value.get(object) == SUCCESS) {
        SeenKeys seen;
        bool checked = !strict;
        for (dom::key_value_pair field : object) {
            const uint64_t word = key_word(field.key);
            if (!checked) {
                if (seen.full()) {
                    if (has_duplicate_key_sorted(object)) return false;
                    checked = true;
                } else if (!seen.add(field.key, word)) {
                    return false;
                }
            }
            for (size_t i = 0; i < N; ++i) {
                if (keys.words[i] == word && field.key == keys.names[i]) {
                    slots[i] = field.value;
                    break;
                }
            }
        }
        return true;
    }
    dom::array array;
    if (value.get(array) == SUCCESS) {
        size_t i = 0;
        for (JsonView element : array) {
            if (i >= N) return false;
            slots[i++] = element;
        }
        return true;
    }
    return false;
}

bool is_null(const std::optional<JsonView>& slot) { return !slot || slot->is_null(); }

bool read_text(const std::optional<JsonView>& slot, Text& out) {
    if (is_null(slot)) return true;
    std::string_view text;
    if (slot->get(text) != SUCCESS) return false;
    out = text;
    return true;
}

bool read_bool(const std::optional<JsonView>& slot, std::optional<bool>& out) {
    if (is_null(slot)) return true;
    bool flag = false;
    if (slot->get(flag) != SUCCESS) return false;
    out = flag;
    return true;
}

// Absent is 0; null, negative and fractional numbers fail.
bool read_u64(const std::optional<JsonView>& slot, uint64_t& out) {
    if (!slot) return true;
    switch (slot->type()) {
        case dom::element_type::UINT64: out = slot->get_uint64().value_unsafe(); return true;
        case dom::element_type::INT64: {
            int64_t v = slot->get_int64().value_unsafe();
            if (v < 0) return false;
            out = static_cast<uint64_t>(v);
            return true;
        }
        default: return false;
    }
}

bool read_value(const std::optional<JsonView>& slot, std::optional<JsonView>& out) {
    if (!is_null(slot)) out = *slot;
    return true;
}

bool read_usage(JsonView value, Usage& usage, bool strict) {
    static constexpr auto keys = keys_of("input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens");
    Slots<3> s;
    return read_fields(value, keys, s, strict) && read_u64(s[0], usage.input_tokens) &&
           read_u64(s[1], usage.cache_read_input_tokens) && read_u64(s[2], usage.cache_creation_input_tokens);
}

bool read_source(JsonView value, Source& source, bool strict) {
    static constexpr auto keys = keys_of("media_type", "data");
    Slots<2> s;
    if (!read_fields(value, keys, s, strict) || !read_text(s[0], source.media_type)) return false;
    Text data;
    if (!read_text(s[1], data)) return false;
    if (data) source.data = image_info(*data);
    return true;
}

bool read_block(JsonView value, Block& block, bool strict) {
    static constexpr auto keys = keys_of("type", "text", "name", "id", "input", "tool_use_id", "content", "is_error",
                                         "thinking", "signature", "source");
    Slots<11> s;
    if (!read_fields(value, keys, s, strict)) return false;
    if (!read_text(s[0], block.type) || !read_text(s[1], block.text) || !read_text(s[2], block.name) ||
        !read_text(s[3], block.id) || !read_value(s[4], block.input) || !read_text(s[5], block.tool_use_id) ||
        !read_value(s[6], block.content) || !read_bool(s[7], block.is_error) || !read_text(s[8], block.thinking) ||
        !read_text(s[9], block.signature))
        return false;
    if (!is_null(s[10])) {
        Source source;
        if (!read_source(*s[10], source, strict)) return false;
        block.source = source;
    }
    return true;
}

bool read_content(const std::optional<JsonView>& slot, MessageContent& content, bool strict) {
    if (is_null(slot)) return true;
    std::string_view text;
    if (slot->get(text) == SUCCESS) {
        content.kind = MessageContent::Kind::text;
        content.text = text;
        return true;
    }
    dom::array array;
    if (slot->get(array) != SUCCESS) return false;
    content.kind = MessageContent::Kind::blocks;
    for (JsonView element : array) {
        Block& block = content.blocks.emplace_back();
        if (!read_block(element, block, strict)) return false;
    }
    return true;
}

bool read_message(JsonView value, Message& message) {
    static constexpr auto keys = keys_of("content", "model", "usage");
    Slots<3> s;
    if (!read_fields(value, keys, s, true) || !read_content(s[0], message.content, true) ||
        !read_text(s[1], message.model))
        return false;
    if (!is_null(s[2])) {
        Usage usage;
        if (!read_usage(*s[2], usage, true)) return false;
        message.usage = usage;
    }
    return true;
}

uint32_t be16(std::string_view b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
uint32_t le16(std::string_view b, size_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
uint32_t le24(std::string_view b, size_t at) {
    return le16(b, at) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// A pixel count that reads as negative when taken as a signed 32-bit number is no size at all.
uint32_t dimension(uint64_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    return static_cast<int32_t>(v) < 0 ? 0 : v;
}

std::pair<uint32_t, uint32_t> jpeg_size(std::string_view text) {
    uint64_t e = 2;
    for (int step = 0; step < 256; ++step) {
        std::string b = decode_base64_range(text, e, 9);
        if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0xFF) return {0, 0};
        unsigned char m = static_cast<unsigned char>(b[1]);
        if (m == 0x01) e += 2;
        else if (m == 0xFF) e += 1;
        else if (m >= 0xD0 && m <= 0xD7) e += 2;
        else if (m == 0xD9 || m == 0xDA) return {0, 0};
        else if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (b.size() < 9) return {0, 0};
            return {be16(b, 7), be16(b, 5)};
        } else {
            if (b.size() < 4) return {0, 0};
            e += be16(b, 2) + 2;
        }
    }
    return {0, 0};
}

// --- compact JSON ---

// Past `budget` bytes of output the writers stop early: what was written is always the beginning of the
// whole text, which is all a caller that cuts the text anyway needs.
void append_json(std::string& out, JsonView value, std::string_view skip, size_t budget) {
    switch (value.type()) {
        case dom::element_type::OBJECT: {
            // Ascending key order; of a repeated key the last occurrence (members of one key stay in
            // document order, as their places break the tie).
            struct Member {
                std::string_view key;
                size_t place;
                JsonView value;
            };
            std::vector<Member> members;
            dom::object object = value.get_object().value_unsafe();
            members.reserve(object.size());
            for (dom::key_value_pair field : object) {
                if (!skip.empty() && field.key == skip) continue;
                members.push_back({field.key, members.size(), field.value});
            }
            std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
                return a.key != b.key ? a.key < b.key : a.place < b.place;
            });
            out.push_back('{');
            bool first = true;
            for (size_t i = 0; i < members.size(); ++i) {
                if (out.size() > budget) return;
                if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
                if (!first) out.push_back(',');
                first = false;
                json_string::append(out, members[i].key, json_string::Form::json, budget);
                if (out.size() > budget) return;
                out.push_back(':');
                append_json(out, members[i].value, {}, budget);
            }
            if (out.size() > budget) return;
            out.push_back('}');
            break;
        }
        case dom::element_type::ARRAY: {
            out.push_back('[');
            bool first = true;
            dom::array array = value.get_array().value_unsafe();
            for (JsonView element : array) {
                if (out.size() > budget) return;
                if (!first) out.push_back(',');
                first = false;
                append_json(out, element, {}, budget);
            }
            if (out.size() > budget) return;
            out.push_back(']');
            break;
        }
        case dom::element_type::STRING:
            json_string::append(out, value.get_string().value_unsafe(), json_string::Form::json, budget);
            break;
        case dom::element_type::INT64:
            fmt::format_to(std::back_inserter(out), "{}", value.get_int64().value_unsafe());
            break;
        case dom::element_type::UINT64:
            fmt::format_to(std::back_inserter(out), "{}", value.get_uint64().value_unsafe());
            break;
        case dom::element_type::DOUBLE: {
            std::string number = fmt::format("{}", value.get_double().value_unsafe());
            // A JSON float keeps a mark of being one.
            if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
            out += number;
            break;
        }
        case dom::element_type::BOOL: out += value.get_bool().value_unsafe() ? "true" : "false"; break;
        case dom::element_type::NULL_VALUE: out += "null"; break;
    }
}

}  // namespace

namespace {

// How common a byte is in transcript lines, roughly: blanks, quotes and frequent letters high; JSON
// punctuation and rare letters low. The substring search anchors on a needle's two least common bytes.
int commonness(unsigned char c) {
    if (c == ' ' || c == '"' || c == '\\' || c == ':' || c == ',') return 100;
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == '_') return 30;
    if (c >= 'a' && c <= 'z') {
        static constexpr int letters[26] = {82, 15, 28, 43, 99, 22, 20, 61, 70, 2,  8, 40, 24,
                                            67, 75, 19, 1,  60, 63, 91, 28, 10, 24, 2, 20, 1};
        return letters[c - 'a'];
    }
    if (c >= '0' && c <= '9') return 30;
    if (c >= 'A' && c <= 'Z') return 12;
    if (c == ',' || c == '.' || c == '\n') return 40;
    return 5;
}

struct Anchors {
    size_t a = 0;
    size_t b = 1;
};

Anchors pick_anchors(std::string_view needle) {
    Anchors best;
    int best_score = 1 << 30;
    for (size_t i = 0; i < needle.size(); ++i) {
        for (size_t j = i + 1; j < needle.size(); ++j) {
            if (needle[i] == needle[j]) continue;
            int score =
                commonness(static_cast<unsigned char>(needle[i])) + commonness(static_cast<unsigned char>(needle[j]));
            if (score < best_score) {
                best_score = score;
                best = {i, j};
            }
        }
    }
    return best;
}

// Candidate positions sixteen (or thirty-two) at a time: test the two anchor bytes and compare the whole
// needle only where both match. Transcript lines run to megabytes and are tested for a dozen needles each,
// so this is most of the filter's cost. Returns where the vector loop stopped (no match before it).
#if defined(__x86_64__)
__attribute__((target("avx2"))) bool find_avx2(const char* s, size_t n, std::string_view needle, Anchors an,
                                               size_t& i) {
    const __m256i first = _mm256_set1_epi8(needle[an.a]);
    const __m256i second = _mm256_set1_epi8(needle[an.b]);
    const size_t k = needle.size();
    for (; i + k + 32 <= n; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + an.a));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + an.b));
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, first), _mm256_cmpeq_epi8(y, second))));
        while (mask != 0) {
            size_t p = i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(s + p, needle.data(), k) == 0) return true;
            mask &= mask - 1;
        }
    }
    return false;
}

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

#if defined(__SSE2__)
bool find_sse2(const char* s, size_t n, std::string_view needle, Anchors an, size_t& i) {
    const __m128i first = _mm_set1_epi8(needle[an.a]);
    const __m128i second = _mm_set1_epi8(needle[an.b]);
    const size_t k = needle.size();
    for (; i + k + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + an.a));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + an.b));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, second))));
        while (mask != 0) {
            size_t p = i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(s + p, needle.data(), k) == 0) return true;
            mask &= mask - 1;
        }
    }
    return false;
}
#endif

bool find_from(std::string_view text, std::string_view needle, Anchors anchors) {
    size_t k = needle.size();
    if (k == 0) return true;
    if (text.size() < k) return false;
    size_t i = 0;
    if (k >= 2) {
#if defined(__x86_64__)
        if (has_avx2 && find_avx2(text.data(), text.size(), needle, anchors, i)) return true;
#endif
#if defined(__SSE2__)
        if (find_sse2(text.data(), text.size(), needle, anchors, i)) return true;
#endif
    }
    return ::memmem(text.data() + i, text.size() - i, needle.data(), k) != nullptr;
}

// --- all needles in one pass ---
//
// Every needle but three begins with a quote; "Title\"" ends with one, both task-notification needles hold
// "k-", and "[Request interrupted" begins with "[R". One pass over the line stops at each quote, "k-" and
// "[R" and tests there only the needles that can stand at that place, so every occurrence of every needle
// is seen while the line is read once instead of once per needle.

constexpr uint32_t needle_bit(Needle needle) { return 1u << static_cast<uint32_t>(needle); }
constexpr std::string_view text_of(Needle needle) { return needle_texts[static_cast<size_t>(needle)]; }
constexpr std::string_view type_prefix = "\"type\":\"";

// The letters quote() dispatches on after a quote, as nibble tables for a vector lookup: a byte is one of
// them when the entry of its low nibble and that of its high nibble share a bit. Every letter is in 0x60-0x7F.
constexpr std::string_view letters_after_quote = "catqhprs";
struct NibbleTables {
    std::array<char, 32> low{};
    std::array<char, 32> high{};
};
constexpr NibbleTables quote_letters = [] {
    NibbleTables t;
    for (char c : letters_after_quote) {
        const int bit = c < 0x70 ? 1 : 2;
        for (int lane : {0, 16}) {
            t.low[lane + (c & 0x0F)] = static_cast<char>(t.low[lane + (c & 0x0F)] | bit);
            t.high[lane + 6] = 1;
            t.high[lane + 7] = 2;
        }
    }
    return t;
}();
static_assert([] {
    for (char c : letters_after_quote)
        if ((static_cast<unsigned char>(c) & 0xE0) != 0x60) return false;
    return true;
}());

class NeedleScan {
public:
    explicit NeedleScan(std::string_view text) : m_s(text.data()), m_n(text.size()) {}

    uint32_t run() {
        size_t i = 0;
#if defined(__x86_64__)
        if (has_avx2 && m_n > 0) {
            scalar(i, 1);  // the vector loop looks one byte back
            i = scan_avx2(*this, m_s, m_n, i);
        }
#endif
#if defined(__SSE2__)
        i = scan_sse2(*this, m_s, m_n, i);
#endif
        scalar(i, m_n);
        return m_found;
    }

    void scalar(size_t& i, size_t end) {
        for (; i < end; ++i) {
            const char c = m_s[i];
            const char next = i + 1 < m_n ? m_s[i + 1] : '\0';
            if (c == '"' || (c == 'k' && next == '-') || (c == '[' && next == 'R')) visit(i);
        }
    }

    // `p` holds a quote, or the first byte of "k-" or "[R".
    void visit(size_t p) {
        switch (m_s[p]) {
            case '"': quote(p); break;
            case 'k': k_dash(p); break;
            default: test(p, Needle::request_interrupted); break;
        }
    }

private:
    bool at(size_t start, std::string_view text) const {
        return start + text.size() <= m_n && std::memcmp(m_s + start, text.data(), text.size()) == 0;
    }
    void test(size_t start, Needle needle) {
        if (at(start, text_of(needle))) m_found |= needle_bit(needle);
    }

    void quote(size_t q) {
        if (q >= 5 && m_s[q - 1] == 'e') test(q - 5, Needle::title_suffix);
        if (q + 1 >= m_n) return;
        switch (m_s[q + 1]) {
            case 'c':
                test(q, Needle::cwd_key);
                test(q, Needle::custom_title_key);
                break;
            case 'a': test(q, Needle::ai_title_key); break;
            case 't':
                if (at(q, type_prefix)) {
                    type_value(q);
                    break;
                }
                test(q, Needle::empty_thinking);
                test(q, Needle::tool_use_id_key);
                test(q, Needle::tool_result_word);
                test(q, Needle::turn_duration);
                break;
            case 'q': test(q, Needle::queued_command); break;
            case 'h': test(q, Needle::human); break;
            case 'p': test(q, Needle::peer); break;
            case 'r': test(q, Needle::run_in_background); break;
            case 's': test(q, Needle::stop_hook_summary); break;
            default: break;
        }
    }

    // A "type" key with a text value starts at `q`.
    void type_value(size_t q) {
        if (q + type_prefix.size() >= m_n) return;
        switch (m_s[q + type_prefix.size()]) {
            case 's': test(q, Needle::type_summary); break;
            case 'u': test(q, Needle::type_user); break;
            case 'a': test(q, Needle::type_assistant); break;
            case 't':
                test(q, Needle::type_text);
                test(q, Needle::type_tool_use);
                test(q, Needle::type_thinking);
                break;
            default: break;
        }
    }

    // "k-" at `k`: the "k" of task-notification, perhaps inside its tag.
    void k_dash(size_t k) {
        if (k < 3 || !at(k - 3, text_of(Needle::task_notification_word))) return;
        m_found |= needle_bit(Needle::task_notification_word);
        if (k >= 4) test(k - 4, Needle::task_notification_tag);
    }

#if defined(__x86_64__)
    // The places in the 32 bytes at `s` that scan_avx2 visits, as a bit mask; s[-1] and s[32] are readable.
    __attribute__((target("avx2"), always_inline)) static inline unsigned hits_avx2(const char* s) {
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        const __m256i low_table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quote_letters.low.data()));
        const __m256i high_table = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(quote_letters.high.data()));
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s - 1));
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
        __m256i classes =
            _mm256_and_si256(_mm256_shuffle_epi8(low_table, _mm256_and_si256(y, nibble)),
                             _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(y, 4), nibble)));
        __m256i letter_next =
            _mm256_xor_si256(_mm256_cmpeq_epi8(classes, _mm256_setzero_si256()), _mm256_set1_epi8(-1));
        __m256i quotes = _mm256_and_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
                                          _mm256_or_si256(letter_next, _mm256_cmpeq_epi8(w, _mm256_set1_epi8('e'))));
        __m256i k_dash =
            _mm256_and_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('k')), _mm256_cmpeq_epi8(y, _mm256_set1_epi8('-')));
        __m256i open_r =
            _mm256_and_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('[')), _mm256_cmpeq_epi8(y, _mm256_set1_epi8('R')));
        return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(quotes, _mm256_or_si256(k_dash, open_r))));
    }

    // Every visited place holds a quote, the "k" before a "-", or a "[": a block without any of those, most
    // blocks of a long text or of base64, has no place to visit.
    __attribute__((target("avx2"), always_inline)) static inline bool may_hit_avx2(const char* s) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
        __m256i firsts = _mm256_or_si256(
            _mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')),
            _mm256_or_si256(_mm256_cmpeq_epi8(y, _mm256_set1_epi8('-')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('['))));
        return _mm256_testz_si256(firsts, firsts) == 0;
    }

    // Only the quotes that quote() acts on are visited: those followed by a letter it dispatches on or
    // preceded by the "e" of "Title\"". That leaves out every closing quote of a key or value (followed by
    // punctuation), about half of them. The letters are looked up by their two nibbles (two shuffles).
    // A visit may call out, and a call costs every vector register; so the blocks without a hit are passed
    // over by an inner loop that calls nothing and keeps its constants in registers.
    __attribute__((target("avx2"))) static size_t scan_avx2(NeedleScan& scan, const char* s, size_t n, size_t i) {
        while (i + 33 <= n) {
            unsigned mask = hits_avx2(s + i);
            while (mask == 0 && i + 65 <= n) {
                i += 32;
                if (may_hit_avx2(s + i)) mask = hits_avx2(s + i);
            }
            for (; mask != 0; mask &= mask - 1) scan.visit(i + static_cast<size_t>(__builtin_ctz(mask)));
            i += 32;
        }
        return i;
    }
#endif

#if defined(__SSE2__)
    static size_t scan_sse2(NeedleScan& scan, const char* s, size_t n, size_t i) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i k = _mm_set1_epi8('k');
        const __m128i dash = _mm_set1_epi8('-');
        const __m128i open = _mm_set1_epi8('[');
        const __m128i r = _mm_set1_epi8('R');
        for (; i + 17 <= n; i += 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
            __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(x, quote),
                                        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(x, k), _mm_cmpeq_epi8(y, dash)),
                                                     _mm_and_si128(_mm_cmpeq_epi8(x, open), _mm_cmpeq_epi8(y, r))));
            for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1)
                scan.visit(i + static_cast<size_t>(__builtin_ctz(mask)));
        }
        return i;
    }
#endif

    const char* m_s;
    size_t m_n;
    uint32_t m_found = 0;
};

}  // namespace

bool contains(std::string_view text, std::string_view needle) { return find_from(text, needle, pick_anchors(needle)); }

std::string_view needle_text(Needle needle) { return text_of(needle); }

// --- LineDoc ---

namespace {
std::optional<Head> head_of(JsonView root, bool keys_unique);
}  // namespace

LineDoc::~LineDoc() {
    if (m_parser != nullptr) release_parser(std::move(m_parser));
}

bool LineDoc::has(Needle needle) {
    if (!m_searched) find_needles();
    return (m_found & needle_bit(needle)) != 0;
}

void LineDoc::find_needles() {
    m_searched = true;
    m_found = NeedleScan(m_text).run();
}

std::optional<Raw> LineDoc::raw() {
    auto value = root();
    if (!value) return std::nullopt;
    std::optional<Raw> raw = read_raw(*value);
    m_raw_read = m_raw_read || raw.has_value();
    return raw;
}

std::optional<Head> LineDoc::head() {
    auto value = root();
    if (!value) return std::nullopt;
    return head_of(*value, m_raw_read);
}

std::optional<JsonView> LineDoc::root() {
    if (m_parsed == 0) {
        m_parser = acquire_parser();
        auto result = m_parser->parse(m_text.data(), m_text.size(), !m_padded);
        m_parsed = result.get(m_root) == SUCCESS ? 1 : -1;
    }
    if (m_parsed < 0) return std::nullopt;
    return m_root;
}

// --- kept values ---

std::optional<JsonView> member(JsonView value, std::string_view key) {
    dom::object object;
    if (value.get(object) != SUCCESS) return std::nullopt;
    std::optional<JsonView> found;
    for (dom::key_value_pair field : object)
        if (field.key == key) found = field.value;
    return found;
}

Text as_string(JsonView value) {
    std::string_view text;
    if (value.get(text) != SUCCESS) return std::nullopt;
    return text;
}

Text string_member(JsonView value, std::string_view key) {
    auto found = member(value, key);
    return found ? as_string(*found) : std::nullopt;
}

bool true_member(JsonView value, std::string_view key) {
    auto found = member(value, key);
    bool flag = false;
    return found && found->get(flag) == SUCCESS && flag;
}

// --- views ---

std::optional<Raw> read_raw(JsonView root) {
    static constexpr auto keys = keys_of(
        "type", "uuid", "timestamp", "cwd", "isMeta", "isSidechain", "isCompactSummary", "isVisibleInTranscriptOnly",
        "isApiErrorMessage", "promptSource", "origin", "message", "summary", "customTitle", "aiTitle", "attachment");
    Slots<16> s;
    Raw raw;
    if (!read_fields(root, keys, s, true)) return std::nullopt;
    if (!read_text(s[0], raw.type) || !read_text(s[1], raw.uuid) || !read_text(s[2], raw.timestamp) ||
        !read_text(s[3], raw.cwd) || !read_bool(s[4], raw.is_meta) || !read_bool(s[5], raw.is_sidechain) ||
        !read_bool(s[6], raw.is_compact_summary) || !read_bool(s[7], raw.is_visible_in_transcript_only) ||
        !read_bool(s[8], raw.is_api_error_message) || !read_text(s[9], raw.prompt_source) ||
        !read_value(s[10], raw.origin) || !read_text(s[12], raw.summary) || !read_text(s[13], raw.custom_title) ||
        !read_text(s[14], raw.ai_title) || !read_value(s[15], raw.attachment))
        return std::nullopt;
    if (!is_null(s[11])) {
        Message message;
        if (!read_message(*s[11], message)) return std::nullopt;
        raw.message = std::move(message);
    }
    return raw;
}

namespace {

// `keys_unique`: the record view was read from this root, so its object and its message's object are
// known to hold no key twice.
std::optional<Head> head_of(JsonView root, bool keys_unique) {
    static constexpr auto keys = keys_of("type", "subtype", "message");
    Slots<3> s;
    if (!read_fields(root, keys, s, !keys_unique)) return std::nullopt;
    Head head;
    // Absent is the empty text, but null is a wrong kind here.
    for (int i = 0; i < 2; ++i) {
        if (!s[i]) continue;
        std::string_view text;
        if (s[i]->get(text) != SUCCESS) return std::nullopt;
        (i == 0 ? head.type : head.subtype) = text;
    }
    if (!is_null(s[2])) {
        static constexpr auto stop_keys = keys_of("stop_reason");
        Slots<1> stop_slots;
        Stop stop;
        if (!read_fields(*s[2], stop_keys, stop_slots, !keys_unique) || !read_text(stop_slots[0], stop.stop_reason))
            return std::nullopt;
        head.message = stop;
    }
    return head;
}

}  // namespace

std::optional<Head> read_head(JsonView root) { return head_of(root, false); }

std::optional<MessageContent> content_from_value(JsonView value) {
    MessageContent content;
    if (!read_content(value, content, false)) return std::nullopt;
    return content;
}

std::vector<LineInput> line_input_views(JsonView root) {
    std::vector<LineInput> inputs;
    static constexpr auto line_keys = keys_of("message");
    static constexpr auto message_keys = keys_of("content");
    static constexpr auto block_keys = keys_of("id", "input");
    Slots<1> line;
    if (!read_fields(root, line_keys, line, true) || is_null(line[0])) return {};
    Slots<1> message;
    if (!read_fields(*line[0], message_keys, message, true)) return {};
    if (!message[0]) return {};
    dom::array blocks;
    if (message[0]->get(blocks) != SUCCESS) return {};
    for (JsonView element : blocks) {
        Slots<2> block;
        Text id;
        if (!read_fields(element, block_keys, block, true) || !read_text(block[0], id)) return {};
        Text input;
        if (!is_null(block[1])) {
            dom::object object;
            if (block[1]->get(object) != SUCCESS) return {};
            for (dom::key_value_pair field : object) {
                if (auto text = as_string(field.value)) {
                    input = text;
                    break;
                }
            }
        }
        if (id && input) inputs.push_back({*id, *input});
    }
    return inputs;
}

std::optional<std::string_view> input_of(const std::vector<LineInput>& inputs, std::string_view id) {
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it)
        if (it->id == id) return it->first_text;
    return std::nullopt;
}

std::map<std::string, std::string> line_inputs(JsonView root) {
    std::map<std::string, std::string> inputs;
    for (const LineInput& input : line_input_views(root)) inputs[std::string(input.id)] = std::string(input.first_text);
    return inputs;
}

std::map<std::string, std::string> parse_line(std::string_view line) {
    LineDoc doc(line);
    auto root = doc.root();
    return root ? line_inputs(*root) : std::map<std::string, std::string>{};
}

// --- base64 and images ---

std::string decode_base64_range(std::string_view text, uint64_t start, uint64_t count) {
    uint64_t want_end = start + count;
    if (want_end < start) want_end = UINT64_MAX - 3;  // overflow: as far as the text goes
    uint64_t end = std::min<uint64_t>(text.size(), 4 * ((want_end + 2) / 3));
    uint64_t first = 4 * (start / 3);
    if (first >= end) return {};
    auto decoded = base64::decode(text.substr(first, end - first), base64::Padding::optional);
    if (!decoded) return {};
    size_t skip = start % 3;
    if (decoded->size() <= skip) return {};
    return decoded->substr(skip, count);
}

ImageInfo image_info(std::string_view text) {
    ImageInfo info;
    size_t length = text.size();
    while (length > 0 && text[length - 1] == '=') --length;
    info.size = static_cast<uint64_t>(length) * 3 / 4;
    std::string head = decode_base64_range(text, 0, 32);
    size_t n = head.size();
    auto starts = [&](std::string_view prefix) { return std::string_view(head).starts_with(prefix); };
    uint64_t width = 0, height = 0;
    if (n >= 8 && starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) {
        if (n >= 20) width = be32(head, 16);
        if (n >= 24) height = be32(head, 20);
    } else if (n >= 8 && starts("GIF8")) {
        if (n >= 10) {
            width = le16(head, 6);
            height = le16(head, 8);
        }
    } else if (n >= 4 && n < 8 && starts("GIF8")) {
        // Too short to say.
    } else if (n >= 2) {
        if (starts("BM")) {
            if (n >= 22) width = le32(head, 18);
            if (n >= 26) {
                int32_t h = static_cast<int32_t>(le32(head, 22));
                height =
                    h < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(h)) : static_cast<uint64_t>(h);
            }
        } else if (n >= 12 && starts("RIFF")) {
            if (head.compare(8, 4, "WEBP") == 0 && n >= 16 && head.compare(12, 3, "VP8") == 0) {
                char variant = head[15];
                if (variant == ' ') {
                    if (n >= 28) width = le16(head, 26) & 0x3FFF;
                    if (n >= 30) height = le16(head, 28) & 0x3FFF;
                } else if (variant == 'L') {
                    uint32_t b = n >= 25 ? le32(head, 21) : 0;
                    width = (b & 0x3FFF) + 1;
                    height = ((b >> 14) & 0x3FFF) + 1;
                } else if (variant == 'X') {
                    if (n >= 27) {
                        width = le24(head, 24) + 1;
                        height = n >= 30 ? le24(head, 27) + 1 : 1;
                    } else {
                        width = height = 1;
                    }
                }
            }
        } else if (static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8) {
            auto [w, h] = jpeg_size(text);
            width = w;
            height = h;
        }
    }
    info.width = dimension(width);
    info.height = dimension(height);
    return info;
}

std::string compact_json(JsonView value, std::string_view skip_top_level_key, size_t max_bytes) {
    std::string out;
    append_json(out, value, skip_top_level_key, max_bytes);
    return out;
}

}  // namespace claude_sessions_events_line
