#pragma once
// Every page window takes its page's background colour: the page is measured by a small script when it has
// loaded, when the desktop's light or dark look changes, while the window is resized and when it gains or
// loses the focus, and the colour goes to the window and its web view. The parsing and the resize throttle
// are plain logic; `install_backdrop` wires a window on the main loop.

#include "base/clocks.hpp"
#include "platform/shell_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace backdrop {

struct Rgb {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

// Evaluated in the page: the root element's computed background, or the body's when the root's is missing,
// transparent or of alpha 0, as "r,g,b" through a one-pixel canvas; the empty text when neither has one.
extern const std::string_view probe_script;

// A page that has just finished loading may still paint its background: it is measured again this much later.
inline constexpr std::chrono::milliseconds second_probe_after{500};
// While the window is being resized the page is measured at most once in this span.
inline constexpr std::chrono::milliseconds resize_probe_span{250};

// "r,g,b": split at commas, each part trimmed of white space must be a decimal number 0 to 255 with at
// most one leading "+", exactly three parts. Anything else is no colour.
std::optional<Rgb> parse_page_background(std::string_view text);

// The probe's answer as the web view hands it back (the JSON text of the script's value, or its error):
// only a string holding a colour is one.
std::optional<Rgb> background_of_answer(const std::expected<std::string, std::string>& answer);

// The colour the window took from its page; none before the first.
std::optional<Rgb> window_colour(shell::Window& window);

// The probes made during a resize, shared by every window: a size change probes when none did during a
// resize before or the last one lies `resize_probe_span` or more back, and then remembers now; a clock
// that reads earlier than the kept instant probes nothing. Any thread; the lock is held for the comparison.
class ResizeProbes {
public:
    explicit ResizeProbes(const clocks::Clock& clock) : m_clock(clock) {}
    bool take();

private:
    const clocks::Clock& m_clock;
    std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last;
};

// The process's resize probes on the real clock.
ResizeProbes& resize_probes();

// Measures the window's page now and on every later cause until the window goes. Until a colour is measured
// the web view keeps the engine's own white, the web's canvas for a page that paints no background. Main
// loop; the main window and every page window are installed once, right after they are made.
void install_backdrop(shell::App& app, shell::Window& window);

}  // namespace backdrop
