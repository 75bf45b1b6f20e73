#include "platform/process_info.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::process_info {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<int64_t> boot_time_s() {
    auto stat = read_small_file("/proc/stat");
    if (!stat) return std::nullopt;
    size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(at + 7);
    int64_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

class ProcProcessInfo final : public ProcessInfo {
public:
    std::optional<int64_t> start_ms(int32_t pid) const override {
        if (pid < 1) return std::nullopt;
        auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return std::nullopt;
        // The command name may hold blanks and parentheses: the fields follow the last ")".
        size_t close = stat->rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(stat->substr(close + 1));
        // After the name come the state (field 3) and, as field 22, the start in clock ticks since boot.
        std::string field;
        for (int number = 3; number <= 22; ++number) {
            if (!(fields >> field)) return std::nullopt;
        }
        uint64_t ticks = 0;
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
        if (error != std::errc()) return std::nullopt;
        long per_second = ::sysconf(_SC_CLK_TCK);
        auto boot = boot_time_s();
        if (per_second <= 0 || !boot) return std::nullopt;
        return *boot * 1000 + static_cast<int64_t>(ticks * 1000 / static_cast<uint64_t>(per_second));
    }
};

}  // namespace

std::shared_ptr<ProcessInfo> system_process_info() { return std::make_shared<ProcProcessInfo>(); }

}  // namespace platform::process_info
