#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tessary {

// The library's date-time value: seconds since the epoch (UTC). DOS dates are local times and
// are converted with the local time zone.
using TDateTime = std::time_t;

// The packed DOS date and time: time in the low 16 bits (seconds / 2 in bits 0-4, minutes in
// bits 5-10, hours in bits 11-15), date in the high 16 bits (day in bits 16-20, month in bits
// 21-24, years since 1980 in bits 25-31).
inline constexpr uint32_t DosDateTimeInvalid = 0xFFFFFFFFu;

struct TDosParts {
    int Year = 1980;  // 1980 to 2107
    int Month = 1;
    int Day = 1;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;  // always even after packing
};

TDosParts UnpackDosDateTime(uint32_t value);
// Packs the parts without any check; the caller keeps them within their bit fields.
uint32_t PackDosDateTime(const TDosParts& parts);

// Clamps a packed value to a usable date and time: hours to 23, minutes and seconds to 59,
// years to 2099, months to 1-12, days to at least 1. A value that needs no clamping comes back
// unchanged, bit for bit.
uint32_t FixDosDateTime(uint32_t value);

// Converts a packed value to a date-time value in local time. False when the value is not a
// real calendar date and time (such as 30 February or hour 24).
bool TryDosDateTimeToTime(uint32_t value, TDateTime& result);
// Converts a date-time value to the packed form in local time (odd seconds round down);
// DosDateTimeInvalid when the local date lies outside 1980 to 2107.
uint32_t TimeToDosDateTime(TDateTime value);

// The packed modification date and time of a file, or DosDateTimeInvalid when the path is
// missing, is a folder or carries a time outside the DOS range. Symbolic links are not
// followed.
uint32_t FileGetDosDate(const std::string& path);
// The same for an open file descriptor.
uint32_t FileGetDosDate(int fd);
// Sets the modification time of a file or folder (never through a symbolic link at the final
// component) from a packed value; the access time is left as it is. False when the value does
// not convert or the system refuses.
bool FileSetDosDate(const std::string& path, uint32_t value);
bool FileSetDosDate(int fd, uint32_t value);

}  // namespace tessary
