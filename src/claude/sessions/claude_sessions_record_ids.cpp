#include "claude/sessions/claude_sessions_record_ids.hpp"

#include <optional>

namespace claude_sessions_record_ids {
namespace {

// The value of a lowercase hex digit; none for anything else, so that only one text maps to each value.
std::optional<uint64_t> lower_hex(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint64_t>(c - 'a' + 10);
    return std::nullopt;
}

template <typename Uuid>
std::optional<Uuid> packed(std::string_view id) {
    if (id.size() != 36) return std::nullopt;
    Uuid uuid;
    int digits = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (id[i] != '-') return std::nullopt;
            continue;
        }
        auto value = lower_hex(id[i]);
        if (!value) return std::nullopt;
        uint64_t& half = digits < 16 ? uuid.high : uuid.low;
        half = (half << 4) | *value;
        ++digits;
    }
    return uuid;
}

}  // namespace

size_t RecordIds::UuidHash::operator()(const Uuid& uuid) const noexcept {
    // Random uuids spread well already; made ones often differ only in their last digits.
    return static_cast<size_t>(uuid.high ^ (uuid.low * 0x9E3779B97F4A7C15ull));
}

bool RecordIds::insert(std::string_view id) {
    if (auto uuid = packed<Uuid>(id)) return m_uuids.insert(*uuid).second;
    return m_others.emplace(id).second;
}

bool RecordIds::contains(std::string_view id) const {
    if (auto uuid = packed<Uuid>(id)) return m_uuids.contains(*uuid);
    return m_others.contains(std::string(id));
}

}  // namespace claude_sessions_record_ids
