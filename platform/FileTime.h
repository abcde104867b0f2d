#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary {

// A point in time, UTC, as seconds and nanoseconds since 1970-01-01.
struct TUtcTime {
    int64_t Seconds = 0;
    uint32_t Nanoseconds = 0;
    bool operator==(const TUtcTime&) const = default;
};

// Gives a file or folder a modification time: the exact UTC time when there is one and the
// system takes it, otherwise the packed DOS time (made valid first) as a local time. The access
// time is left as it is; a symbolic link at the path's final component is never followed.
// Failures are not reported: the item keeps the time it has.
void SetModifiedTime(const std::string& path, const std::optional<TUtcTime>& utc, uint32_t dosTime);
// The same for an open file.
void SetModifiedTime(int fd, const std::optional<TUtcTime>& utc, uint32_t dosTime);

}  // namespace tessary
