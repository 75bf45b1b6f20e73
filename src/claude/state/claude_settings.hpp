#pragma once
// The host-wide run settings of the agent (permission mode, model, effort, ultracode) kept in the host
// state, their tables, and the bypass question. Any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace claude_settings {

// Permission modes: the link's name and the CLI's, in table order.
struct ModeName {
    std::string_view link;
    std::string_view cli;
};
inline constexpr ModeName mode_table[] = {{"default", "default"},
                                          {"accept_edits", "acceptEdits"},
                                          {"plan", "plan"},
                                          {"auto", "auto"},
                                          {"bypass", "bypassPermissions"}};

struct ModelName {
    std::string_view id;
    std::string_view label;
};
inline constexpr ModelName model_table[] = {
    {"", "Default"}, {"opus", "Opus 5.5"}, {"sonnet", "Sonnet 5.5"}, {"haiku", "Haiku 5.5"}, {"fable", "Fable 5.1"}};

inline constexpr std::string_view effort_table[] = {"low", "medium", "high", "xhigh", "max"};

bool is_link_mode(std::string_view mode);
bool is_model_id(std::string_view model);
bool is_effort(std::string_view effort);

struct Settings {
    std::string mode;  // always a link name
    std::string model;
    std::string effort;
    std::optional<bool> ultracode;
};

// The kept settings: an unknown mode reads "default"; a kept effort "ultracode" reads as an empty
// effort with ultracode on.
Settings run_settings();

// Changes what is given (nullopt keeps the current value), logs the result, saves when the record
// changed, then calls the changed hook.
void set_run_settings(std::optional<std::string> mode, std::optional<std::string> model,
                      std::optional<std::string> effort, std::optional<bool> ultracode);

// The answer to the bypass question: yes sets the mode "bypass"; no sends the unchanged state back.
void answer_bypass(bool yes);

// The bypass question hook: given a one-shot answer callback, asks the person on a thread of its own
// and returns at once. Set once; later settings are dropped.
using BypassQuestion = std::function<void(std::function<void(bool)>)>;
void set_bypass_question(BypassQuestion question);
// The hook, or an empty function while it is unset.
BypassQuestion bypass_question();

// Told after every change of the settings, and after a bypass refusal, so the agent service hears the
// state again; the agent plugin points it at the link. Unset, nobody is told.
void set_changed_hook(std::function<void()> changed);

}  // namespace claude_settings
