/*
 * Tests UniqueTempName, which creates an empty regular file whose name starts with "LXQ" in the
 * given folder and returns its path; it throws EFOpenError when the folder is missing. Also tests
 * TempDirectory, which picks the given folder if it is an existing folder, else TMPDIR if that is
 * one, else "/tmp". ScopedTmpDir sets TMPDIR for one block.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/Exceptions.h"
#include "platform/TempFile.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Sets or removes TMPDIR for one test and puts the old value back.
class ScopedTmpDir {
  public:
    explicit ScopedTmpDir(const std::optional<std::string>& value) {
        // The old value is saved before the change. An unset TMPDIR leaves old_ empty, so the
        // destructor unsets it again.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~ScopedTmpDir() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

  private:
    std::optional<std::string> old_;
};

TEST(TempFile, CreatesEmptyUniqueFilesWithThePrefix) {
    test::TempDir dir;
    // The folder is given with and without a trailing slash, and both forms must give files
    // directly in that folder.
    for (const std::string& folder : {dir.Path().string(), dir.Path().string() + "/"}) {
        const std::string a = UniqueTempName(folder);
        const std::string b = UniqueTempName(folder);
        EXPECT_NE(a, b);
        for (const std::string& name : {a, b}) {
            const fs::path p(name);
            EXPECT_EQ(p.parent_path(), dir.Path());
            EXPECT_EQ(p.filename().string().substr(0, 3), "LXQ");
            ASSERT_TRUE(fs::is_regular_file(p));
            EXPECT_EQ(fs::file_size(p), 0u);
        }
    }
    EXPECT_THROW(UniqueTempName(dir / "missing"), EFOpenError);
}

TEST(TempFile, TempDirectoryPrefersTheGivenFolderThenTmpdirThenTmp) {
    test::TempDir dir;
    const std::string given = dir / "given";
    const std::string env = dir / "env";
    fs::create_directory(given);
    fs::create_directory(env);
    test::WriteFileText(dir / "file", "");
    {
        ScopedTmpDir t(env);
        EXPECT_EQ(TempDirectory(given), given);
        EXPECT_EQ(TempDirectory(""), env);
        EXPECT_EQ(TempDirectory(dir / "missing"), env);
        EXPECT_EQ(TempDirectory(dir / "file"), env);  // a file is no folder
    }
    {
        // A TMPDIR that names a missing folder is passed over like an unset one.
        ScopedTmpDir t(dir / "missing");
        EXPECT_EQ(TempDirectory(""), "/tmp");
    }
    {
        ScopedTmpDir t(std::nullopt);
        EXPECT_EQ(TempDirectory(""), "/tmp");
    }
}

}  // namespace
}  // namespace tessary
