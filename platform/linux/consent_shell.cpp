/*
 * Puts consent questions to a person through the shell's "main" window, and returns the answer to
 * the caller once it is given.
 */
#include "platform/consent.hpp"

#include "platform/failures.hpp"
#include "platform/shell.hpp"
#include "platform/shell_questions.hpp"

namespace platform::consent {
namespace {

class ShellConsent final : public Consent {
public:
    // Only a reference is kept, so the app must outlive this object.
    explicit ShellConsent(shell::App& app) : m_app(app) {}

    bool confirm(const Question& question) override {
        return shell::confirm_and_wait(m_app, "main", question.title, question.text, question.yes, question.no);
    }

    std::optional<std::filesystem::path> choose_folder(const std::string& title) override {
        std::optional<std::filesystem::path> chosen;
        // The body writes to this frame's locals by reference, so the call must not return while
        // it can still run.
        auto shown = shell::run_and_wait([&] {
            try {
                chosen = m_app.choose_folder(m_app.window("main"), title);
            } catch (...) {
                // A failed chooser is reported and then counts as no folder chosen.
                platform::failures::report_current("consent: the folder chooser failed");
                chosen.reset();
            }
        });
        return shown ? chosen : std::nullopt;
    }

private:
    shell::App& m_app;
};

}  // namespace

std::shared_ptr<Consent> shell_consent(shell::App& app) { return std::make_shared<ShellConsent>(app); }

}  // namespace platform::consent
