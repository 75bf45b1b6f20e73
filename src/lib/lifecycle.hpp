#pragma once
// What closing a window and quitting the application do: the main window is never destroyed by its close
// button (it hides, or minimizes while its page captures), a secondary window closes through its page's
// beforeunload question, quitting asks first while a page is in a call or agent turns run; call windows'
// pages may move and resize their window within the screen; a page may close or focus its own window.
// It is the lifecycle plugin's, and its hooks carry the page's downloads too. Main loop, except where said.

#include "platform/page_view.hpp"
#include "platform/shell_fwd.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace lib {

// A secondary window whose page does not answer its close attempt is destroyed this long after it.
inline constexpr int close_later_ms = 3000;
// Between a confirmed quit (pages closed) and the end of the loop.
inline constexpr int quit_delay_ms = 600;

// The plugin "murmurly-lifecycle": window closing, quitting and the pages' downloads. `running_turns` says
// how many agent turns run (empty: none), for the question before quitting.
shell::Plugin lifecycle_plugin(std::function<std::size_t()> running_turns);

// The slot that the owners above the application fill: the removal of every delivered notification. An
// empty slot removes nothing. Any thread.
void set_notification_clearer(std::function<void()> clear);

// Quitting as the person asks for it (the menu's Quit, its shortcut): the question when there is one,
// then notifications removed, every page closed and the loop ended `quit_delay_ms` later with status 0.
// Any thread (it goes to the main loop).
void request_quit();

// Lets the window's page pick its audio output without a click first, through the engine's switch for
// it; logs when this engine has none.
void enable_speaker_selection(shell::Window& window);

// A call window's label begins "call-" (its number follows).
bool is_call_window(std::string_view label);

// The frame a call window takes when its page asks for `asked`: no larger than the work area, no smaller
// than the window's minimum, and inside the work area.
platform::page_view::Frame clamp_frame(platform::page_view::Frame asked, platform::page_view::Frame area, int min_width,
                                       int min_height);

}  // namespace lib
