#include "claude/cli/claude_stream_fail.hpp"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <immintrin.h>
#include <locale.h>
#include <vector>

#include "config_values.hpp"
#include "base/utf8.hpp"

namespace claude_stream_fail {
namespace {

// A chat workspace's user tokens, the messenger's own device tokens (the prefix claude_pair issues and checks), the
// vendor's API keys, and the HTTP bearer scheme as it is usually written in commands and logs.
constexpr std::string_view builtin_prefixes[] = {"xoxp-", "mmd-", "sk-ant-", "Bearer ", "bearer "};

constexpr std::string_view bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

std::vector<std::string> make_prefixes() {
    std::vector<std::string> prefixes(std::begin(builtin_prefixes), std::end(builtin_prefixes));
    std::string_view extra = config_values::token_prefixes;
    while (!extra.empty()) {
        size_t end = extra.find(';');
        std::string_view one = extra.substr(0, end);
        if (!one.empty()) prefixes.emplace_back(one);
        extra = end == std::string_view::npos ? std::string_view() : extra.substr(end + 1);
    }
    return prefixes;
}

bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Unicode letters and digits; the classification tables of glibc's C.UTF-8 cover non-ASCII characters.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (unicode == static_cast<locale_t>(nullptr)) return false;
    return iswalnum_l(static_cast<wint_t>(c), unicode) != 0;
}

// The character that ends at `end` in the text.
char32_t char_before(std::string_view text, size_t end) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && !utf8::is_char_boundary(text, start)) --start;
    utf8::Decoded d = utf8::decode_at(text, start);
    return d.ok && start + d.length == end ? d.code : 0;
}

}  // namespace

std::span<const std::string> token_prefixes() {
    // Never destroyed: turn threads mask their output until the process ends.
    static const auto* prefixes = new std::vector<std::string>(make_prefixes());
    return *prefixes;
}

namespace {

// Bytes from the most to the least frequent in prose and code; any other byte counts as rarer still.
constexpr std::string_view common_bytes = " etaoinsrhldcu.mpf/_fgwy-=bv,k\"0123456789xjqz";

size_t rarity(char c) {
    size_t at = common_bytes.find(c);
    return at == std::string_view::npos ? common_bytes.size() : at;
}

// A prefix with the place of its rarest byte: the search runs memchr over that byte, which stops far less
// often than a search for the prefix's first letter, a common one for most prefixes.
struct Anchored {
    std::string_view text;
    size_t anchor = 0;
};

std::vector<Anchored> anchor_prefixes(std::span<const std::string> prefixes) {
    std::vector<Anchored> anchored;
    for (const std::string& prefix : prefixes) {
        Anchored one{prefix, 0};
        for (size_t i = 1; i < prefix.size(); ++i)
            if (rarity(prefix[i]) > rarity(prefix[one.anchor])) one.anchor = i;
        anchored.push_back(one);
    }
    return anchored;
}

size_t find_from(std::string_view text, const Anchored& what, size_t from) {
    const size_t n = what.text.size();
    if (n == 0) return from <= text.size() ? from : std::string_view::npos;
    while (from + n <= text.size()) {
        const char* base = text.data() + from + what.anchor;
        const void* hit = std::memchr(base, what.text[what.anchor], text.size() - n + 1 - from);
        if (hit == nullptr) return std::string_view::npos;
        size_t start = static_cast<size_t>(static_cast<const char*>(hit) - text.data()) - what.anchor;
        if (text.compare(start, n, what.text) == 0) return start;
        from = start + 1;
    }
    return std::string_view::npos;
}

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

const bool has_avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
}();

const MaskSearch widest_search = has_avx512 ? MaskSearch::Avx512 : has_avx2 ? MaskSearch::Avx2 : MaskSearch::Plain;

// The earliest place at or after `from` where some prefix starts, with the smallest prefix that starts there.
struct Hit {
    size_t at = std::string_view::npos;
    size_t which = 0;
};

// The prefix that starts at `at`, the smallest of them when several do; npos when none.
size_t prefix_at(std::string_view text, std::span<const std::string> prefixes, size_t at) {
    size_t which = std::string_view::npos;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        const std::string& p = prefixes[i];
        if (p.size() > text.size() - at || text[at] != p.front() ||
            std::memcmp(text.data() + at, p.data(), p.size()) != 0)
            continue;
        if (which == std::string_view::npos || p < prefixes[which]) which = i;
    }
    return which;
}

// One pass over the text for all prefixes at once: each block of places is filtered by every prefix's first
// two bytes and last byte together, which a text rarely matches, and only the places that pass are
// compared. `Filter` gives the candidates of the block at a place as bits; it reads its width and
// `longest` - 1 bytes more. The last blocks are filtered in a zero-padded copy, so that short texts, the
// most common ones, are filtered like long ones instead of compared place by place.
template <size_t Width, typename Filter>
Hit first_hit_blocks(std::string_view text, std::span<const std::string> prefixes, size_t longest, size_t from,
                     Filter filter) {
    const char* s = text.data();
    const size_t n = text.size();
    const size_t reach = Width + std::max<size_t>(longest, 2) - 1;
    auto check = [&](size_t i, uint64_t candidates) -> Hit {
        for (; candidates != 0; candidates &= candidates - 1) {
            size_t at = i + static_cast<size_t>(__builtin_ctzll(candidates));
            if (at >= n) break;
            if (size_t which = prefix_at(text, prefixes, at); which != std::string_view::npos) return {at, which};
        }
        return {};
    };
    size_t i = from;
    for (; i + reach <= n; i += Width)
        if (Hit hit = check(i, filter(s + i)); hit.at != std::string_view::npos) return hit;
    constexpr size_t padded_bytes = 256;
    if (reach > padded_bytes) {
        for (; i < n; ++i)
            if (size_t which = prefix_at(text, prefixes, i); which != std::string_view::npos) return {i, which};
        return {};
    }
    alignas(64) char padded[padded_bytes];
    for (; i < n; i += Width) {
        std::memset(padded, 0, reach);
        std::memcpy(padded, s + i, n - i < reach ? n - i : reach);
        if (Hit hit = check(i, filter(padded)); hit.at != std::string_view::npos) return hit;
    }
    return {};
}

__attribute__((target("avx2"))) Hit first_hit_avx2(std::string_view text, std::span<const std::string> prefixes,
                                                   size_t longest, size_t from) {
    auto filter = [prefixes](const char* s) __attribute__((target("avx2")))->uint64_t {
        uint32_t candidates = 0;
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
        for (const std::string& p : prefixes) {
            const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p.size() - 1));
            const char second = p.size() > 1 ? p[1] : p[0];
            const __m256i second_ok =
                p.size() > 1 ? _mm256_cmpeq_epi8(next, _mm256_set1_epi8(second)) : _mm256_set1_epi8(-1);
            const __m256i all =
                _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(p.front())), second_ok),
                                 _mm256_cmpeq_epi8(last, _mm256_set1_epi8(p.back())));
            candidates |= static_cast<uint32_t>(_mm256_movemask_epi8(all));
        }
        return candidates;
    };
    return first_hit_blocks<32>(text, prefixes, longest, from, filter);
}

// The same on 64 places at a time, the comparisons giving masks directly.
__attribute__((target("avx512f,avx512bw"))) Hit first_hit_avx512(std::string_view text,
                                                                 std::span<const std::string> prefixes, size_t longest,
                                                                 size_t from) {
    auto filter = [prefixes](const char* s) __attribute__((target("avx512f,avx512bw")))->uint64_t {
        uint64_t candidates = 0;
        const __m512i block = _mm512_loadu_si512(s);
        const __m512i next = _mm512_loadu_si512(s + 1);
        for (const std::string& p : prefixes) {
            const __m512i last = _mm512_loadu_si512(s + p.size() - 1);
            __mmask64 all = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(p.front()));
            if (p.size() > 1) all = _mm512_mask_cmpeq_epi8_mask(all, next, _mm512_set1_epi8(p[1]));
            candidates |= _mm512_mask_cmpeq_epi8_mask(all, last, _mm512_set1_epi8(p.back()));
        }
        return candidates;
    };
    return first_hit_blocks<64>(text, prefixes, longest, from, filter);
}

// The same for machines without AVX2, one memchr pass per prefix.
bool mask_into_scalar(std::string_view text, std::string& out);

// Appends the masked text to `out`; appends nothing and gives false when no prefix occurs in the text.
bool mask_into(std::string_view text, std::string& out, MaskSearch search) {
    std::span<const std::string> prefixes = token_prefixes();
    static const size_t longest = [prefixes] {
        size_t most = 0;
        for (const std::string& p : prefixes) most = std::max(most, p.size());
        return most;
    }();
    static const bool usable = [prefixes] {
        for (const std::string& p : prefixes)
            if (p.empty()) return false;
        return true;
    }();
    if (search == MaskSearch::Plain || !usable) return mask_into_scalar(text, out);

    auto first_hit = search == MaskSearch::Avx512 ? first_hit_avx512 : first_hit_avx2;
    Hit hit = first_hit(text, prefixes, longest, 0);
    if (hit.at == std::string_view::npos) return false;
    out.reserve(out.size() + text.size() + 16);
    size_t pos = 0;
    while (hit.at != std::string_view::npos) {
        size_t after = hit.at + prefixes[hit.which].size();
        out.append(text.substr(pos, after - pos));
        pos = after;
        if (hit.at == 0 || !is_alphanumeric(char_before(text, hit.at))) {
            size_t end = pos;
            while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
            if (end > pos) out.append(bullets);
            pos = end;
        }
        hit = first_hit(text, prefixes, longest, pos);
    }
    out.append(text.substr(pos));
    return true;
}

bool mask_into_scalar(std::string_view text, std::string& out) {
    std::span<const std::string> prefixes = token_prefixes();
    // Never destroyed, like the prefixes it points into.
    static const auto* anchored = new std::vector<Anchored>(anchor_prefixes(prefixes));
    // The next occurrence of each prefix at or after the current position; refreshed only when passed, so
    // the text is scanned about once per prefix.
    thread_local std::vector<size_t> next;
    next.resize(prefixes.size());
    bool any = false;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        next[i] = find_from(text, (*anchored)[i], 0);
        any = any || next[i] != std::string_view::npos;
    }
    if (!any) return false;

    out.reserve(out.size() + text.size() + 16);
    size_t pos = 0;
    while (true) {
        size_t best = std::string_view::npos;
        size_t which = 0;
        for (size_t i = 0; i < prefixes.size(); ++i) {
            if (next[i] != std::string_view::npos && next[i] < pos) next[i] = find_from(text, (*anchored)[i], pos);
            if (next[i] == std::string_view::npos) continue;
            if (best == std::string_view::npos || next[i] < best ||
                (next[i] == best && prefixes[i] < prefixes[which])) {
                best = next[i];
                which = i;
            }
        }
        if (best == std::string_view::npos) break;
        size_t after = best + prefixes[which].size();
        out.append(text.substr(pos, after - pos));
        pos = after;
        if (best > 0 && is_alphanumeric(char_before(text, best))) continue;
        size_t end = pos;
        while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
        if (end > pos) out.append(bullets);
        pos = end;
    }
    out.append(text.substr(pos));
    return true;
}

}  // namespace

std::string mask_tokens(std::string_view text) {
    std::string out;
    if (!mask_into(text, out, widest_search)) return std::string(text);
    return out;
}

void mask_tokens_in_place(std::string& text) {
    thread_local std::string masked;
    masked.clear();
    if (mask_into(text, masked, widest_search)) text.assign(masked);
    // A rare huge text does not keep its buffer for the thread's life.
    if (masked.capacity() > 1'048'576) std::string().swap(masked);
}

bool processor_has(MaskSearch search) {
    switch (search) {
        case MaskSearch::Avx512: return has_avx512;
        case MaskSearch::Avx2: return has_avx2;
        case MaskSearch::Plain: return true;
    }
    return false;
}

std::string mask_tokens_by(MaskSearch search, std::string_view text) {
    std::string out;
    if (!mask_into(text, out, search)) return std::string(text);
    return out;
}

}  // namespace claude_stream_fail
