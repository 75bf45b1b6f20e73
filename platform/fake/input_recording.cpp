/*
 * Appends posted events to a list under a mutex, unless a failure text is set: then post returns
 * that text and the event is not recorded. Tests read a copy of the list, so other threads can go
 * on posting.
 */
#include "platform/fake/input_recording.hpp"

namespace platform::input {

std::optional<std::string> RecordingInjector::post(const Event& event) {
    std::lock_guard lock(m_mutex);
    if (m_failure) return m_failure;
    m_events.push_back(event);
    return std::nullopt;
}

double RecordingInjector::double_click_interval() {
    std::lock_guard lock(m_mutex);
    return m_interval;
}

std::vector<Event> RecordingInjector::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

void RecordingInjector::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

void RecordingInjector::set_failure(std::optional<std::string> failure) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(failure);
}

void RecordingInjector::set_interval(double seconds) {
    std::lock_guard lock(m_mutex);
    m_interval = seconds;
}

}  // namespace platform::input
