#pragma once
// The uuids of the records a transcript's fold has taken. A cached summary keeps one for every record of its
// session for as long as the program runs, so a uuid in its usual form (lowercase, 8-4-4-4-12 hex digits) is
// kept as its sixteen bytes rather than as a string with a heap block of its own; any other text is kept as
// it is. Either way two ids are the same exactly when their texts are. One owner at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace claude_sessions_record_ids {

class RecordIds {
public:
    // True when `id` was not there yet.
    bool insert(std::string_view id);
    bool contains(std::string_view id) const;
    size_t size() const { return m_uuids.size() + m_others.size(); }
    bool operator==(const RecordIds&) const = default;

private:
    struct Uuid {
        uint64_t high = 0;
        uint64_t low = 0;
        bool operator==(const Uuid&) const = default;
    };
    struct UuidHash {
        size_t operator()(const Uuid& uuid) const noexcept;
    };
    std::unordered_set<Uuid, UuidHash> m_uuids;
    std::unordered_set<std::string> m_others;
};

}  // namespace claude_sessions_record_ids
