#pragma once
// What a window's web view does beyond showing its page: the page closing or focusing its own window, its
// beforeunload question, the frame it asks its window to take, the capture of camera and microphone, and
// the files it downloads. The shell leaves these to the application; shell.hpp stays neutral and the
// WebKitGTK implementation lives in page_view_webkit.cpp. Main loop: everything here, hooks included.

#include "platform/shell_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::page_view {

// A window's frame in screen coordinates, origin at the top left.
struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Frame&) const = default;
};

// What the engine tells of how a download came about; it names the frame that started it in no other way.
struct DownloadStart {
    std::string url;       // the download's address
    std::string referrer;  // the Referer of the download's request; empty when it sent none
    // The navigation that led to it came from the person's click or key.
    bool gesture = false;
};

// What a page's web view raises; each hook names the window by its label (the window may be gone by the
// time a hook's own work runs, so look it up again). Unset hooks leave the engine's own behaviour.
struct Hooks {
    // The page closed its window (window.close()), or agreed to leave after a close attempt.
    std::function<void(shell::App&, const std::string& label)> page_closed;
    // Whether a script may close the window at all. One that may not refuses every script's close before the
    // engine begins it, its page left as it was; only try_close then closes it. Unset: scripts may.
    std::function<bool(const std::string& label)> page_may_close;
    // The page asked for its window to come to the front (window.focus()).
    std::function<void(shell::App&, const std::string& label)> page_focused;
    // The page's beforeunload handler wants the person asked; `answer(true)` leaves the page.
    std::function<void(shell::App&, const std::string& label, std::function<void(bool leave)> answer)> before_unload;
    // The page asked its window to move or resize (window.moveTo, resizeTo and the like).
    std::function<void(shell::App&, const std::string& label, Frame asked)> frame_asked;
    // A download starts: false cancels it before it has a file or a number (unset: every download starts).
    std::function<bool(const std::string& label, const DownloadStart& start)> download_allowed;
    // A download of the page needs its file: the path to write to, or nothing to cancel it. `download` is
    // this download's own number, unique for the run.
    std::function<std::optional<std::filesystem::path>(uint64_t download, const std::string& label,
                                                       const std::string& suggested_name)>
        download_destination;
    // A download ended, written whole (`ok`) or not.
    std::function<void(shell::App&, uint64_t download, const std::string& label, bool ok)> download_finished;
};

// Connects the hooks to the window's web view. Call it once per window, right after it is made.
void attach(shell::App& app, shell::Window& window, std::shared_ptr<const Hooks> hooks);

// Web views attached from now on capture from the engine's stand-in camera and microphone instead of the
// machine's, for a program under test. Any thread, before the windows are made.
void use_stand_in_capture_devices();

// For a program under test: once a window attached from now on has been destroyed and every widget it held
// when it was made (its web view's inner ones too) has been freed, standard error says
// "window <label>: every widget freed". Any thread, before the windows are made.
void tell_freed_windows();

// The page uses the camera or the microphone (muted counts).
bool is_capturing(shell::Window& window);

// Asks the page to close: its beforeunload handler runs, however long its process takes to get there, and when
// it agrees the page_closed hook follows. A page that stays is left as it was.
void try_close(shell::Window& window);

// Ends the page at once, without asking it: its web content process stops.
void close_page(shell::Window& window);

bool is_minimized(shell::Window& window);
bool is_fullscreen(shell::Window& window);
// The window has the keyboard focus of the desktop: the application is in front.
bool is_active(shell::Window& window);

// The usable area (without panels and docks) of the monitor the window is on; nothing without a display.
std::optional<Frame> work_area(shell::Window& window);
void set_frame(shell::Window& window, Frame frame);

}  // namespace platform::page_view
