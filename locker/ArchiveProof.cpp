#include "locker/ArchiveProof.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "archive/Crc32.h"
#include "archive/ZipReader.h"
#include "archive/ZipRecords.h"
#include "platform/Path.h"
#include "platform/ReadAt.h"

namespace tessary {

namespace {

constexpr size_t kReadBackBuffer = 1 << 20;
// Archives of fewer stored bytes are read back on one thread.
constexpr int64_t kTwoThreadsFrom = 4 << 20;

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

// Step 3, for a run of entries: each one's stored bytes, read back, give the checksum taken
// while writing them. onBytes hears of every piece read; once stop is set the run ends early.
std::optional<TProofFailure> ReadBackRun(std::span<const TZipEntryCheck> checks, int fd,
                                         const std::function<void(int64_t)>& onBytes,
                                         const std::atomic<bool>& stop) {
    auto buffer = std::make_unique<uint8_t[]>(kReadBackBuffer);
    for (const TZipEntryCheck& check : checks) {
        if (stop.load(std::memory_order_relaxed)) return std::nullopt;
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
            onBytes(got);
        }
        if (check.StoredSize > 0 && ~crc != check.StoredCRC)
            return Fail("an entry's stored bytes differ from what was written", check.StoredName);
    }
    return std::nullopt;
}

// Sets a flag when it goes out of scope: while an exception passes, it stops a helper that is
// about to be joined.
struct TRaiseOnExit {
    std::atomic<bool>& flag;
    ~TRaiseOnExit() { flag = true; }
};

// Step 3: every entry's stored bytes, read back, give the checksum taken while writing them.
// Two threads share the reading: this one takes the entries up to half of the bytes and tells
// progress, a helper the rest. The failure told is that of the first entry that fails, as on
// one thread.
std::optional<TProofFailure> ReadBack(const std::vector<TZipEntryCheck>& checks, int fd,
                                      int64_t& bytesRead, const TWorkProgress& progress) {
    int64_t total = 0;
    for (const TZipEntryCheck& check : checks)
        total += check.StoredSize;
    // The helper's share starts at the first entry that begins past half of the bytes.
    size_t split = checks.size();
    if (total >= kTwoThreadsFrom) {
        int64_t before = 0;
        split = 0;
        while (split < checks.size() && before < total / 2)
            before += checks[split++].StoredSize;
    }
    std::span<const TZipEntryCheck> mine(checks.data(), split);
    const std::span<const TZipEntryCheck> theirs(checks.data() + split, checks.size() - split);

    std::atomic<int64_t> helperBytes{0};
    std::atomic<bool> stop{false};
    std::optional<TProofFailure> helperFailure;
    int64_t myBytes = 0;
    std::optional<TProofFailure> failure;
    {
        std::jthread helper;
        if (!theirs.empty()) {
            try {
                helper = std::jthread([&] {
                    helperFailure = ReadBackRun(
                        theirs, fd, [&](int64_t n) { helperBytes += n; }, stop);
                });
            } catch (const std::system_error&) {
                // No second thread: this one reads everything.
                mine = std::span<const TZipEntryCheck>(checks);
            }
        }
        const TRaiseOnExit stopHelper{stop};  // when progress raises, before the helper is joined
        const auto onBytes = [&](int64_t n) {
            myBytes += n;
            if (progress) progress(myBytes + helperBytes.load(), total);
        };
        failure = ReadBackRun(mine, fd, onBytes, std::atomic<bool>{false});
        // The helper reads to its end unless an earlier entry failed here already.
        if (failure) stop = true;
        if (helper.joinable()) helper.join();
    }
    bytesRead = myBytes + helperBytes.load();
    return failure ? failure : helperFailure;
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
