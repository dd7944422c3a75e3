// local_time.h - civil date and time in the system's time zone.
//
// Archive formats from the DOS era store wall-clock time without a zone, so
// it is read as local time with the zone's rules for that date. A wall-clock
// time that the zone skips (clocks forward) has no instant; one it repeats
// (clocks back) has two, of which the earlier is taken.
#pragma once

#include <cstdint>
#include <optional>

namespace varmo::platform {

struct CivilTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
};

// Unix seconds of a local wall-clock time, or nothing when the zone skips
// it. Fields must already be in range (the caller validates the calendar).
std::optional<std::int64_t> local_time_to_unix(const CivilTime& t) noexcept;

// The local wall-clock time of an instant under the zone's rules in force at
// that instant, or nothing when the platform cannot represent it.
std::optional<CivilTime> unix_to_local_time(std::int64_t unix_seconds) noexcept;

}  // namespace varmo::platform
