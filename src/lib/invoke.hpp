#pragma once
// The page-command table: the named commands the page reaches native code through, each with who may call
// it and where it runs. Every owner registers its own entries in its setup; the shell calls the dispatcher
// on the main thread, and task commands go on to the async run time.

#include "lib/config.hpp"
#include "platform/shell_fwd.hpp"

#include <expected>
#include <functional>
#include <optional>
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

// Who may call a command, judged at each call, so a page that navigates away loses its commands at once.
enum class Guard {
    none,         // any web view of the application
    main_window,  // `is_main_window`
    own_page,     // `is_own_page`
};

// Where a command runs.
enum class Runs {
    main_thread,  // on the main thread, before the dispatcher returns; its work may answer later
    task,         // the whole invoke moves into a task on the async run time; the dispatcher returns at once
};

// A command's work, bound to the arguments it read. It answers through the invoke's responder; the invoke
// lasts only for the call, so work that answers later keeps a copy of the responder.
using CommandWork = std::function<void(const AppContext& context, const shell::Invoke& invoke)>;

// The arguments, read: the work to do with them, or the shell's argument-error text.
using ArgumentsRead = std::expected<CommandWork, std::string>;
using ReadArguments = std::function<ArgumentsRead(const shell::Invoke& invoke)>;

// One entry of the table. A call reads the arguments first, in the order of the command's shape, so an
// argument error answers whoever the caller is; then the guard; then the work.
struct PageCommand {
    ReadArguments read;
    Guard guard = Guard::none;
    // What a caller the guard turns away gets: this refusal, or without one null, as if it were done.
    std::optional<std::string> refusal = std::nullopt;
    Runs runs = Runs::main_thread;
};

// The reading of a command that takes no arguments.
ReadArguments no_arguments(CommandWork work);

// Adds (or replaces) a command of the table; its owner's setup calls it on the main thread.
void register_command(std::string name, PageCommand command);

// The shell's invoke handler: true when the command is in the table (the invoke has been answered or
// handed on), false for any other name. Uses the run's configuration.
bool invoke_handler(shell::Invoke invoke);

// The same with a given configuration.
bool dispatch(const AppContext& context, shell::Invoke invoke);

}  // namespace lib
