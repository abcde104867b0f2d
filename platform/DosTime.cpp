#include "platform/DosTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>

namespace tessary {

namespace {

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

uint32_t DosDateOfStat(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return DosDateTimeInvalid;
    return TimeToDosDateTime(st.st_mtim.tv_sec);
}

bool DosTimespec(uint32_t value, struct timespec (&times)[2]) {
    TDateTime t = 0;
    if (!TryDosDateTimeToTime(value, t)) return false;
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = t;
    times[1].tv_nsec = 0;
    return true;
}

// The zone's offset from UTC in seconds at instant t.
std::optional<long> OffsetAt(std::time_t t) {
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

bool SameLocalTime(std::time_t t, const struct tm& local) {
    struct tm tm {};
    return localtime_r(&t, &tm) && tm.tm_year == local.tm_year && tm.tm_mon == local.tm_mon &&
           tm.tm_mday == local.tm_mday && tm.tm_hour == local.tm_hour &&
           tm.tm_min == local.tm_min && tm.tm_sec == local.tm_sec;
}

// The instant a local date and time names. The C library's mktime would do, but it reads the
// zone file again on every call (a stat of it per extracted file) under a process-wide lock;
// localtime_r reads it once. Away from a change of the zone's offset (the offsets a day before
// and a day after the time read as UTC agree) the time exists once. Near a change both offsets
// are tried: a time that exists twice (clocks put back) gets the earlier instant, and a time
// skipped when clocks go forward is read with the offset before the change, as mktime does.
std::optional<std::time_t> LocalToTime(const struct tm& local) {
    struct tm asUtc = local;
    const std::time_t utc = timegm(&asUtc);
    if (utc == static_cast<std::time_t>(-1)) return std::nullopt;
    constexpr std::time_t kDay = 86400;
    const std::optional<long> before = OffsetAt(utc - kDay);
    const std::optional<long> after = OffsetAt(utc + kDay);
    if (!before || !after) return std::nullopt;
    if (*before == *after) return utc - *before;
    std::optional<std::time_t> found;
    for (const long offset : {*before, *after}) {
        const std::time_t t = utc - offset;
        if (SameLocalTime(t, local) && (!found || t < *found)) found = t;
    }
    return found ? *found : utc - *before;
}

}  // namespace

TDosParts UnpackDosDateTime(uint32_t value) {
    TDosParts p;
    p.Second = static_cast<int>(value & 0x1F) * 2;
    p.Minute = static_cast<int>((value >> 5) & 0x3F);
    p.Hour = static_cast<int>((value >> 11) & 0x1F);
    p.Day = static_cast<int>((value >> 16) & 0x1F);
    p.Month = static_cast<int>((value >> 21) & 0x0F);
    p.Year = 1980 + static_cast<int>(value >> 25);
    return p;
}

uint32_t PackDosDateTime(const TDosParts& p) {
    const auto bits = [](int v, unsigned mask) { return static_cast<uint32_t>(v) & mask; };
    return bits(p.Second / 2, 0x1F) | bits(p.Minute, 0x3F) << 5 | bits(p.Hour, 0x1F) << 11 |
           bits(p.Day, 0x1F) << 16 | bits(p.Month, 0x0F) << 21 | bits(p.Year - 1980, 0x7F) << 25;
}

uint32_t FixDosDateTime(uint32_t value) {
    TDosParts p = UnpackDosDateTime(value);
    bool clamped = false;
    const auto clampAbove = [&clamped](int& field, int limit) {
        if (field > limit) {
            field = limit;
            clamped = true;
        }
    };
    const auto clampBelow = [&clamped](int& field, int limit) {
        if (field < limit) {
            field = limit;
            clamped = true;
        }
    };
    clampAbove(p.Hour, 23);
    clampAbove(p.Minute, 59);
    clampAbove(p.Second, 59);
    clampAbove(p.Year, 2099);
    clampAbove(p.Month, 12);
    clampBelow(p.Month, 1);
    clampBelow(p.Day, 1);
    return clamped ? PackDosDateTime(p) : value;
}

bool TryDosDateTimeToTime(uint32_t value, TDateTime& result) {
    const TDosParts p = UnpackDosDateTime(value);
    if (p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > DaysInMonth(p.Year, p.Month) ||
        p.Hour > 23 || p.Minute > 59 || p.Second > 59)
        return false;
    struct tm local {};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_min = p.Minute;
    local.tm_sec = p.Second;
    const std::optional<std::time_t> t = LocalToTime(local);
    if (!t) return false;
    result = *t;
    return true;
}

uint32_t TimeToDosDateTime(TDateTime value) {
    struct tm tm {};
    if (!localtime_r(&value, &tm)) return DosDateTimeInvalid;
    const int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return DosDateTimeInvalid;
    TDosParts p;
    p.Year = year;
    p.Month = tm.tm_mon + 1;
    p.Day = tm.tm_mday;
    p.Hour = tm.tm_hour;
    p.Minute = tm.tm_min;
    p.Second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second counts as 59
    return PackDosDateTime(p);
}

uint32_t FileGetDosDate(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return DosDateTimeInvalid;
    return DosDateOfStat(st);
}

uint32_t FileGetDosDate(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return DosDateTimeInvalid;
    return DosDateOfStat(st);
}

bool FileSetDosDate(const std::string& path, uint32_t value) {
    struct timespec times[2];
    if (!DosTimespec(value, times)) return false;
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FileSetDosDate(int fd, uint32_t value) {
    struct timespec times[2];
    if (!DosTimespec(value, times)) return false;
    return ::futimens(fd, times) == 0;
}

}  // namespace tessary
