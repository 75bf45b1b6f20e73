#pragma once
// The two-button questions asked before something is left: quitting the application and leaving a page.
// Main loop, except the question builders (any thread).

#include "platform/shell_fwd.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace leaving {

// A question in the UI language: its title, its text, and the two buttons; the first one leaves.
struct Question {
    std::string title;
    std::string text;
    std::string yes;
    std::string no;
    bool operator==(const Question&) const = default;
};

// What quitting asks, if anything: the call question while a page captures camera or microphone (it
// wins), else the agent's question while its turns run.
std::optional<Question> quit_question(bool capturing, std::size_t running_turns);

// What a page's beforeunload handler asks; the page's own message is not shown.
Question leave_question();

// Asks `question` over `parent` (or over no window) without waiting; `done(true)` when the person chose
// the first button. Called off the main loop, where nothing can be shown, it answers true at once.
void ask(shell::App& app, shell::Window* parent, const Question& question, std::function<void(bool)> done);

// Answers questions in place of the person, for a program under test: an answerer that returns an answer
// takes the question; nullopt leaves it to the person.
using Answerer = std::function<std::optional<bool>(const Question&)>;
void set_answerer(Answerer answerer);

}  // namespace leaving
