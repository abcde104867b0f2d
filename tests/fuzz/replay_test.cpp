// Every input of the fuzz corpus goes through the fuzzers' entry points: what once made a
// decoder or the reader fail is checked again in every build, under the sanitizers in theirs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "support/FuzzTargets.h"
#include "support/TestSupport.h"

namespace tessary::test {
namespace {

// Feeds every file of the corpus folder to body.
void Replay(const std::string& corpus, const std::function<void(std::span<const uint8_t>)>& body) {
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TestDataDir() / "fuzz" / corpus)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        body(ReadFileBytes(entry.path()));
        ++inputs;
    }
    EXPECT_GT(inputs, 0) << corpus;
}

TEST(FuzzReplay, InflateCorpus) {
    Replay("inflate", FuzzInflate);
}

TEST(FuzzReplay, LegacyCorpus) {
    Replay("legacy", FuzzLegacy);
}

TEST(FuzzReplay, ArchiveCorpus) {
    const TempDir folder;
    Replay("archive",
           [&](std::span<const uint8_t> data) { FuzzArchive(data, folder.Path().string()); });
}

// The update's corpus is the archive fuzzer's: the same hostile archives, updated.
TEST(FuzzReplay, UpdateOfArchiveCorpus) {
    const TempDir folder;
    Replay("archive",
           [&](std::span<const uint8_t> data) { FuzzUpdate(data, folder.Path().string()); });
}

}  // namespace
}  // namespace tessary::test
