/*
 * Carries a page's background colour to the native window that shows it. The watch set on a window
 * turns causes such as a finished load or a resize into probes; a probe runs the script in the
 * page, and its answer comes back later as JSON text, which is parsed and applied if the colour is
 * new. The watch's callback owns the window's record while script answers and delayed probes hold
 * it weakly, so late ones stop quietly. Resizes pass through one throttle shared by the process.
 */
#include "lib/backdrop.hpp"

#include "base/utf8.hpp"
#include "lib/titlebar_tint.hpp"
#include "platform/shell.hpp"
#include "platform/window_backdrop.hpp"
#include "platform/window_chrome.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace backdrop {
namespace {

namespace window_backdrop = platform::window_backdrop;

// White space is trimmed before the sign is taken off, so " +12 " gives 12, while "+" alone and "+
// 12" are refused. Leading zeros pass: "007" is 7.
std::optional<uint8_t> colour_part(std::string_view text) {
    std::string_view digits = utf8::trim(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the value never passes 2559 and a long run of digits cannot
        // overflow: "256" goes 2, 25, 256 and stops here.
        if (value > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

// One window's backdrop. Owned by the window's watch, so it ends when the window does; probes under way
// hold it weakly and find nothing when it is gone.
struct Watched {
    shell::App* app = nullptr;
    std::string label;
};

// The answer arrives after the probe has returned, so the record is locked and the window looked
// up again by its label. An answer without a colour leaves the window as it was.
void apply_page_background(const std::weak_ptr<Watched>& held, const std::expected<std::string, std::string>& answer) {
    std::shared_ptr<Watched> watched = held.lock();
    if (!watched) return;
    std::optional<Rgb> colour = background_of_answer(answer);
    if (!colour) return;
    shell::Window* window = watched->app->window(watched->label);
    if (window == nullptr) return;
    // A window that has taken no colour yet compares unequal to any colour, so the first one is
    // always set; later equal answers cost no native call.
    if (window_colour(*window) != colour)
        window_backdrop::set_background(*window, {colour->red, colour->green, colour->blue});
    namespace chrome = platform::window_chrome;
    if (watched->label == "main" && !chrome::is_full_screen() && chrome::mode() == chrome::Mode::overlay)
        titlebar_tint::apply_tint(*watched->app, true);
}

void probe_page_background(const std::weak_ptr<Watched>& held) {
    std::shared_ptr<Watched> watched = held.lock();
    if (!watched) return;
    shell::Window* window = watched->app->window(watched->label);
    if (window == nullptr) return;
    // The callback captures the weak pointer, not the locked one, so an answer still under way
    // does not keep the record alive.
    window->evaluate_script(std::string(probe_script), [held](std::expected<std::string, std::string> answer) {
        apply_page_background(held, answer);
    });
}

}  // namespace

// A computed colour need not be in rgb notation; painting one pixel and reading it back lets the
// engine convert it to three bytes.
const std::string_view probe_script =
    "(() => { const of = e => e ? getComputedStyle(e).backgroundColor : ''; const none = c => !c || c === "
    "'transparent' || /,\\s*0\\)$/.test(c); let c = of(document.documentElement); if (none(c)) c = "
    "of(document.body); if (none(c)) return ''; const x = document.createElement('canvas').getContext('2d'); "
    "x.fillStyle = c; x.fillRect(0, 0, 1, 1); const d = x.getImageData(0, 0, 1, 1).data; return d[0] + ',' + "
    "d[1] + ',' + d[2]; })()";

std::optional<Rgb> parse_page_background(std::string_view text) {
    uint8_t parts[3] = {};
    size_t count = 0;
    for (;;) {
        size_t comma = text.find(',');
        std::optional<uint8_t> part = colour_part(text.substr(0, comma));
        // The count is tested before the store, so a fourth part is refused instead of written
        // past the array. In "1,2," the part after the last comma is empty and refuses the text.
        if (!part || count == 3) return std::nullopt;
        parts[count++] = *part;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (count != 3) return std::nullopt;
    return Rgb{parts[0], parts[1], parts[2]};
}

std::optional<Rgb> background_of_answer(const std::expected<std::string, std::string>& answer) {
    if (!answer) return std::nullopt;
    // Parsing without exceptions turns malformed text into a discarded value, which is no string
    // and so gives no colour.
    nlohmann::json value = nlohmann::json::parse(*answer, nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return parse_page_background(value.get_ref<const std::string&>());
}

std::optional<Rgb> window_colour(shell::Window& window) {
    auto kept = window_backdrop::background(window);
    if (!kept) return std::nullopt;
    return Rgb{(*kept)[0], (*kept)[1], (*kept)[2]};
}

bool ResizeProbes::take() {
    auto now = m_clock.steady_now();
    // The clock is read before the lock, so another thread may already have stored a later
    // instant; the next line refuses that caller.
    std::lock_guard lock(m_mutex);
    if (m_last && now < *m_last) return false;
    if (m_last && now - *m_last < resize_probe_span) return false;
    // Only an accepted probe moves the instant. With calls at 0, 100, 200 and 250 ms, the first
    // and the last are taken, so a steady stream of size changes still probes.
    m_last = now;
    return true;
}

ResizeProbes& resize_probes() {
    static ResizeProbes probes(clocks::real());
    return probes;
}

void install_backdrop(shell::App& app, shell::Window& window) {
    auto watched = std::make_shared<Watched>();
    watched->app = &app;
    watched->label = window.label();
    std::weak_ptr<Watched> held = watched;
    window_backdrop::watch(window, [watched, held](window_backdrop::Cause cause) {
        using Cause = window_backdrop::Cause;
        switch (cause) {
            case Cause::loaded:
            case Cause::look_changed:
                probe_page_background(held);
                if (shell::Window* window = watched->app->window(watched->label))
                    window_backdrop::later(*window, second_probe_after, [held] { probe_page_background(held); });
                return;
            case Cause::resizing:
                // A size change refused here is not queued; the probe at the end of the resize,
                // which skips the throttle, measures the final state.
                if (resize_probes().take()) probe_page_background(held);
                return;
            case Cause::resize_ended:
            case Cause::focus: probe_page_background(held); return;
        }
    });
}

}  // namespace backdrop
