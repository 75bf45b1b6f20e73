#pragma once
// The page command dispatcher: the named commands the page reaches native code through, their guards and
// argument reading. The shell calls it on the main thread; task commands go on to the async run time.

#include "lib/config.hpp"
#include "platform/shell.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace lib {

// True when `address` is a page of the frontend: same origin (scheme, host, port) and a path that is not
// under "/api/". False without a frontend address and for opaque origins.
bool is_own_page(std::string_view frontend_url, std::string_view address);

// The guards of page commands: the calling web view's window is "main"; and, for the own page, its
// current address is the frontend's.
bool is_main_window(const shell::Invoke& invoke);
bool is_own_page(const AppContext& context, const shell::Invoke& invoke);

// A page command of a subsystem: it takes the invoke and answers it, now or later.
using PageCommand = std::function<void(const AppContext& context, shell::Invoke invoke)>;

// Adds the commands a subsystem owns to the table; its plugin's setup calls it on the main thread.
void register_command(std::string name, PageCommand command);

// The shell's invoke handler: true when the command is one of ours (the invoke has been answered or
// handed on), false for any other name. Uses the run's configuration.
bool invoke_handler(shell::Invoke invoke);

// The same with a given configuration.
bool dispatch(const AppContext& context, shell::Invoke invoke);

// Moves the invoke into a task on the async run time and returns at once; the task reads the arguments,
// checks its guard and answers when it ends.
void run_command_task(shell::Invoke invoke, std::function<void(shell::Invoke&)> body);

// The limit of a kept ringtone copy, in either body form.
inline constexpr size_t call_sound_max_bytes = 4 * 1024 * 1024;

}  // namespace lib
