// tessary list: the directory of an archive.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>

#include "archive/AesCipher.h"
#include "archive/CompressionMethods.h"
#include "archive/ZipReader.h"
#include "cli/Commands.h"

namespace tessary::cli {

namespace {

// Named cases cover the methods listed here, and the four Reduced factors share one name.
const char* MethodName(TZipMethod method) {
    switch (method) {
        case TZipMethod::Stored:
            return "Stored";
        case TZipMethod::Shrunk:
            return "Shrunk";
        case TZipMethod::ReducedFactor1:
        case TZipMethod::ReducedFactor2:
        case TZipMethod::ReducedFactor3:
        case TZipMethod::ReducedFactor4:
            return "Reduced";
        case TZipMethod::Imploded:
            return "Imploded";
        case TZipMethod::Deflated:
            return "Deflated";
        default: {
            // Methods the reader does not decode are shown by their names all the same.
            const std::string_view name = CompressionMethodName(method);
            return name.empty() ? "Unknown" : name.data();
        }
    }
}

// How an entry is encrypted: "AES-256" (AES-128, AES-192), "traditional" (the classic ZIP
// cipher) or "no".
std::string EncryptionText(const TZipHeaderInfo& h) {
    if (h.IsAes()) {
        // An AES entry without AES data or with an unknown strength shows AES-?.
        if (h.Aes && IsAesStrength(h.Aes->Strength))
            return "AES-" + std::to_string(AesBits(static_cast<TAesStrength>(h.Aes->Strength)));
        return "AES-?";
    }
    return h.Encrypted() ? "traditional" : "no";
}

// Local time as YYYY-MM-DD HH:MM; a time of zero or less, or one localtime_r cannot convert, keeps
// the dashed placeholder.
std::string DateText(TDateTime when) {
    std::tm local{};
    char text[32] = "----------  --:--";
    if (when > 0 && localtime_r(&when, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// The saving in percent (0 for an empty entry; negative when the entry grew).
int Ratio(uint64_t size, uint64_t packed) {
    // Truncated toward zero: 1000 bytes packed to 400 give 60, packed to 1100 give -10.
    if (size == 0) return 0;
    return static_cast<int>((static_cast<double>(size) - static_cast<double>(packed)) * 100.0 /
                            static_cast<double>(size));
}

}  // namespace

int RunList(const std::string& archive) {
    std::error_code ec;
    // A folder or a missing path fails before the reader opens anything; exists only picks the
    // message.
    if (!std::filesystem::is_regular_file(archive, ec)) {
        Error(archive + (std::filesystem::exists(archive, ec) ? ": not a file"
                                                              : ": No such file or directory"));
        return kExitFailure;
    }
    TZipReader reader;
    reader.DoProcessMessages = false;
    try {
        // Set before SetZipName and ReadZip, the calls that read the archive.
        reader.IncompleteZipMode = izAssumeBad;
        reader.SetZipName(archive);
        reader.ReadZip();
        // A split archive with a missing volume is not listed at all.
        if (const std::string missing = reader.MissingVolume(); !missing.empty()) {
            Error(archive + ": a volume of the split archive is missing: " + missing);
            return kExitFailure;
        }
        // Warnings and directory damage are reported, but the listing goes on; damage later turns
        // the exit code into kExitPartial.
        if (!reader.Warning().empty()) Error("warning: " + archive + ": " + reader.Warning());
        if (!reader.DirectoryDamage().empty())
            Error("warning: " + archive + ": the archive is damaged: " + reader.DirectoryDamage());
        std::printf("Archive: %s\n", archive.c_str());
        const std::string comment = reader.ZipComment();
        if (!comment.empty()) std::printf("Comment: %s\n", comment.c_str());
        // These column widths match each row and the totals line; the 87 dashes span them.
        std::printf("%10s  %-8s %10s %5s  %-16s  %-11s  %s\n", "Length", "Method", "Size", "Cmpr",
                    "Date    Time", "Encryption", "Name");
        std::printf("%s\n", std::string(87, '-').c_str());
        uint64_t totalSize = 0;
        uint64_t totalPacked = 0;
        for (int i = 0; i < reader.Count(); ++i) {
            const TZipHeaderInfo& h = reader.Entry(i);
            // Negative sizes count as 0, so the unsigned totals and the ratio stay meaningful.
            const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(h.UncompressedSize, 0));
            const uint64_t packed = static_cast<uint64_t>(std::max<int64_t>(h.CompressedSize, 0));
            totalSize += size;
            totalPacked += packed;
            // An AES entry shows the method of its data; the encryption has its own column.
            std::printf("%10llu  %-8s %10llu %4d%%  %-16s  %-11s  %s\n",
                        static_cast<unsigned long long>(size), MethodName(h.DataZipMethod()),
                        static_cast<unsigned long long>(packed), Ratio(size, packed),
                        DateText(reader.FileDateTime(i)).c_str(), EncryptionText(h).c_str(),
                        h.FullName().c_str());
            const std::string entryComment = reader.FileComment(i);
            // An entry's comment gets its own line, indented 12 spaces.
            if (!entryComment.empty()) std::printf("%12s%s\n", "", entryComment.c_str());
        }
        std::printf("%s\n", std::string(87, '-').c_str());
        // The totals line reuses the row layout, with the entry count in the name column and entry
        // or entries by the count.
        std::printf("%10llu  %-8s %10llu %4d%%  %-16s  %-11s  %d %s\n",
                    static_cast<unsigned long long>(totalSize), "",
                    static_cast<unsigned long long>(totalPacked), Ratio(totalSize, totalPacked), "",
                    "", reader.Count(), reader.Count() == 1 ? "entry" : "entries");
    } catch (const std::exception& e) {
        // An exception while reading ends the command with kExitFailure; lines already printed
        // stay on the screen.
        Error(archive + ": " + e.what());
        return kExitFailure;
    }
    // Damage in the directory gives kExitPartial even though the listing was printed.
    return reader.DirectoryDamage().empty() ? kExitOk : kExitPartial;
}

}  // namespace tessary::cli
