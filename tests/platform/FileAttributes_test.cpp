/*
 * Tests how a Unix mode and a file name map to a DOS attribute byte and to a 32-bit external
 * value, reading these for real paths, and restoring a mode from a stored external value and host
 * byte. In the cases shown, host 3 takes permission bits from the upper 16 bits, while host 0 uses
 * only the DOS read-only bit. A helper reads back a path's own permission bits with lstat.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/FileAttributes.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Uses lstat so a link reports its own mode. The mask keeps the permission, setuid, setgid and
// sticky bits. On failure it records a test failure and returns 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Only the owner's write bit decides read-only, as 0466 shows. A leading dot makes an entry
// hidden. Regular files get the archive bit and directories the directory bit, while links and
// FIFOs get no bits at all.
TEST(FileAttributes, DosByteFollowsTypeOwnerWriteAndDotNames) {
    struct Case {
        uint32_t mode;
        const char* name;
        uint8_t attr;
    };
    const Case cases[] = {
        {S_IFREG | 0644, "a.txt", faArchive},
        {S_IFREG | 0444, "a.txt", faArchive | faReadOnly},
        {S_IFREG | 0466, "a.txt", faArchive | faReadOnly},  // only the owner counts
        {S_IFREG | 0600, ".profile", faArchive | faHidden},
        {S_IFDIR | 0755, "sub", faDirectory},
        {S_IFDIR | 0555, ".git", faDirectory | faReadOnly | faHidden},
        {S_IFLNK | 0777, "link", 0},
        {S_IFIFO | 0644, "fifo", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DosAttributesOf(c.mode, c.name), c.attr) << c.name << " " << std::oct << c.mode;
    }
    // The external value is the mode shifted left by 16 bits, ORed with the DOS byte. For example,
    // 0100644 gives 0x81A4 with archive 0x20, and 040755 gives 0x41ED with directory 0x10.
    EXPECT_EQ(ExternalAttributesOf(S_IFREG | 0644, "a"), 0x81A40020u);
    EXPECT_EQ(ExternalAttributesOf(S_IFDIR | 0755, "d"), 0x41ED0010u);
}

TEST(FileAttributes, ReadsTheAttributesOfRealPaths) {
    test::TempDir dir;
    const std::string file = dir / "f.txt";
    const std::string hidden = dir / ".hidden";
    const std::string sub = dir / "sub";
    const std::string link = dir / "link";
    test::WriteFileText(file, "x");
    test::WriteFileText(hidden, "x");
    std::filesystem::create_directory(sub);
    ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
    ::chmod(file.c_str(), 0444);

    EXPECT_EQ(FileGetAttr(file), faArchive | faReadOnly);
    EXPECT_EQ(FileGetAttr(hidden), faArchive | faHidden);
    EXPECT_EQ(FileGetAttr(sub), faDirectory);
    EXPECT_EQ(FileGetAttr(sub + "/"), faDirectory);
    EXPECT_EQ(FileGetAttr(link), 0);  // a link to a folder is not a folder
    EXPECT_EQ(FileGetAttr(dir / "missing"), -1);
    // 0x21 is archive plus read-only. A missing path yields 0 here, whereas FileGetAttr returns
    // -1.
    EXPECT_EQ(FileExternalAttributes(file), (static_cast<uint32_t>(S_IFREG | 0444) << 16) | 0x21);
    EXPECT_EQ(FileExternalAttributes(dir / "missing"), 0u);
    // The reset reports success, yet the archive bit is still reported afterwards, because for
    // regular files it follows from the type, as DosAttributesOf showed.
    EXPECT_TRUE(FileHasArchiveAttr(file));
    EXPECT_TRUE(FileResetArchiveAttr(file));
    EXPECT_TRUE(FileHasArchiveAttr(file));
}

// With host 3, setuid and sticky bits are dropped. If the upper 16 bits are 0, the DOS read-only
// bit is used instead, so 0666 becomes 0444. With host 0 the upper word is ignored: read-only
// removes every write bit (0664 becomes 0444), and without it the mode stays as it was.
TEST(FileAttributes, RestoresUnixModesOrTheDosReadOnlyBit) {
    struct Case {
        const char* what;
        mode_t before;
        uint32_t external;
        uint8_t host;
        mode_t after;
    };
    const Case cases[] = {
        {"unix mode", 0644, (S_IFREG | 0751u) << 16 | 0x20, 3, 0751},
        {"setuid dropped", 0644, (S_IFREG | 04755u) << 16 | 0x20, 3, 0755},
        {"sticky dropped", 0644, (S_IFREG | 01777u) << 16 | 0x20, 3, 0777},
        {"unix read-only", 0644, (S_IFREG | 0444u) << 16 | 0x21, 3, 0444},
        {"dos read-only", 0664, 0x21, 0, 0444},
        {"dos writable", 0640, 0x20, 0, 0640},
        {"unix host, no mode", 0666, 0x01, 3, 0444},
        {"mode ignored from dos host", 0600, (S_IFREG | 0777u) << 16 | 0x20, 0, 0600},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string file = dir / "f";
        test::WriteFileText(file, "x");
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        EXPECT_TRUE(RestoreAttributes(file, c.external, c.host)) << c.what;
        EXPECT_EQ(ModeOf(file), c.after) << c.what;
    }
}

// A folder keeps owner write access: a stored 0555 comes out as 0755, and the DOS read-only bit
// leaves the owner's rwx in place. Through a link, restoring fails and the target's mode stays
// 0644. A missing path also fails.
TEST(FileAttributes, FoldersStayUsableAndLinksAreNeverChanged) {
    test::TempDir dir;
    const std::string sub = dir / "sub";
    const std::string file = dir / "f";
    const std::string link = dir / "link";
    std::filesystem::create_directory(sub);
    test::WriteFileText(file, "x");
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    EXPECT_TRUE(RestoreAttributes(sub, (S_IFDIR | 0555u) << 16 | 0x11, 3));
    EXPECT_EQ(ModeOf(sub), 0755u);
    EXPECT_TRUE(RestoreAttributes(sub, 0x11, 0));
    EXPECT_EQ(ModeOf(sub) & S_IRWXU, static_cast<mode_t>(S_IRWXU));

    EXPECT_FALSE(RestoreAttributes(link, (S_IFREG | 0400u) << 16, 3));
    EXPECT_EQ(ModeOf(file), 0644u);
    EXPECT_FALSE(RestoreAttributes(dir / "missing", 0x01, 0));
}

}  // namespace
}  // namespace tessary
