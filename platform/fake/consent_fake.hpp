#pragma once
// A person who answers from a script: each question takes the next scripted answer (no and cancel once the
// script is spent) and is recorded. Any thread.

#include "platform/consent.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace platform::consent {

class FakeConsent final : public Consent {
public:
    void answer_confirm(bool yes);
    void answer_folder(std::optional<std::filesystem::path> folder);

    bool confirm(const Question& question) override;
    std::optional<std::filesystem::path> choose_folder(const std::string& title) override;

    std::vector<Question> confirms() const;
    std::vector<std::string> folder_titles() const;

private:
    mutable std::mutex m_mutex;
    std::deque<bool> m_confirm_answers;
    std::deque<std::optional<std::filesystem::path>> m_folder_answers;
    std::vector<Question> m_confirms;
    std::vector<std::string> m_folder_titles;
};

}  // namespace platform::consent
