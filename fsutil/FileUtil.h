#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/AbsentFeatures.h"
#include "platform/DosTime.h"
#include "platform/Path.h"
#include "platform/TempFile.h"

namespace tessary {

// Turns every "\" into "/" (the separator of stored names); changes s and returns it.
std::string& ToZipSlashes(std::string& s);
// Turns a stored name's separators into the in-memory separator; changes s and returns it. On
// systems whose separator is "/" that means every "\" becomes "/", as both separate folders.
std::string& ToDosSlashes(std::string& s);

// The last count characters of s (all of s when it is shorter; none when count <= 0).
std::string LastChars(const std::string& s, int64_t count);
// The first count characters of s (none when count <= 0).
std::string FirstChars(const std::string& s, int64_t count);
// True when s holds one of the wildcard characters "*", "?", "<", ">", "|".
bool HasWildcard(std::string_view s);

// The file's last-write time: its packed DOS date (all ones when it is missing, is a folder or
// lies outside the DOS range) made valid by FixDosDateTime, as a date-time value; the current
// time when that is no calendar date. Never raises.
TDateTime FileDate(const std::string& path);

// Creates every missing folder of the path; failures are not reported.
void MakeDirs(const std::string& path);
// True when something other than a folder exists under that name. A symbolic link is never
// followed: it counts as a file, even when it points to a folder.
bool IsFile(const std::string& path);
// True when a folder (not a link to one) exists under that name.
bool IsFolder(const std::string& path);
// The current working folder, or "" when it cannot be determined.
std::string CurrentDir();

// Renames source to target, replacing an existing target in one atomic step, so that one of the
// two files always exists under the target name. False (nothing changed) when the rename is not
// possible, for instance across file systems. Never raises.
bool RenameOver(const std::string& source, const std::string& target);
// RenameOver, and when that fails a byte copy of source into a new or emptied target, committed
// to the disk. A copy of no bytes shows "Could not copy from <source> -> <target>". Errors
// opening, reading or writing raise the file-stream exceptions and remove the partial target.
// The source is never deleted.
void MoveOrCopyFile(const std::string& source, const std::string& target);

}  // namespace tessary
