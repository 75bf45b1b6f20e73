#pragma once
// The offer of a ready release: a modal panel when the person asked, else a quiet floating panel when the
// person looks at the main window and nothing important goes on, or a relaunch by itself after the
// release waited long enough; the panel's answer, the asked relaunch and the administrator install.
// Never on the main thread: the window probes and the panels wait for it.

#include "update/updates_flow.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates_offer {

// What the offer asks of the application; the program's answers go to the main thread. Tests put in their own.
struct Host {
    virtual ~Host() = default;
    // The window "main" exists, is visible and is not minimized.
    virtual bool main_window_shown() = 0;
    // The window "main" exists and is in full screen.
    virtual bool main_window_full_screen() = 0;
    // How long the person has not touched keyboard or pointer (XScreenSaver); none when unknown.
    virtual std::optional<std::chrono::milliseconds> idle() = 0;
    virtual size_t running_turns() = 0;
    virtual bool call_in_progress() = 0;
    virtual updates_flow::PanelAnswer show_modal(const updates_flow::PanelContent& content) = 0;
    // Shows the quiet panel; `answer` comes later on the main thread. False when it was not shown.
    virtual bool show_quiet(const updates_flow::PanelContent& content, std::function<void(bool, size_t)> answer) = 0;
    virtual void raise_quiet() = 0;
    // Ends the application through its ordinary exit, after which the swap at exit runs.
    virtual void terminate_soon() = 0;
};
void set_host(std::shared_ptr<Host> host);

// The offer (asked: the person asked for it).
void offer(bool asked);

// The answer of an offer panel for the state that it offered.
void offer_after_call(const updates_flow::UpdateState& offered, bool answered, size_t index);

// Records the relaunch ask for the version and ends the application soon.
void relaunch_asked(const std::string& version);

// The administrator install of a Held release: false when nothing was staged for the version.
bool install_held(const std::string& version);

// The panel for a ready-or-later state.
updates_flow::PanelContent offer_content(const updates_flow::UpdateState& state, std::string_view current);

// The version last offered (a quiet offer shows each version once).
std::optional<std::string> offered_version();
// Back to the start: no version offered, no panel open, no relaunch flags; for tests.
void reset();

// Set by the relaunch by itself: the new copy need not come to the front, or show its window.
bool open_in_background();
bool open_hidden();

// The administrator install: unpacks the release beside nothing the person cannot write (a temporary
// folder), then runs `runner` (pkexec) with an argument vector that copies the new bundle over the bundle.
// The update plugin hands the runner in at setup; tests put a double in place of pkexec.
inline constexpr std::string_view system_admin_runner = "/usr/bin/pkexec";
void set_admin_runner(std::filesystem::path runner);
std::vector<std::string> admin_command(const std::filesystem::path& fresh, const std::filesystem::path& bundle);
std::expected<void, std::string> admin_install(const updates_flow::Staged& staged, const std::filesystem::path& bundle);

}  // namespace updates_offer
