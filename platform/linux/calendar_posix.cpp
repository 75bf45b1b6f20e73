/*
 * Converts between milliseconds since the epoch and local calendar fields through the C library,
 * which applies the time zone. std::tm counts months from 0 and years from 1900, hence the
 * offsets.
 */
#include "platform/calendar.hpp"

#include <ctime>

namespace platform::calendar {

LocalTime local_time(int64_t ms) {
    // Rounds down before 1970 too: -1 gives (-1 - 999) / 1000 = -1, where plain division would
    // give 0.
    std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm fields{};
    if (::localtime_r(&seconds, &fields) == nullptr) return {};
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec};
}

std::optional<int64_t> instant_ms(const LocalTime& local) {
    std::tm fields{};
    fields.tm_year = local.year - 1900;
    fields.tm_mon = local.month - 1;
    fields.tm_mday = local.day;
    fields.tm_hour = local.hour;
    fields.tm_min = local.minute;
    fields.tm_sec = local.second;
    fields.tm_isdst = -1;  // the zone's rules decide
    std::time_t seconds = std::mktime(&fields);
    if (seconds == static_cast<std::time_t>(-1) &&
        !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31 && fields.tm_hour == 23 &&
          fields.tm_min == 59 && fields.tm_sec == 59))
        return std::nullopt;
    return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace platform::calendar
