// The legacy methods (shrink, reduce, implode) inside AES entries: the entries of the legacy
// samples are sealed as AE-1 entries and must extract as the plain samples do.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/ExtraFields.h"
#include "archive/ZipReader.h"
#include "platform/Endian.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempDir;

// This one password seals every copied entry and also opens the sealed archive. The plain samples
// are extracted with an empty password.
constexpr const char* kPassword = "legacy inside";

// The sample's entries re-written as AES-256 entries (AE-1, with the CRC) holding the same
// compressed bytes.
std::vector<uint8_t> SealedCopy(const std::string& sample, int& entries) {
    const std::vector<uint8_t> bytes = ReadFileBytes(sample);
    TZipReader reader;
    reader.SetZipName(sample);
    reader.ReadZip();
    std::vector<uint8_t> out;
    std::vector<uint8_t> central;
    entries = 0;
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        // Entries with an empty FileName, and entries that are already encrypted, are neither
        // copied nor counted.
        if (h.FileName().empty() || h.Encrypted()) continue;
        // The data starts after the 30-byte fixed local header, the name (length at offset 26) and
        // the extra field (length at offset 28). For example, a header at 100 with a 12-byte name
        // and no extra field puts the data at 142.
        const size_t local = static_cast<size_t>(h.RelativeOffset);
        const size_t start =
            local + 30 + GetU16(bytes.data() + local + 26) + GetU16(bytes.data() + local + 28);
        // The compressed bytes are copied unchanged, so the original method still has to decode
        // them after decryption.
        std::vector<uint8_t> data(
            bytes.begin() + static_cast<std::ptrdiff_t>(start),
            bytes.begin() + static_cast<std::ptrdiff_t>(start) + h.CompressedSize);
        uint8_t salt[16];
        // Each entry gets a fresh salt, and its keys are derived from that salt.
        MakeAesSalt(TAesStrength::Aes256, salt);
        const TAesKeys keys = DeriveAesKeys(TAesStrength::Aes256, kPassword, salt);
        TAesCipher cipher;
        cipher.Start(keys);
        cipher.Encrypt(data.data(), data.size());
        // The code is taken after Encrypt, so it covers the encrypted bytes.
        const auto code = cipher.AuthCode();
        // The stored layout is the 16-byte salt, the verifier, the encrypted data and the code.
        // The header sizes below therefore count all of these.
        std::vector<uint8_t> stored(salt, salt + 16);
        stored.insert(stored.end(), keys.Verifier.begin(), keys.Verifier.end());
        stored.insert(stored.end(), data.begin(), data.end());
        stored.insert(stored.end(), code.begin(), code.end());

        TAesExtra aes;
        // Version 1 (AE-1) keeps the real CRC. Strength 3 is AES-256. Method carries the real
        // compression method, because the header method becomes 99.
        aes.Version = 1;
        aes.Strength = 3;
        aes.Method = h.CompressionMethod;
        const std::vector<uint8_t> extra = aes.Encode();
        const std::string name = h.FullName();
        // Bits 1 and 2 keep the method's options, and bit 0 marks the entry as encrypted. Any
        // other bits of the original flags are dropped.
        const uint16_t flags = static_cast<uint16_t>((h.Flags & 0x06) | 1);
        // The offset is taken before this entry is appended, so the central record points at its
        // local header.
        const uint32_t offset = static_cast<uint32_t>(out.size());
        // Only the first 30 bytes form the local header. The rest of the 46-byte buffer stays
        // unused.
        uint8_t rec[46] = {};
        PutU32(rec, 0x04034B50);
        PutU16(rec + 4, 51);
        PutU16(rec + 6, flags);
        PutU16(rec + 8, 99);
        PutU32(rec + 10, h.LastModTimeDate);
        PutU32(rec + 14, h.CRC32);
        PutU32(rec + 18, static_cast<uint32_t>(stored.size()));
        PutU32(rec + 22, static_cast<uint32_t>(h.UncompressedSize));
        PutU16(rec + 26, static_cast<uint16_t>(name.size()));
        PutU16(rec + 28, static_cast<uint16_t>(extra.size()));
        out.insert(out.end(), rec, rec + 30);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), extra.begin(), extra.end());
        out.insert(out.end(), stored.begin(), stored.end());

        uint8_t c[46] = {};
        PutU32(c, 0x02014B50);
        // The high byte 3 marks Unix as the host, so the external attributes below are read as a
        // Unix mode.
        PutU16(c + 4, 0x0314);
        PutU16(c + 6, 51);
        PutU16(c + 8, flags);
        PutU16(c + 10, 99);
        PutU32(c + 12, h.LastModTimeDate);
        PutU32(c + 16, h.CRC32);
        PutU32(c + 20, static_cast<uint32_t>(stored.size()));
        PutU32(c + 24, static_cast<uint32_t>(h.UncompressedSize));
        PutU16(c + 28, static_cast<uint16_t>(name.size()));
        PutU16(c + 30, static_cast<uint16_t>(extra.size()));
        // The regular-file mode 0100644 goes in the high 16 bits, and the DOS archive bit 0x20 in
        // the low bits.
        PutU32(c + 38, (0100644u << 16) | 0x20);
        PutU32(c + 42, offset);
        central.insert(central.end(), c, c + 46);
        central.insert(central.end(), name.begin(), name.end());
        central.insert(central.end(), extra.begin(), extra.end());
        ++entries;
    }
    const uint32_t centralOffset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), central.begin(), central.end());
    // The disk numbers and comment length stay zero. The entry count is written both as this
    // disk's count and as the total.
    uint8_t end[22] = {};
    PutU32(end, 0x06054B50);
    PutU16(end + 8, static_cast<uint16_t>(entries));
    PutU16(end + 10, static_cast<uint16_t>(entries));
    PutU32(end + 12, static_cast<uint32_t>(central.size()));
    PutU32(end + 16, centralOffset);
    out.insert(out.end(), end, end + 22);
    return out;
}

// Every file below a folder with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(const fs::path& root) {
    // Keys are paths relative to root, and std::map keeps them ordered. Two trees therefore
    // compare equal exactly when they hold the same relative names with the same bytes.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadFileBytes(e);
    return files;
}

int ExtractAll(const std::string& archive, const std::string& dest, const std::string& password) {
    TZipReader r;
    r.DoProcessMessages = false;
    r.SetZipName(archive);
    r.SetDestDir(dest);
    r.DoAll = true;
    r.RecreateDirs = true;
    r.OverwriteMode = TUZOverwriteMode::Always;
    r.Password = password;
    return r.UnZip();
}

TEST(AesLegacy, LegacyMethodsInsideAesEntries) {
    int samples = 0;
    for (const auto& e : fs::directory_iterator(test::TestDataDir() / "legacy")) {
        const std::string ext = e.path().extension().string();
        if (ext != ".zip" && ext != ".ZIP") continue;
        SCOPED_TRACE(e.path().filename().string());
        TempDir dir;
        int entries = 0;
        const std::vector<uint8_t> sealed = SealedCopy(e.path().string(), entries);
        if (entries == 0) continue;
        ++samples;
        test::WriteFileBytes(dir.Path() / "sealed.zip", sealed);
        // The result of the plain extraction is not checked; its tree only serves as the
        // reference.
        ExtractAll(e.path().string(), dir / "plain", "");
        // The sealed extraction must return the number of entries that were sealed.
        EXPECT_EQ(ExtractAll(dir / "sealed.zip", dir / "sealed", kPassword), entries);
        const auto plain = Tree(dir.Path() / "plain");
        EXPECT_FALSE(plain.empty());
        EXPECT_EQ(Tree(dir.Path() / "sealed"), plain);
    }
    // At least five samples must yield entries that can be sealed.
    EXPECT_GE(samples, 5);
}

}  // namespace
}  // namespace tessary
