#pragma once
// An InputInjector double that records every event posted, and fails on request. Any thread.

#include "platform/input.hpp"

#include <mutex>
#include <vector>

namespace platform::input {

class RecordingInjector final : public InputInjector {
public:
    std::optional<std::string> post(const Event& event) override;
    double double_click_interval() override;

    std::vector<Event> events() const;
    void clear();
    void set_failure(std::optional<std::string> failure);  // every post fails with it while set
    void set_interval(double seconds);

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::optional<std::string> m_failure;
    double m_interval = 0.5;
};

}  // namespace platform::input
