/*
 * Reads and changes the agent's run settings, which live in the kept part of the host state. A
 * change overlays the given values on the current ones, logs and stores the result, and then calls
 * the registered hook; accepting the bypass question takes this same path, while refusing it just
 * calls the hook. The two hooks sit behind a mutex of their own, apart from the host state lock.
 */
#include "claude/state/claude_settings.hpp"

#include "base/json_string.hpp"
#include "claude/state/claude_host_state.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace claude_settings {

using claude_host_state::change_kept;
using claude_host_state::host_state_lock;
using claude_host_state::Kept;
namespace {

std::string option_text(std::optional<bool> value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

struct Hooks {
    std::mutex mutex;
    BypassQuestion question;
    std::function<void()> changed;
};

Hooks& hooks() {
    static Hooks* instance = new Hooks;  // called from link and dialog threads until the process ends
    return *instance;
}

// Copies the hook under the mutex and calls it after the unlock: the mutex is not recursive, so a
// hook that registers or fetches a hook would otherwise deadlock.
void tell_changed() {
    std::function<void()> changed;
    {
        std::lock_guard lock(hooks().mutex);
        changed = hooks().changed;
    }
    if (changed) changed();
}

}  // namespace

bool is_link_mode(std::string_view mode) {
    return std::any_of(std::begin(mode_table), std::end(mode_table), [&](const ModeName& m) { return m.link == mode; });
}

bool is_model_id(std::string_view model) {
    return std::any_of(std::begin(model_table), std::end(model_table),
                       [&](const ModelName& m) { return m.id == model; });
}

bool is_effort(std::string_view effort) {
    return std::find(std::begin(effort_table), std::end(effort_table), effort) != std::end(effort_table);
}

Settings run_settings() {
    auto state = host_state_lock();
    const Kept& kept = state->kept;
    Settings settings;
    settings.mode = is_link_mode(kept.mode) ? kept.mode : "default";
    settings.model = kept.model;
    // The kept flag is ignored here: effort "ultracode" with a kept flag of false still reads as
    // ultracode on.
    if (kept.effort == "ultracode") {
        settings.ultracode = true;
    } else {
        settings.effort = kept.effort;
        settings.ultracode = kept.ultracode;
    }
    return settings;
}

void set_run_settings(std::optional<std::string> mode, std::optional<std::string> model,
                      std::optional<std::string> effort, std::optional<bool> ultracode) {
    // Starting from the normalised reading rewrites old forms: with effort "ultracode" kept,
    // changing just the model stores an empty effort and ultracode true.
    Settings now = run_settings();
    if (mode) now.mode = std::move(*mode);
    if (model) now.model = std::move(*model);
    if (effort) now.effort = std::move(*effort);
    // Since nullopt means keep, a set flag can be switched to false here but not back to unset.
    if (ultracode) now.ultracode = ultracode;
    lib::log_line(fmt::format("claude: mode {}, model {}, effort {}, ultracode {}", now.mode,
                              json_string::quoted(now.model, json_string::Form::braced),
                              json_string::quoted(now.effort, json_string::Form::braced), option_text(now.ultracode)));
    change_kept([&](Kept& kept) {
        kept.mode = now.mode;
        kept.model = now.model;
        kept.effort = now.effort;
        kept.ultracode = now.ultracode;
    });
    tell_changed();
}

void answer_bypass(bool yes) {
    if (yes) set_run_settings(std::string("bypass"), std::nullopt, std::nullopt, std::nullopt);
    else tell_changed();
}

void set_bypass_question(BypassQuestion question) {
    std::lock_guard lock(hooks().mutex);
    // Tested and set under one lock, so of two racing callers the first wins. An empty function
    // leaves the slot open.
    if (!hooks().question) hooks().question = std::move(question);
}

BypassQuestion bypass_question() {
    std::lock_guard lock(hooks().mutex);
    return hooks().question;
}

void set_changed_hook(std::function<void()> changed) {
    std::lock_guard lock(hooks().mutex);
    hooks().changed = std::move(changed);
}

}  // namespace claude_settings
