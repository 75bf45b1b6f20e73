#pragma once
// The small panel that stays on screen while a peer controls it: who controls, and one button that ends
// control at once, whatever the page does. Any thread; the panel itself lives on the main thread.

#include <functional>
#include <memory>
#include <string>

namespace platform::control_panel {

struct Show {
    std::string title;  // "{name} is controlling this screen", the name already in
    std::string stop;   // the button's label
    bool operator==(const Show&) const = default;
};

class Panels {
public:
    virtual ~Panels() = default;
    // On the main thread: when `still_granted` (asked there) holds, the shown panel goes and this one
    // shows. Its button calls `stop` on the main thread and closes it. At most one panel is ever shown.
    virtual void show(Show show, std::function<bool()> still_granted, std::function<void()> stop) = 0;
    // On the main thread: closes the shown panel unless `keep` (asked there) holds. On the main thread
    // this happens before it returns.
    virtual void sync(std::function<bool()> keep) = 0;
};

// A floating GTK utility window above the others, on every workspace, that never takes the focus.
std::shared_ptr<Panels> gtk_panels();

}  // namespace platform::control_panel
