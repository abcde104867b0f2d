#include "locker/ArchiveProof.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "archive/Crc32.h"
#include "archive/ZipReader.h"
#include "archive/ZipRecords.h"
#include "platform/Path.h"
#include "platform/ReadAt.h"

namespace tessary {

namespace {

constexpr size_t kReadBackBuffer = 1 << 20;

std::optional<TProofFailure> Fail(std::string reason, std::string path = "") {
    return TProofFailure{std::move(reason), std::move(path), false};
}

std::optional<TProofFailure> Changed(const std::string& path) {
    return TProofFailure{"changed while it was being locked", path, true};
}

// Step 1: the entries written are the inventory, one for one.
std::optional<TProofFailure> MatchEntries(const TInventory& inv,
                                          const std::vector<TZipEntryCheck>& checks) {
    std::map<std::string, const TInventoryItem*> wanted;
    for (const TInventoryItem& item : inv.Items)
        wanted.emplace(item.Path, &item);
    size_t matched = 0;
    for (const TZipEntryCheck& check : checks) {
        if (check.Copied) return Fail("an entry was carried over from an older archive");
        const std::string path = WithoutTrailingSlashes(check.Path);
        const auto it = wanted.find(path);
        if (it == wanted.end())
            return Fail("an entry that is not part of the selection", check.StoredName);
        if (it->second == nullptr) return Fail("an item was packed twice", path);
        const TInventoryItem& item = *it->second;
        if (item.Folder() != check.Folder) return Changed(path);
        const bool same = item.Folder() ? check.Source.SameItem(item.Id) : check.Source == item.Id;
        if (!same) return Changed(path);
        it->second = nullptr;
        ++matched;
    }
    if (matched != inv.Items.size()) {
        for (const auto& [path, item] : wanted)
            if (item != nullptr) return Fail("was not packed", path);
    }
    return std::nullopt;
}

// Step 2: the directory read back names exactly these entries.
std::optional<TProofFailure> MatchDirectory(const TInventory& inv,
                                            const std::vector<TZipEntryCheck>& checks,
                                            const std::string& archivePath) {
    std::map<std::string, const TZipEntryCheck*> byName;
    for (const TZipEntryCheck& check : checks)
        if (!byName.emplace(check.StoredName, &check).second)
            return Fail("a stored name repeats", check.StoredName);
    std::map<std::string, int64_t> sizes;
    for (const TInventoryItem& item : inv.Items)
        sizes[item.Path] = item.Id.Size;

    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(archivePath);
    reader.ReadZip();
    if (!reader.DirectoryDamage().empty())
        return Fail("the archive is damaged: " + reader.DirectoryDamage());
    if (reader.Count() != static_cast<int>(checks.size()))
        return Fail("the archive's directory has another number of entries");
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        const auto it = byName.find(h.FullName());
        if (it == byName.end() || it->second == nullptr)
            return Fail("the directory names an unknown entry", h.FullName());
        const TZipEntryCheck& check = *it->second;
        it->second = nullptr;
        if (h.RelativeOffset != check.HeaderOffset)
            return Fail("an entry's offset differs", check.StoredName);
        if (check.Folder) continue;
        // An AES entry of the AE-2 kind shows no CRC; its stored bytes are checked below.
        const bool noCrc = h.IsAes() && h.Aes && h.Aes->Version == 2;
        if (h.CompressedSize != check.StoredSize || h.CRC32 != (noCrc ? 0 : check.ReadCRC))
            return Fail("an entry's size or checksum differs", check.StoredName);
        if (h.DataZipMethod() != TZipMethod::Stored || !h.Encrypted())
            return Fail("an entry is not stored encrypted", check.StoredName);
        const auto sz = sizes.find(WithoutTrailingSlashes(check.Path));
        if (sz == sizes.end() || h.UncompressedSize != sz->second)
            return Changed(WithoutTrailingSlashes(check.Path));
        // The file did not change between the checksum pass and the encrypted pass.
        if (!check.HadPrepass || check.PrepassCRC != check.ReadCRC)
            return Changed(WithoutTrailingSlashes(check.Path));
    }
    return std::nullopt;
}

// Step 3: every entry's stored bytes, read back, give the checksum taken while writing them.
std::optional<TProofFailure> ReadBack(const std::vector<TZipEntryCheck>& checks, int fd,
                                      int64_t& bytesRead, const TWorkProgress& progress) {
    auto buffer = std::make_unique<uint8_t[]>(kReadBackBuffer);
    int64_t total = 0;
    for (const TZipEntryCheck& check : checks)
        total += check.StoredSize;
    for (const TZipEntryCheck& check : checks) {
        std::array<uint8_t, TLocalHeaderRecord::kSize> local{};
        if (ReadAt(fd, local.data(), local.size(), check.HeaderOffset) !=
            static_cast<int64_t>(local.size()))
            return Fail("a local header can not be read back", check.StoredName);
        // Read with the signature the writer used.
        const std::optional<TLocalHeaderRecord> header = TLocalHeaderRecord::Parse(local, LocalSig);
        if (!header || check.DataOffset != check.HeaderOffset + header->TotalSize())
            return Fail("a local header does not match", check.StoredName);
        uint32_t crc = 0xFFFFFFFFu;
        int64_t done = 0;
        while (done < check.StoredSize) {
            const size_t want =
                static_cast<size_t>(std::min<int64_t>(kReadBackBuffer, check.StoredSize - done));
            const int64_t got = ReadAt(fd, buffer.get(), want, check.DataOffset + done);
            if (got <= 0) return Fail("an entry's data can not be read back", check.StoredName);
            crc = UpdateCRC32(crc, buffer.get(), static_cast<size_t>(got));
            done += got;
            if (progress) progress(bytesRead + done, total);
        }
        bytesRead += done;
        if (check.StoredSize > 0 && ~crc != check.StoredCRC)
            return Fail("an entry's stored bytes differ from what was written", check.StoredName);
    }
    return std::nullopt;
}

}  // namespace

std::optional<TProofFailure> ProveArchive(const TInventory& inventory,
                                          const std::vector<TZipEntryCheck>& checks,
                                          const std::string& archivePath, int archiveFd,
                                          int64_t& bytesRead, const TWorkProgress& progress) {
    bytesRead = 0;
    if (auto failure = MatchEntries(inventory, checks)) return failure;
    if (auto failure = MatchDirectory(inventory, checks, archivePath)) return failure;
    return ReadBack(checks, archiveFd, bytesRead, progress);
}

}  // namespace tessary
