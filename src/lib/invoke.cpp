#include "lib/invoke.hpp"

#include "base/runtime.hpp"
#include "base/utf8.hpp"

#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

namespace lib {
namespace {

using shell::Invoke;

struct Origin {
    std::string scheme;
    std::string host;
    uint32_t port = 0;
    bool operator==(const Origin&) const = default;
};

// The tuple origin of an address, or nullopt for an opaque one (data:, about:, file:, a bad address).
std::optional<Origin> origin_of(std::string_view address, int depth = 0) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) return std::nullopt;
    std::string scheme = utf8::ascii_lower(parsed->scheme());
    // A blob's origin is the origin of the address it was made under.
    if (scheme == "blob" && depth == 0) return origin_of(parsed->encoded_path(), 1);
    uint32_t default_port = 0;
    if (scheme == "http" || scheme == "ws") default_port = 80;
    else if (scheme == "https" || scheme == "wss") default_port = 443;
    else return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    Origin origin{scheme, utf8::ascii_lower(parsed->encoded_host()), default_port};
    if (parsed->has_port()) {
        if (parsed->port().empty()) origin.port = default_port;
        else if (parsed->port_number() == 0 && parsed->port() != "0") return std::nullopt;
        else origin.port = parsed->port_number();
    }
    return origin;
}

struct Commands {
    std::mutex mutex;
    std::map<std::string, PageCommand, std::less<>> table;
};

Commands& commands() {
    static Commands* instance = new Commands;  // read by the shell until the process ends
    return *instance;
}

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
    std::optional<Origin> frontend = origin_of(frontend_url);
    std::optional<Origin> page = origin_of(address);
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
    if (!command) return false;
    if (command->runs == Runs::main_thread) {
        answer_command(*command, context, invoke);
        return true;
    }
    run_command_task(std::move(invoke), [command = std::move(*command), context](Invoke& call) {
        answer_command(command, context, call);
    });
    return true;
}

ReadArguments no_arguments(CommandWork work) {
    return [work = std::move(work)](const Invoke&) -> ArgumentsRead { return work; };
}

void register_command(std::string name, PageCommand command) {
    std::lock_guard lock(commands().mutex);
    commands().table[std::move(name)] = std::move(command);
}

bool invoke_handler(Invoke invoke) { return dispatch(app_context(), std::move(invoke)); }

}  // namespace lib
