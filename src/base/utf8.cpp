/*
 * Decodes, checks, cuts, trims and builds UTF-8 text. Checking, repairing and trimming all walk
 * the text through one strict decoder and step by the length it reports, which is at least 1 even
 * for bad bytes, so their loops always advance. Cutting looks only at continuation bits and does
 * not validate. Nothing here keeps state between calls.
 */
#include "base/utf8.hpp"

namespace utf8 {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// `index` must be below the text's size: the lead byte is read without a check.
Decoded decode_at(std::string_view text, size_t index) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[index + i]); };
    size_t available = text.size() - index;
    unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};
    size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;        // no overlong forms
        else if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or F5 and
        // above: one bad byte by itself.
        return {0, 1, false};
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= available) return {0, i, false};
        unsigned char next = byte(i);
        bool in_range = i == 1 ? (next >= low && next <= high) : is_continuation(next);
        // The offending byte is not counted, so the caller decodes it afresh: E2 82 41 gives a bad
        // sequence of length 2, then "A".
        if (!in_range) return {0, i, false};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length, true};
}

bool is_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_at(text, i);
        if (!d.ok) return false;
        i += d.length;
    }
    return true;
}

bool is_char_boundary(std::string_view text, size_t index) {
    if (index == 0) return true;
    if (index >= text.size()) return index == text.size();
    return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::string_view cut(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // `end` is the first byte dropped, so it must not be a continuation byte: "a" followed by E2
    // 82 AC, cut to 3 bytes, steps back to 1 and keeps "a".
    size_t end = max_bytes;
    while (end > 0 && !is_char_boundary(text, end)) --end;
    return text.substr(0, end);
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        Decoded d = decode_at(text, i);
        if (d.ok) out.append(text.substr(i, d.length));
        else out += "\xEF\xBF\xBD";
        i += d.length;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        Decoded d = decode_at(text, start);
        if (!d.ok || !is_white_space(d.code)) break;
        start += d.length;
    }
    size_t end = text.size();
    while (end > start) {
        size_t begin = end - 1;
        while (begin > start && !is_char_boundary(text, begin)) --begin;
        Decoded d = decode_at(text, begin);
        // The length test catches stray continuation bytes after a space: for 20 80 the step back
        // lands on the space, which decodes to 1 byte of the 2, so both stay.
        if (!d.ok || d.length != end - begin || !is_white_space(d.code)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

// The reverse of decode_at: the lead byte carries the length mark and top bits, each later byte
// six more.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The char argument picks the single-byte overload, so this does not call itself.
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // After a trailing separator `start` equals the size, which substr accepts: "a," gives "a"
        // and an empty part.
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

}  // namespace utf8
