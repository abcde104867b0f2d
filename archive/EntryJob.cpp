#include "archive/EntryJob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "archive/CompressionMethods.h"
#include "archive/Inflate.h"
#include "archive/InflateTables.h"
#include "archive/ZipExceptions.h"
#include "platform/FileAttributes.h"
#include "platform/FileTime.h"

namespace tessary {

bool TAesEntry::Open(std::string_view password) {
    TAesKeys keys = DeriveAesKeys(Strength, password, Salt());
    const auto* verifier = Head.data() + AesSaltSize(Strength);
    if (!std::equal(keys.Verifier.begin(), keys.Verifier.end(), verifier)) return false;
    Keys = keys;
    return true;
}

void TEntryJob::NoteBlock(int64_t written, int32_t count) {
    if (!TrackBlocks) return;
    const std::lock_guard lock(BlocksMutex);
    Blocks.emplace_back(written, count);
}

std::vector<std::pair<int64_t, int32_t>> TEntryJob::NewBlocks() {
    const std::lock_guard lock(BlocksMutex);
    std::vector<std::pair<int64_t, int32_t>> fresh(Blocks.begin() + BlocksReported, Blocks.end());
    BlocksReported = Blocks.size();
    return fresh;
}

namespace {

// Decodes the data; false when the output refused a write.
bool Decode(TEntryJob& job, TExtractContext& context) {
    try {
        if (job.Method == kMethodStored) {
            context.CopyStored();
        } else if (context.DecodeEntry(job.Method, job.Flags, job.Compressed) ==
                   kInflateOutOfMemory) {
            job.OutOfMemory = true;
        }
    } catch (const EBiggerThanUncompressed&) {
        job.Decoded = false;
    } catch (const ECantWriteUCF&) {
        return false;
    }
    return true;
}

// Gives sound data its time, attributes and name.
void Commit(TEntryJob& job) {
    if (job.Output.IsSink()) {
        job.Committed = job.Output.Commit(job.Target);
        return;
    }
    // Through the open file: no second lookup of its name.
    SetModifiedTime(job.Output.Handle(), job.ModTimeUtc, job.DosTime);
    if (job.RestoreMode) RestoreAttributes(job.Output.Handle(), job.ExternalAttributes, job.Host);
    if (job.Output.Commit(job.Target)) {
        job.Committed = true;
    } else {
        job.CommitError = errno != 0 ? errno : EIO;
    }
}

}  // namespace

void RunEntryJob(TEntryJob& job, TExtractContext& context, TEntryRange& range,
                 TExtractContext::TDecipher decipher, TExtractContext::TBlockWritten blockWritten) {
    try {
        TAesCipher* aes = nullptr;
        if (job.Aes) {
            // The keys are derived here unless the password was checked before, so that
            // entries derive them at once on several threads.
            if (!job.Aes->Keys && !job.Aes->Open(job.Password)) {
                job.BadPassword = true;
                job.Output.Discard();
                return;
            }
            aes = &context.Aes();
            aes->Start(*job.Aes->Keys);
            decipher = [aes](uint8_t* buffer, int32_t count) {
                aes->Decrypt(buffer, static_cast<size_t>(count));
            };
        }
        context.BeginEntry(range, job.Output.Stream(), job.Compressed, job.Limit,
                           std::move(decipher), std::move(blockWritten));
        const bool wrote = Decode(job, context);
        // The authentication code covers all the stored bytes.
        if (aes && wrote && job.Decoded) job.Authentic = context.FinishAes(*aes);
        job.Written = context.BytesWritten();
        job.Crc = context.Crc();
        // The output is closed in any case, so that a write failure shows in its error.
        if (!job.Output.Close() || !wrote) {
            job.WriteFailed = true;
            return;
        }
        if (job.DataSound()) {
            Commit(job);
        } else {
            // The data did not come out right: the file is dropped, the target left as it was.
            job.Output.Discard();
        }
    } catch (...) {
        job.Error = std::current_exception();
    }
}

}  // namespace tessary
