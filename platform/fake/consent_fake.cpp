/*
 * Answers prompts from two first-in, first-out queues that a test fills beforehand, one for
 * confirmations and one for folders. A prompt is recorded before its queue is looked at, so one
 * that finds no answer still shows in the copies the getters return. One mutex guards the queues
 * and the records.
 */
#include "platform/fake/consent_fake.hpp"

namespace platform::consent {

void FakeConsent::answer_confirm(bool yes) {
    std::lock_guard lock(m_mutex);
    m_confirm_answers.push_back(yes);
}

void FakeConsent::answer_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(m_mutex);
    m_folder_answers.push_back(std::move(folder));
}

bool FakeConsent::confirm(const Question& question) {
    std::lock_guard lock(m_mutex);
    m_confirms.push_back(question);
    // With true and false queued, three calls give true, false, false.
    if (m_confirm_answers.empty()) return false;
    bool yes = m_confirm_answers.front();
    m_confirm_answers.pop_front();
    return yes;
}

std::optional<std::filesystem::path> FakeConsent::choose_folder(const std::string& title) {
    std::lock_guard lock(m_mutex);
    m_folder_titles.push_back(title);
    if (m_folder_answers.empty()) return std::nullopt;
    auto folder = std::move(m_folder_answers.front());
    m_folder_answers.pop_front();
    return folder;
}

std::vector<Question> FakeConsent::confirms() const {
    std::lock_guard lock(m_mutex);
    return m_confirms;
}

std::vector<std::string> FakeConsent::folder_titles() const {
    std::lock_guard lock(m_mutex);
    return m_folder_titles;
}

}  // namespace platform::consent
