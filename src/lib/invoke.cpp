/*
 * Finds a page's command by name, reads its arguments, judges its guard and runs its work,
 * answering through the responder when one of the first two turns the call away. Main-thread
 * commands do all this before dispatch returns; the others take the invoke, the command and the
 * context along into a task. The command table is shared and locked only while an entry is looked
 * up or stored.
 */
#include "lib/invoke.hpp"

#include "base/runtime.hpp"
#include "base/origin.hpp"
#include "platform/shell.hpp"

#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

namespace lib {
namespace {

using shell::Invoke;

struct Commands {
    std::mutex mutex;
    std::map<std::string, PageCommand, std::less<>> table;
};

Commands& commands() {
    static Commands* instance = new Commands;  // read by the shell until the process ends
    return *instance;
}

// Returns a copy, so the command runs without the lock: its work may register commands itself, and
// replacing the entry does not disturb a call under way.
std::optional<PageCommand> find_command(std::string_view name) {
    std::lock_guard lock(commands().mutex);
    auto found = commands().table.find(name);
    if (found == commands().table.end()) return std::nullopt;
    return found->second;
}

bool admits(Guard guard, const AppContext& context, const Invoke& invoke) {
    switch (guard) {
        case Guard::none: return true;
        case Guard::main_window: return is_main_window(invoke);
        case Guard::own_page: return is_own_page(context, invoke);
    }
    // Reached only by a value outside the enum, which is refused.
    return false;
}

void answer_command(const PageCommand& command, const AppContext& context, const Invoke& invoke) {
    ArgumentsRead work = command.read(invoke);
    if (!work) return invoke.responder.reject(work.error());
    if (!admits(command.guard, context, invoke)) {
        if (command.refusal) invoke.responder.reject(*command.refusal);
        else invoke.responder.resolve(nullptr);
        return;
    }
    (*work)(context, invoke);
}

// Moves the invoke into a task on the async run time and returns at once; a task that throws answers with
// the exception's text, as the shell does for the main thread.
void run_command_task(Invoke invoke, std::function<void(Invoke&)> body) {
    runtime::spawn([invoke = std::move(invoke), body = std::move(body)]() mutable {
        try {
            body(invoke);
        } catch (const std::exception& failure) {
            invoke.responder.reject(failure.what());
        }
    });
}

}  // namespace

bool is_own_page(std::string_view frontend_url, std::string_view address) {
    if (frontend_url.empty()) return false;
    std::optional<origin::Origin> frontend = origin::of(frontend_url);
    std::optional<origin::Origin> page = origin::of(address);
    if (!frontend || !page || *frontend != *page) return false;
    auto parsed = boost::urls::parse_uri(address);
    return !parsed->encoded_path().starts_with("/api/");
}

bool is_main_window(const Invoke& invoke) { return invoke.window_label == "main"; }

bool is_own_page(const AppContext& context, const Invoke& invoke) {
    return is_main_window(invoke) && is_own_page(context.frontend_url, invoke.url);
}

bool dispatch(const AppContext& context, Invoke invoke) {
    std::optional<PageCommand> command = find_command(invoke.command);
    // An unknown name leaves the invoke unanswered; the false result tells the caller so.
    if (!command) return false;
    if (command->runs == Runs::main_thread) {
        answer_command(*command, context, invoke);
        return true;
    }
    // The context is captured by value because the task may run after the caller's reference has
    // ended.
    run_command_task(std::move(invoke), [command = std::move(*command), context](Invoke& call) {
        answer_command(command, context, call);
    });
    return true;
}

ReadArguments no_arguments(CommandWork work) {
    // Each call hands out a copy of the work, so the entry can be used again.
    return [work = std::move(work)](const Invoke&) -> ArgumentsRead { return work; };
}

void register_command(std::string name, PageCommand command) {
    std::lock_guard lock(commands().mutex);
    commands().table[std::move(name)] = std::move(command);
}

bool invoke_handler(Invoke invoke) { return dispatch(app_context(), std::move(invoke)); }

}  // namespace lib
