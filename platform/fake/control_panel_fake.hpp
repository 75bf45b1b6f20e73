#pragma once
// Panels that show at once, as if the caller were the main thread: they record what shows and what closes,
// and press the shown panel's button for a test. Any thread.

#include "platform/control_panel.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::control_panel {

class RecordingPanels final : public Panels {
public:
    void show(Show show, std::function<bool()> still_granted, std::function<void()> stop) override;
    void sync(std::function<bool()> keep) override;

    std::optional<Show> shown() const;  // the panel on screen
    std::vector<Show> shows() const;    // every panel that showed, in order
    size_t closes() const;              // panels closed by a sync or a new show
    // Presses the shown panel's button; false when none is shown.
    bool press_stop();

private:
    mutable std::mutex m_mutex;
    std::optional<Show> m_shown;
    std::function<void()> m_stop;
    std::vector<Show> m_shows;
    size_t m_closes = 0;
};

}  // namespace platform::control_panel
