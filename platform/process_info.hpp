#pragma once
// Facts the system keeps about other processes. Any thread; each call asks the system afresh.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace platform::process_info {

class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;
    // When the process started, in ms since the Unix epoch; none when no such process can be seen.
    virtual std::optional<int64_t> start_ms(int32_t pid) const = 0;
};

// The system's own answer: /proc on this platform.
std::shared_ptr<ProcessInfo> system_process_info();

// A fixed table of processes and their start times, for tests.
std::shared_ptr<ProcessInfo> fixed_process_info(std::map<int32_t, int64_t> start_ms);

}  // namespace platform::process_info
