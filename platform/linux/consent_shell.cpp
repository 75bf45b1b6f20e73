#include "platform/consent.hpp"

#include "platform/failures.hpp"
#include "platform/shell.hpp"

#include <future>

namespace platform::consent {
namespace {

class ShellConsent final : public Consent {
public:
    explicit ShellConsent(shell::App& app) : m_app(app) {}

    bool confirm(const Question& question) override {
        // Waiting here on the main thread would keep the dialog from ever showing.
        if (shell::is_main_thread()) return false;
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> answered = answer->get_future();
        auto shown = shell::run_on_main([this, question, answer] {
            try {
                m_app.confirm_dialog(
                    m_app.window("main"), question.title, question.text, [answer](bool yes) { answer->set_value(yes); },
                    question.yes, question.no);
            } catch (...) {
                platform::failures::report_current("consent: the question failed");
                answer->set_value(false);
            }
        });
        return shown && answered.get();
    }

    std::optional<std::filesystem::path> choose_folder(const std::string& title) override {
        std::optional<std::filesystem::path> chosen;
        auto shown = shell::run_and_wait([&] {
            try {
                chosen = m_app.choose_folder(m_app.window("main"), title);
            } catch (...) {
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
