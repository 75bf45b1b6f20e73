#pragma once
// The person's answers to questions that native code asks on its own: a yes/no dialog and the folder
// picker, both attached to the main window. Each call blocks its thread until the person answers; the
// dialogs themselves run on the main loop. Any thread but the main one.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace shell {
class App;
}

namespace platform::consent {

struct Question {
    std::string title;
    std::string text;
    std::string yes;  // the button's label
    std::string no;
};

class Consent {
public:
    virtual ~Consent() = default;
    // True only for the yes button; a closed dialog, or none shown, is no.
    virtual bool confirm(const Question& question) = 0;
    // The folder chosen, starting in the home folder; nullopt when cancelled or none could be shown.
    virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
};

// The shell's dialogs on the main window (GTK).
std::shared_ptr<Consent> shell_consent(shell::App& app);

// Answers read from a file at each question, for the end-to-end build that has no person at its screen:
// a JSON object {"confirm": true|false, "folder": "<path>"|null}; a missing or unreadable file answers no
// and cancels. Every question is appended to `<file>.asked`, one JSON line each, so the test sees it.
std::shared_ptr<Consent> file_consent(std::filesystem::path file);

}  // namespace platform::consent
