/*
 * Keeps one current panel with its stop callback, a history of shows and a count of closes under
 * one mutex. The callbacks run with that mutex released, so they may call back into this object,
 * and the state is looked at again after them.
 */
#include "platform/fake/control_panel_fake.hpp"

namespace platform::control_panel {

void RecordingPanels::show(Show show, std::function<bool()> still_granted, std::function<void()> stop) {
    if (!still_granted()) return;
    std::lock_guard lock(m_mutex);
    // Replacing an open panel counts as a close.
    if (m_shown) ++m_closes;
    m_shown = show;
    m_stop = std::move(stop);
    m_shows.push_back(std::move(show));
}

void RecordingPanels::sync(std::function<bool()> keep) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_shown) return;
    }
    if (keep()) return;
    std::lock_guard lock(m_mutex);
    if (!m_shown) return;
    m_shown.reset();
    m_stop = {};
    ++m_closes;
}

std::optional<Show> RecordingPanels::shown() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

std::vector<Show> RecordingPanels::shows() const {
    std::lock_guard lock(m_mutex);
    return m_shows;
}

size_t RecordingPanels::closes() const {
    std::lock_guard lock(m_mutex);
    return m_closes;
}

bool RecordingPanels::press_stop() {
    std::function<void()> stop;
    {
        std::lock_guard lock(m_mutex);
        if (!m_shown) return false;
        stop = m_stop;
    }
    if (stop) stop();
    std::lock_guard lock(m_mutex);
    // The callback may already have closed the panel through sync, and that close must not count
    // twice.
    if (m_shown) {
        m_shown.reset();
        m_stop = {};
        ++m_closes;
    }
    return true;
}

}  // namespace platform::control_panel
