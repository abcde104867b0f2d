#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary {

// What kept an entry from coming back in an extraction.
enum class TExtractProblemKind : uint8_t {
    BadPassword,   // the archive password does not open the entry
    NotReplaced,   // the target exists and the overwrite policy or the user kept it
    CreateError,   // the target can not or must not be written
    Unreadable,    // the entry's local header can not be read
    BadCrc,        // the data does not match its CRC
    SizeMismatch,  // the data is not as long as the directory says
    WriteError,    // writing the file failed
    DiskFull,      // writing the file failed for want of space
    Unsupported,   // the entry's compression method is not one the reader decodes
    AuthFailed,    // an AES entry's authentication code does not match its data
};

// One entry that did not come back, with a sentence a user understands.
struct TExtractProblem {
    std::string Name;  // the entry's stored name, folder included
    TExtractProblemKind Kind = TExtractProblemKind::CreateError;
    std::string Detail;  // "wrong archive password", "disk full while writing <file>", ...
};

// What one extraction (or check) of selected entries came to.
struct TExtractOutcome {
    int Selected = 0;        // entries chosen, folder entries included
    int Extracted = 0;       // entries completed
    int Skipped = 0;         // entries given up before decoding
    int Failed = 0;          // entries whose data did not pass its checks, or of an unknown method
    bool Completed = false;  // the extraction ran to its end
    // Every entry that did not come back and why, in the order met.
    std::vector<TExtractProblem> Problems;

    bool AllExtracted() const { return Completed && Extracted == Selected; }
};

}  // namespace tessary
