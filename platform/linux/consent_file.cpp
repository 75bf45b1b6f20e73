/*
 * Answers consent questions from a JSON file and keeps a record of what was asked. Each question
 * is logged first, then the answers are read afresh, so an edit to the file counts from the next
 * question on. A missing or mistyped answer is a refusal: false, or no folder.
 */
#include "platform/consent.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::consent {
namespace {

class FileConsent final : public Consent {
public:
    explicit FileConsent(std::filesystem::path file) : m_file(std::move(file)) {}

    bool confirm(const Question& question) override {
        note({{"confirm", question.title}, {"text", question.text}, {"yes", question.yes}, {"no", question.no}});
        nlohmann::json answers = read();
        auto found = answers.find("confirm");
        return found != answers.end() && found->is_boolean() && found->get<bool>();
    }

    std::optional<std::filesystem::path> choose_folder(const std::string& title) override {
        note({{"folder", title}});
        nlohmann::json answers = read();
        auto found = answers.find("folder");
        if (found == answers.end() || !found->is_string()) return std::nullopt;
        return std::filesystem::path(found->get<std::string>());
    }

private:
    // Parsing without exceptions turns a missing, empty or malformed file into a discarded value;
    // that, like an array, becomes an empty object, so callers can call find() without checking.
    nlohmann::json read() const {
        std::ifstream in(m_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        nlohmann::json answers = nlohmann::json::parse(text.str(), nullptr, false);
        return answers.is_object() ? answers : nlohmann::json::object();
    }

    void note(const nlohmann::json& asked) {
        std::lock_guard lock(m_mutex);
        // concat extends the whole name: answers.json logs to answers.json.asked.
        std::ofstream out(std::filesystem::path(m_file).concat(".asked"), std::ios::app | std::ios::binary);
        // Invalid UTF-8 is replaced, where the default handler would throw.
        out << asked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }

    std::filesystem::path m_file;
    std::mutex m_mutex;
};

}  // namespace

std::shared_ptr<Consent> file_consent(std::filesystem::path file) {
    return std::make_shared<FileConsent>(std::move(file));
}

}  // namespace platform::consent
