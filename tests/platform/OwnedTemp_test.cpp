// Owned temporaries: the debris of a dead creator is removed, the files of a live one and every
// other name are kept.
#include "platform/OwnedTemp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

TEST(OwnedTemp, DeadCreatorsDebrisGoesLiveFilesAndOtherNamesStay) {
    test::TempDir dir;
    const std::string folder = dir.Path().string();
    // A creator that dies without closing or removing its file (as a killed process would).
    const pid_t pid = ::fork();
    if (pid == 0) {
        const TOwnedTemp t = CreateOwnedTemp(folder, "lock", 0600);
        ::_exit(t ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const TOwnedTemp live = CreateOwnedTemp(folder, "x", 0600);
    ASSERT_TRUE(live);
    EXPECT_EQ(fs::status(live.Path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    test::WriteFileText(dir.Path() / ".tsy", "not ours: no tag");
    test::WriteFileText(dir.Path() / "notes.tsy-1", "not ours");
    fs::create_directory(dir.Path() / ".tsy-folder-abc");

    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path()))
        ++entries;
    EXPECT_EQ(entries, 5);

    EXPECT_EQ(RemoveStaleTemporaries(folder), 1);
    EXPECT_TRUE(fs::exists(live.Path));
    EXPECT_TRUE(fs::exists(dir.Path() / ".tsy"));
    EXPECT_TRUE(fs::exists(dir.Path() / "notes.tsy-1"));
    EXPECT_TRUE(fs::exists(dir.Path() / ".tsy-folder-abc"));

    // Once its creator lets go, the live file is debris too.
    ::close(live.Fd);
    EXPECT_EQ(RemoveStaleTemporaries(folder), 1);
    EXPECT_FALSE(fs::exists(live.Path));
}

TEST(OwnedTemp, NamesAreRecognised) {
    EXPECT_TRUE(IsOwnedTempName(".tsy-lock-abc"));
    EXPECT_FALSE(IsOwnedTempName(".tsy-"));
    EXPECT_FALSE(IsOwnedTempName("tsy-lock"));
    EXPECT_FALSE(IsOwnedTempName(".tsx-lock"));
}

}  // namespace
}  // namespace tessary
