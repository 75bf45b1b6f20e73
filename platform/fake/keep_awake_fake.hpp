#pragma once
// A KeepAwake double that records what it was asked. Any thread.

#include "platform/keep_awake.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::keep_awake {

class FakeKeepAwake final : public KeepAwake {
public:
    struct Record {
        uint32_t pid = 0;
        bool killed = false;
    };
    bool fail = false;  // the next starts fail

    std::expected<std::unique_ptr<Inhibitor>, std::string> start(uint32_t pid) override;
    std::vector<Record> records() const;

private:
    class Fake;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Record>> m_records;
};

}  // namespace platform::keep_awake
