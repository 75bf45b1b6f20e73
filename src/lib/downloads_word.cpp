#include "lib/downloads_word.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <system_error>

namespace downloads_word {

namespace {

// An extension longer than this is part of the name, not a type worth keeping through a cut.
constexpr size_t extension_max_bytes = 16;

// The position of the extension's dot, or npos when the name has none worth keeping.
size_t extension_dot(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > extension_max_bytes) {
        return std::string_view::npos;
    }
    return dot;
}

// `stem` + `tail`, the stem cut on a character boundary so that the whole fits `name_max_bytes`.
std::string fit(std::string_view stem, std::string_view tail) {
    size_t room = name_max_bytes > tail.size() ? name_max_bytes - tail.size() : 0;
    std::string out(utf8::cut(stem, room));
    out += tail;
    return out;
}

bool is_control(char32_t code) {
    return code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
    std::string clean;
    std::string text = utf8::lossy(suggested);
    for (size_t i = 0; i < text.size();) {
        utf8::Decoded decoded = utf8::decode_at(text, i);
        if (decoded.code == '/' || decoded.code == '\\') {
            clean += '_';
        } else if (!is_control(decoded.code)) {
            clean.append(text, i, decoded.length);
        }
        i += decoded.length;
    }
    std::string_view name = utf8::trim(clean);
    while (!name.empty() && name.front() == '.') name = utf8::trim(name.substr(1));
    if (name.empty()) return std::string(fallback_name);
    if (name.size() <= name_max_bytes) return std::string(name);
    size_t dot = extension_dot(name);
    if (dot == std::string_view::npos) return std::string(utf8::cut(name, name_max_bytes));
    return fit(name.substr(0, dot), name.substr(dot));
}

std::string numbered_name(std::string_view name, int n) {
    size_t dot = extension_dot(name);
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string tail = " (" + std::to_string(n) + ")";
    if (dot != std::string_view::npos) tail += name.substr(dot);
    return fit(stem, tail);
}

std::filesystem::path Downloads::choose_destination(std::uint64_t download, const std::filesystem::path& folder,
                                                    std::string_view suggested) {
    std::string name = safe_file_name(suggested);
    std::lock_guard lock(m_mutex);
    auto taken = [&](const std::filesystem::path& path) {
        std::error_code error;
        if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) {
            return true;
        }
        return std::ranges::any_of(m_pending, [&](const auto& entry) { return entry.second == path; });
    };
    std::filesystem::path path = folder / name;
    // A folder holds finitely many names, so some number is free.
    for (int n = 2; taken(path); ++n) path = folder / numbered_name(name, n);
    m_pending[download] = path;
    return path;
}

std::optional<nlohmann::json> Downloads::finish(std::uint64_t download, bool ok, std::string_view label,
                                                std::string_view lang) {
    std::lock_guard lock(m_mutex);
    auto pending = m_pending.find(download);
    if (pending == m_pending.end()) return std::nullopt;
    std::filesystem::path path = std::move(pending->second);
    m_pending.erase(pending);
    nlohmann::json detail = {
        {"id", nullptr}, {"name", utf8::lossy(path.filename().native())}, {"ok", ok}, {"lang", std::string(lang)}};
    if (ok) {
        std::string id = "dl-" + std::to_string(m_next++);
        m_finished.push_back({id, std::string(label), path});
        while (m_finished.size() > finished_kept) m_finished.pop_front();
        detail["id"] = id;
    }
    return detail;
}

std::optional<std::filesystem::path> Downloads::registered(std::string_view label, std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const FinishedDownload& entry : m_finished) {
        if (entry.id == id && entry.label == label) return entry.path;
    }
    return std::nullopt;
}

std::deque<FinishedDownload> Downloads::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

Downloads& downloads() {
    // Never destroyed: the shell's download signals may still arrive while the program ends.
    static auto* record = new Downloads();
    return *record;
}

}  // namespace downloads_word
