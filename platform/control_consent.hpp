#pragma once
// The person's answer to a request for remote control: a modal dialog on the call window, whose default
// button denies, and a look at the window's page. Any thread; the dialog itself lives on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace shell {
class App;
}

namespace platform::control_consent {

struct Ask {
    std::string label;  // the call window's
    uint64_t serial = 0;
    std::string title;
    std::string text;
    std::string deny;
    std::string allow;
    std::string waits;    // why Allow does not answer yet, while it waits
    std::string how;      // the ways to Allow that count; "{key}" stands for the key of its chord
    std::string refused;  // said on the dialog when a press meant for Allow counted for nothing
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The current address of the web view `label`, or nothing when there is none. Not on the main thread.
    virtual std::optional<std::string> page_url(const std::string& label) = 0;
    // Shows the dialog when `still_pending` (asked on the main thread) holds; `done` hears true only for
    // the allow button. A dialog that never shows, or closes any other way, drops `done` unanswered or
    // answers false.
    virtual void present(Ask ask, std::function<bool()> still_pending, std::function<void(bool)> done) = 0;
    // Closes the shown dialog, as denied, unless `pending_serial` (asked on the main thread) still names
    // its serial.
    virtual void sync(std::function<std::optional<uint64_t>()> pending_serial) = 0;
};

// The GTK dialogs of the application's windows. `pressed`, asked as each dialog shows, names the answer
// that the dialog then gives by itself (true: allow): only the end-to-end tests' program hands one in,
// since no person sits at its screen; every other program waits for the person.
using Presser = std::function<std::optional<bool>()>;
std::shared_ptr<Dialogs> gtk_dialogs(shell::App& app, Presser pressed = {});

}  // namespace platform::control_consent
