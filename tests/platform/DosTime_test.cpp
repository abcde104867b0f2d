/*
 * Tests the conversions between packed DOS date-time values and time stamps, the clamping of
 * out-of-range fields, and reading and setting the DOS date of files, folders, open descriptors
 * and links. A local helper packs calendar fields into the 32-bit layout, so each expectation
 * reads as a date. The conversions work in local time, so a fixture pins TZ to one zone with
 * summer time and afterwards restores whatever the caller had. One test sets several TZ strings
 * itself and compares every ten-minute local time of 2024 with what mktime makes of it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/DosTime.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Packs with no range checks: the halved second goes in bits 0 to 4, then minute from bit 5, hour
// from 11, day from 16, month from 21, and years since 1980 from 25. For example, Dos(2024, 2, 29,
// 13, 45, 58) stores 29 in the second field and 44 in the year field. An odd second loses one in
// the halving.
constexpr uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
    return static_cast<uint32_t>(second / 2) | static_cast<uint32_t>(minute) << 5 |
           static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(day) << 16 |
           static_cast<uint32_t>(month) << 21 | static_cast<uint32_t>(year - 1980) << 25;
}

// Runs the test body under a fixed time zone with daylight saving time.
class DosTimeZone : public ::testing::Test {
  protected:
    // Records whether TZ existed and what it held before overwriting it, so TearDown can bring
    // back the exact environment. tzset must follow each setenv so the C library rereads the zone.
    // The zone is one hour ahead of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    // Unsets TZ rather than setting it empty when it was absent, because an empty TZ is not the
    // same as no TZ.
    void TearDown() override {
        if (hadTz_)
            ::setenv("TZ", oldTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

// Each field is clamped on its own. Month and day 0 become 1, month 13 to 15 becomes 12, hour 24
// to 31 becomes 23, minute 60 to 63 becomes 59, second field 30 or 31 becomes 29, and a year past
// 2099 becomes 2099. A day that does not exist in its month passes through, and valid values come
// back unchanged.
TEST(FixDosDateTime, ClampsEachFieldAndKeepsValidValuesBitForBit) {
    struct Case {
        uint32_t in;
        uint32_t out;
    };
    const Case cases[] = {
        {0x00000000, Dos(1980, 1, 1, 0, 0, 0)},       // day and month 0
        {0xFFFFFFFF, Dos(2099, 12, 31, 23, 59, 58)},  // all fields too large
        {Dos(2001, 5, 6, 7, 8, 10), Dos(2001, 5, 6, 7, 8, 10)},
        {Dos(2001, 2, 31, 7, 8, 10), Dos(2001, 2, 31, 7, 8, 10)},  // day is not checked
        {Dos(2001, 5, 6, 31, 8, 10), Dos(2001, 5, 6, 23, 8, 10)},  // hour 31
        {Dos(2001, 5, 6, 24, 8, 10), Dos(2001, 5, 6, 23, 8, 10)},
        {Dos(2001, 5, 6, 7, 60, 10), Dos(2001, 5, 6, 7, 59, 10)},
        {Dos(2001, 5, 6, 7, 63, 10), Dos(2001, 5, 6, 7, 59, 10)},
        {Dos(2001, 5, 6, 7, 8, 0) | 30, Dos(2001, 5, 6, 7, 8, 58)},      // 60 s becomes 58
        {Dos(2001, 5, 6, 7, 8, 0) | 29, Dos(2001, 5, 6, 7, 8, 0) | 29},  // 58 s is fine
        {Dos(2001, 0, 6, 7, 8, 10), Dos(2001, 1, 6, 7, 8, 10)},
        {Dos(2001, 13, 6, 7, 8, 10), Dos(2001, 12, 6, 7, 8, 10)},
        {Dos(2001, 15, 6, 7, 8, 10), Dos(2001, 12, 6, 7, 8, 10)},
        {Dos(2001, 5, 0, 7, 8, 10), Dos(2001, 5, 1, 7, 8, 10)},
        {Dos(2100, 5, 6, 7, 8, 10), Dos(2099, 5, 6, 7, 8, 10)},
        {Dos(2099, 5, 6, 7, 8, 10), Dos(2099, 5, 6, 7, 8, 10)},
        {Dos(2107, 12, 31, 23, 59, 58), Dos(2099, 12, 31, 23, 59, 58)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FixDosDateTime(c.in), c.out) << std::hex << c.in;
    }
}

// The time sits in the low 16 bits and the date in the high 16 bits. Here the low word is 13<<11 |
// 45<<5 | 29, where 29 is 58 s halved.
TEST(DosDateTime, PacksAndUnpacksTheBitFields) {
    const uint32_t v = Dos(2024, 2, 29, 13, 45, 58);
    const TDosParts p = UnpackDosDateTime(v);
    EXPECT_EQ(p.Year, 2024);
    EXPECT_EQ(p.Month, 2);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.Hour, 13);
    EXPECT_EQ(p.Minute, 45);
    EXPECT_EQ(p.Second, 58);
    EXPECT_EQ(PackDosDateTime(p), v);
    EXPECT_EQ(v & 0xFFFF, (13u << 11) | (45u << 5) | 29u);  // time in the low word
}

// Every value must convert to a time and back unchanged. This includes both ends of the range,
// 1980-01-01 00:00:00 and 2107-12-31 23:59:58, and values on both sides of the summer-time
// boundary.
TEST_F(DosTimeZone, RoundTripsLocalTimesInAndOutOfDaylightSaving) {
    const uint32_t values[] = {
        Dos(1980, 1, 1, 0, 0, 0),     Dos(1999, 12, 31, 23, 59, 58), Dos(2000, 2, 29, 12, 0, 0),
        Dos(2024, 7, 15, 14, 30, 20), Dos(2024, 1, 15, 14, 30, 20),  Dos(2107, 12, 31, 23, 59, 58),
        Dos(2024, 10, 27, 1, 59, 58),  // the hour before the clocks go back
    };
    for (const uint32_t v : values) {
        TDateTime t = 0;
        ASSERT_TRUE(TryDosDateTimeToTime(v, t)) << std::hex << v;
        EXPECT_EQ(TimeToDosDateTime(t), v) << std::hex << v;
    }
    // Summer time is UTC+2, winter time UTC+1.
    TDateTime summer = 0, winter = 0;
    ASSERT_TRUE(TryDosDateTimeToTime(Dos(2024, 7, 15, 14, 0, 0), summer));
    ASSERT_TRUE(TryDosDateTimeToTime(Dos(2024, 1, 15, 14, 0, 0), winter));
    // The remainder modulo 86400 is the UTC time of day. 14:00 local in July, at UTC+2, is 12:00
    // UTC, which is 43200. In January, at UTC+1, it is 13:00 UTC, which is 46800.
    EXPECT_EQ(summer % 86400, 12 * 3600);
    EXPECT_EQ(winter % 86400, 13 * 3600);
}

// Adding one second gives an odd second, which rounds down to the stored 10 s. One second before
// 1980, two seconds after the last representable value, and time 0 all fall outside the range and
// yield DosDateTimeInvalid.
TEST_F(DosTimeZone, OddSecondsRoundDownAndTheRangeIsEnforced) {
    TDateTime t = 0;
    ASSERT_TRUE(TryDosDateTimeToTime(Dos(2010, 6, 1, 8, 0, 10), t));
    EXPECT_EQ(TimeToDosDateTime(t + 1), Dos(2010, 6, 1, 8, 0, 10));
    ASSERT_TRUE(TryDosDateTimeToTime(Dos(1980, 1, 1, 0, 0, 0), t));
    EXPECT_EQ(TimeToDosDateTime(t - 1), DosDateTimeInvalid);  // 1979
    ASSERT_TRUE(TryDosDateTimeToTime(Dos(2107, 12, 31, 23, 59, 58), t));
    EXPECT_EQ(TimeToDosDateTime(t + 2), DosDateTimeInvalid);  // 2108
    EXPECT_EQ(TimeToDosDateTime(0), DosDateTimeInvalid);      // 1970
}

// Every local time of a year, every 10 minutes, in zones with summer time in either half of
// the year, half-hour offsets and changes of half an hour, read as the C library's mktime
// reads it; at the hour the clocks go back, where a local time names two instants, the earlier.
TEST(DosDateTime, LocalTimesMeanWhatMktimeMakesOfThem) {
    const char* const zones[] = {
        "CET-1CEST,M3.5.0,M10.5.0/3",            // summer time in the middle of the year
        "EST5EDT,M3.2.0,M11.1.0",                // changes at 2:00 local time
        "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",      // changes before midnight
        "AEST-10AEDT,M10.1.0,M4.1.0/3",          // summer time across the new year
        "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // a change of half an hour
        "IST-5:30",                              // a half-hour offset, no summer time
        "UTC0",
    };
    // This test changes TZ without the fixture, so it saves and restores TZ by hand.
    const char* saved = std::getenv("TZ");
    const std::string old = saved ? saved : "";
    for (const char* zone : zones) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        int mismatches = 0;
        // Days 1 to 366 cover the leap year 2024. After five mismatches the loop starts no further
        // days for that zone, so a broken zone cannot flood the output, and the count starts again
        // at zero for each zone.
        for (int day = 1; day <= 366 && mismatches < 5; ++day) {
            for (int minute = 0; minute < 24 * 60; minute += 10) {
                struct tm tm {};
                tm.tm_year = 2024 - 1900;
                tm.tm_mon = 0;
                tm.tm_mday = day;  // normalised by mktime below
                tm.tm_isdst = -1;
                // mktime turns day N of January into a real month and day; for example, day 60
                // becomes 29 February.
                std::mktime(&tm);  // only to turn the day of the year into a date
                tm.tm_hour = minute / 60;
                tm.tm_min = minute % 60;
                tm.tm_sec = 0;
                // tm_isdst is reset because the first mktime stored the flag that was right for
                // midnight. Keeping that flag could shift the result by the summer-time
                // difference.
                tm.tm_isdst = -1;
                const uint32_t v =
                    Dos(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, 0);
                // The copy keeps tm at the requested fields, since mktime may normalise a time
                // that falls in a spring gap. The checks below compare against those requested
                // fields.
                struct tm copy = tm;
                std::time_t expected = std::mktime(&copy);
                // Twice the same local time: the earlier instant.
                struct tm later {};
                // If the instant one hour earlier shows the same local date and time, the local
                // time occurs twice and mktime chose the later instant, so the earlier one is
                // expected. The half-hour check that follows covers the zone whose clocks change
                // by 30 minutes.
                const std::time_t hourBefore = expected - 3600;
                localtime_r(&hourBefore, &later);
                if (later.tm_hour == tm.tm_hour && later.tm_min == tm.tm_min &&
                    later.tm_mday == tm.tm_mday)
                    expected = hourBefore;
                const std::time_t halfBefore = expected - 1800;
                localtime_r(&halfBefore, &later);
                if (later.tm_hour == tm.tm_hour && later.tm_min == tm.tm_min &&
                    later.tm_mday == tm.tm_mday)
                    expected = halfBefore;
                // Even local times that are skipped in spring must convert, and they must give the
                // same instant as mktime.
                TDateTime got = 0;
                ASSERT_TRUE(TryDosDateTimeToTime(v, got)) << zone << std::hex << v;
                if (got != expected) {
                    ++mismatches;
                    ADD_FAILURE() << zone << ": day " << day << " minute " << minute << " got "
                                  << got << " expected " << expected;
                }
            }
        }
    }
    // Restores the saved TZ, or unsets it if there was none, then rereads the zone.
    if (saved)
        ::setenv("TZ", old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// The values rejected here are 29 February 2001, which is not a leap year, days past the month's
// end, month 0 or 13, day 0, hour 24, minute 60, a second field of 30 (60 s), and
// DosDateTimeInvalid. For each of them the output must keep its sentinel 12345.
TEST(DosDateTime, RejectsValuesThatAreNoCalendarDate) {
    const uint32_t bad[] = {
        Dos(2001, 2, 29, 0, 0, 0), Dos(2001, 2, 30, 0, 0, 0), Dos(2001, 4, 31, 0, 0, 0),
        Dos(2001, 0, 1, 0, 0, 0),  Dos(2001, 13, 1, 0, 0, 0), Dos(2001, 1, 0, 0, 0, 0),
        Dos(2001, 1, 1, 24, 0, 0), Dos(2001, 1, 1, 0, 60, 0), Dos(2001, 1, 1, 0, 0, 0) | 30,
        DosDateTimeInvalid,
    };
    for (const uint32_t v : bad) {
        TDateTime t = 12345;
        EXPECT_FALSE(TryDosDateTimeToTime(v, t)) << std::hex << v;
        EXPECT_EQ(t, 12345);
    }
    TDateTime t = 0;
    EXPECT_TRUE(TryDosDateTimeToTime(Dos(2000, 2, 29, 0, 0, 0), t));  // leap year
    EXPECT_TRUE(TryDosDateTimeToTime(Dos(2001, 12, 31, 23, 59, 58), t));
}

// A folder's date can be set, as stat confirms, but reading it returns DosDateTimeInvalid. Setting
// a missing path or an impossible date fails, and the failed set leaves the earlier date in place.
// The last step moves the modification time before 1980, with UTIME_OMIT leaving the access time
// alone.
TEST_F(DosTimeZone, SetsAndReadsFileAndFolderDates) {
    test::TempDir dir;
    const std::string file = dir / "f.txt";
    const std::string folder = dir / "sub";
    test::WriteFileText(file, "x");
    std::filesystem::create_directory(folder);
    const uint32_t when = Dos(2003, 4, 5, 6, 7, 8);

    ASSERT_TRUE(FileSetDosDate(file, when));
    EXPECT_EQ(FileGetDosDate(file), when);
    ASSERT_TRUE(FileSetDosDate(folder, when));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(TimeToDosDateTime(st.st_mtim.tv_sec), when);
    EXPECT_EQ(FileGetDosDate(folder), DosDateTimeInvalid);  // folders have no file date
    EXPECT_EQ(FileGetDosDate(dir / "missing"), DosDateTimeInvalid);
    EXPECT_FALSE(FileSetDosDate(dir / "missing", when));
    EXPECT_FALSE(FileSetDosDate(file, Dos(2003, 2, 30, 0, 0, 0)));
    EXPECT_EQ(FileGetDosDate(file), when);

    // A date before 1980 is outside the DOS range.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {315532800 - 86400 * 400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(FileGetDosDate(file), DosDateTimeInvalid);
}

// The descriptor overloads set and read an open file. Setting through the link's path changes the
// link's own time, not the target's, and reading the link also returns the link's own date.
TEST_F(DosTimeZone, WorksOnOpenFilesAndNeverThroughALink) {
    test::TempDir dir;
    const std::string file = dir / "f.txt";
    const std::string link = dir / "link";
    test::WriteFileText(file, "x");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const uint32_t first = Dos(2010, 1, 2, 3, 4, 6);
    const uint32_t second = Dos(2020, 11, 12, 13, 14, 16);

    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(FileSetDosDate(fd, first));
    EXPECT_EQ(FileGetDosDate(fd), first);
    ::close(fd);

    EXPECT_TRUE(FileSetDosDate(link, second));  // changes the link itself
    EXPECT_EQ(FileGetDosDate(file), first);
    EXPECT_EQ(FileGetDosDate(link), second);
}

}  // namespace
}  // namespace tessary
