#pragma once
// The system's local-time calendar: broken-down local time and back, daylight saving decided by the
// system's time zone rules. Any thread.

#include <cstdint>
#include <optional>

namespace platform::calendar {

struct LocalTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31; out-of-range days roll into the next month when converted back
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The local time of an instant given in milliseconds since the Unix epoch.
LocalTime local_time(int64_t ms);

// The instant of a local time, in milliseconds since the Unix epoch; none when the system cannot
// represent it.
std::optional<int64_t> instant_ms(const LocalTime& local);

}  // namespace platform::calendar
