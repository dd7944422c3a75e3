// local_time.cpp - local wall-clock time to Unix seconds with localtime_r and
// timegm.
//
// mktime() guesses silently for skipped and repeated times, so the instant is
// found the other way round: the wall-clock fields read as UTC give T; every
// real instant t of that wall-clock time satisfies t + offset(t) = T. The
// offsets in force a day either side of T (and at T) are the only candidates,
// since zones change their offset at most once within such a window; each
// candidate is kept only when the zone confirms it.
#include "varmo/platform/local_time.h"

#include <ctime>
#include <limits>

namespace varmo::platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::optional<long> utc_offset_at(std::int64_t instant) noexcept {
    time_t t = static_cast<time_t>(instant);
    struct tm local;
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    return local.tm_gmtoff;
}

}  // namespace

std::optional<std::int64_t> local_time_to_unix(const CivilTime& c) noexcept {
    struct tm fields = {};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    const std::int64_t as_utc = static_cast<std::int64_t>(::timegm(&fields));

    std::optional<std::int64_t> best;
    const std::int64_t probes[] = {as_utc - kSecondsPerDay, as_utc, as_utc + kSecondsPerDay};
    for (std::int64_t probe : probes) {
        auto offset = utc_offset_at(probe);
        if (!offset) continue;
        const std::int64_t candidate = as_utc - *offset;
        auto confirmed = utc_offset_at(candidate);
        if (!confirmed || *confirmed != *offset) continue;
        if (!best || candidate < *best) best = candidate;
    }
    return best;
}

std::optional<CivilTime> unix_to_local_time(std::int64_t unix_seconds) noexcept {
    if (unix_seconds < std::numeric_limits<time_t>::min() || unix_seconds > std::numeric_limits<time_t>::max())
        return std::nullopt;
    const time_t t = static_cast<time_t>(unix_seconds);
    struct tm local;
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    CivilTime c;
    c.year = local.tm_year + 1900;
    c.month = local.tm_mon + 1;
    c.day = local.tm_mday;
    c.hour = local.tm_hour;
    c.minute = local.tm_min;
    // A leap second reads as the last second of its minute.
    c.second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return c;
}

}  // namespace varmo::platform
