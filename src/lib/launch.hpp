#pragma once
// How the program was asked to start. A relaunch after an update may ask the new copy to start behind the
// windows the person works in, or without showing its main window until it is asked for (a second launch,
// a notification's click). Any thread.

#include <string_view>

namespace lib {

// Shows the main window without taking the focus.
inline constexpr std::string_view background_flag = "--background";
// Starts without showing the main window.
inline constexpr std::string_view hidden_flag = "--hidden";

struct Launch {
    bool background = false;
    bool hidden = false;
    bool operator==(const Launch&) const = default;
};

// The flags among the program's arguments; every other argument is left alone.
Launch read_launch(int argc, const char* const* argv);

// The run's launch, as the program's entry read it; the default until then.
void set_launch(Launch launch);
Launch launch();

}  // namespace lib
