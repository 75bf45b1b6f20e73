/*
 * Answers start-time lookups from a table given at construction and not changed afterwards, so
 * reads need no lock. A pid outside the table gives nullopt.
 */
#include "platform/process_info.hpp"

namespace platform::process_info {
namespace {

class FixedProcessInfo final : public ProcessInfo {
public:
    explicit FixedProcessInfo(std::map<int32_t, int64_t> table) : m_table(std::move(table)) {}
    std::optional<int64_t> start_ms(int32_t pid) const override {
        auto found = m_table.find(pid);
        if (found == m_table.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<int32_t, int64_t> m_table;
};

}  // namespace

std::shared_ptr<ProcessInfo> fixed_process_info(std::map<int32_t, int64_t> start_ms) {
    return std::make_shared<FixedProcessInfo>(std::move(start_ms));
}

}  // namespace platform::process_info
