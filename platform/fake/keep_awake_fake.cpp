/*
 * Hands out inhibitors that share a record with the list kept here, so a kill made through an
 * inhibitor shows in later calls of records.
 */
#include "platform/fake/keep_awake_fake.hpp"

namespace platform::keep_awake {

class FakeKeepAwake::Fake final : public Inhibitor {
public:
    Fake(std::mutex& mutex, std::shared_ptr<Record> record) : m_mutex(mutex), m_record(std::move(record)) {}
    void kill_and_wait() override {
        std::lock_guard lock(m_mutex);
        m_record->killed = true;
    }

private:
    // Borrowed from the FakeKeepAwake that made this object, which must outlive any call of
    // kill_and_wait.
    std::mutex& m_mutex;
    std::shared_ptr<Record> m_record;
};

std::expected<std::unique_ptr<Inhibitor>, std::string> FakeKeepAwake::start(uint32_t pid) {
    std::lock_guard lock(m_mutex);
    // A refused start leaves no record.
    if (fail) return std::unexpected(std::string("not started"));
    auto record = std::make_shared<Record>(Record{pid, false});
    m_records.push_back(record);
    return std::make_unique<Fake>(m_mutex, record);
}

std::vector<FakeKeepAwake::Record> FakeKeepAwake::records() const {
    std::lock_guard lock(m_mutex);
    std::vector<Record> out;
    for (const auto& record : m_records) out.push_back(*record);
    return out;
}

}  // namespace platform::keep_awake
