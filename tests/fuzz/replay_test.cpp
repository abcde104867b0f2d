// Every input of the fuzz corpus goes through the fuzzers' entry points: what once made a
// decoder or the reader fail is checked again in every build, under the sanitizers in theirs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/FuzzTargets.h"
#include "support/TestSupport.h"

namespace tessary::test {
namespace {

std::vector<std::filesystem::path> CorpusOf(const std::string& fuzzer) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TestDataDir() / "fuzz" / fuzzer))
        if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
}

TEST(FuzzReplay, InflateCorpus) {
    const auto files = CorpusOf("inflate");
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        FuzzInflate(ReadFileBytes(file));
    }
}

TEST(FuzzReplay, LegacyCorpus) {
    const auto files = CorpusOf("legacy");
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        FuzzLegacy(ReadFileBytes(file));
    }
}

TEST(FuzzReplay, ArchiveCorpus) {
    const auto files = CorpusOf("archive");
    ASSERT_FALSE(files.empty());
    const TempDir folder;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        FuzzArchive(ReadFileBytes(file), folder.Path().string());
    }
}

// The update's corpus is the archive fuzzer's: the same hostile archives, updated.
TEST(FuzzReplay, UpdateOfArchiveCorpus) {
    const auto files = CorpusOf("archive");
    ASSERT_FALSE(files.empty());
    const TempDir folder;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        FuzzUpdate(ReadFileBytes(file), folder.Path().string());
    }
}

}  // namespace
}  // namespace tessary::test
