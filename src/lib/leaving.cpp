/*
 * Chooses the question to put before quitting or leaving and gets it answered, by the installed
 * Answerer if it gives an answer and otherwise by the shell's confirm dialog.
 */
#include "lib/leaving.hpp"

#include "lib/texts.hpp"
#include "platform/shell.hpp"

#include <mutex>

namespace leaving {
namespace {

Question question(std::string_view title, std::string_view text, std::string_view yes, std::string_view no) {
    return {std::string(lib::tr(title)), std::string(lib::tr(text)), std::string(lib::tr(yes)),
            std::string(lib::tr(no))};
}

std::mutex answerer_mutex;
Answerer& answerer() {
    static Answerer slot;
    return slot;
}

}  // namespace

// Capturing goes first: with two turns running as well, only the capture question is asked. No
// value means there is nothing to ask.
std::optional<Question> quit_question(bool capturing, std::size_t running_turns) {
    if (capturing) return question("quit.title", "quit.text", "quit.yes", "quit.no");
    if (running_turns > 0) return question("quit.claude.title", "quit.claude.text", "quit.yes", "quit.no");
    return std::nullopt;
}

Question leave_question() { return question("leave.title", "leave.text", "leave.yes", "leave.no"); }

void ask(shell::App& app, shell::Window* parent, const Question& asked, std::function<void(bool)> done) {
    if (!shell::is_main_thread()) {
        if (done) done(true);
        return;
    }
    Answerer answer;
    {
        // The slot is copied under the lock and called outside it, so an answerer may call
        // set_answerer without a deadlock.
        std::lock_guard lock(answerer_mutex);
        answer = answerer();
    }
    if (answer) {
        // An answerer that returns no value leaves the question to the dialog.
        if (std::optional<bool> given = answer(asked)) {
            if (done) done(*given);
            return;
        }
    }
    app.confirm_dialog(parent, asked.title, asked.text, std::move(done), asked.yes, asked.no);
}

void set_answerer(Answerer given) {
    std::lock_guard lock(answerer_mutex);
    answerer() = std::move(given);
}

}  // namespace leaving
