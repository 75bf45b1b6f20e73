#pragma once
// An opener that only records what it was asked and answers as told. Any thread.

#include "platform/opener.hpp"

#include <mutex>
#include <optional>
#include <vector>

namespace platform::opener {

class RecordingOpener : public Opener {
public:
    struct Call {
        bool reveal = false;
        std::filesystem::path path;
        bool operator==(const Call&) const = default;
    };

    std::expected<void, std::string> open(const std::filesystem::path& path, std::chrono::milliseconds) override;
    std::expected<void, std::string> reveal(const std::filesystem::path& path, std::chrono::milliseconds) override;

    std::vector<Call> calls() const;
    // The failure every later call gives; nullopt for success.
    void fail_with(std::optional<std::string> failure);

private:
    std::expected<void, std::string> record(Call call);

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::optional<std::string> m_failure;
};

}  // namespace platform::opener
