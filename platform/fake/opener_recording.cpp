/*
 * Funnels open and reveal into one method that notes the call, with a flag telling the two apart,
 * and then gives the failure set by the test, or success. The duration is ignored.
 */
#include "platform/fake/opener_recording.hpp"

namespace platform::opener {

std::expected<void, std::string> RecordingOpener::open(const std::filesystem::path& path, std::chrono::milliseconds) {
    return record({false, path});
}

std::expected<void, std::string> RecordingOpener::reveal(const std::filesystem::path& path, std::chrono::milliseconds) {
    return record({true, path});
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void RecordingOpener::fail_with(std::optional<std::string> failure) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(failure);
}

std::expected<void, std::string> RecordingOpener::record(Call call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    // The call is already noted, so a failed one appears in calls too.
    if (m_failure) return std::unexpected(*m_failure);
    return {};
}

}  // namespace platform::opener
