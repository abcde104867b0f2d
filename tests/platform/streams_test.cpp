/*
 * Tests for the in-memory and file streams. They cover zero-filled gaps after seeking past the
 * end, short reads, writes on read-only handles, open failures on missing files and directories,
 * and NoFollow refusing a symbolic link.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/MemoryStream.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

TEST(MemoryStream, WritesReadsAndSeeksLikeAFile) {
    TMemoryStream m;
    EXPECT_EQ(m.Write("hello", 5), 5);
    // Seeking alone does not grow the stream. The write at offset 10 does, zero-filling bytes 5 to
    // 9 and giving a size of 11.
    EXPECT_EQ(m.Seek(10, TSeekOrigin::soBeginning), 10);
    EXPECT_EQ(m.Write("x", 1), 1);
    EXPECT_EQ(m.Size(), 11);
    EXPECT_EQ(m.Data()[7], 0);  // the gap is zero-filled
    m.SetPosition(3);
    char buf[16] = {};
    // From position 3 only 8 bytes remain (11 − 3): "lo", five zeros and "x".
    EXPECT_EQ(m.Read(buf, 16), 8);
    EXPECT_EQ(std::memcmp(buf, "lo", 2), 0);
    EXPECT_EQ(m.Read(buf, 16), 0);
    EXPECT_THROW(m.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
}

TEST(FileStream, CreatesReadsAndReportsMissingFiles) {
    test::TempDir dir;
    const std::string name = dir / "f.bin";
    {
        TFileStream f(name, fmCreate);
        f.WriteBuffer("abcdef", 6);
        EXPECT_EQ(f.Size(), 6);
        EXPECT_TRUE(f.FlushToDisk());
    }
    TFileStream r(name, fmOpenRead | fmShareDenyWrite);
    char buf[8] = {};
    EXPECT_EQ(r.Read(buf, 8), 6);
    EXPECT_STREQ(buf, "abcdef");
    // Write reports 0 bytes written instead of throwing, while ReadBuffer throws EReadError when
    // it cannot fill the buffer.
    EXPECT_EQ(r.Write("z", 1), 0);  // opened read-only
    EXPECT_THROW(r.ReadBuffer(buf, 1), EReadError);
    EXPECT_THROW(TFileStream(dir / "missing", fmOpenRead), EFOpenError);
    // Opening a directory for reading fails like opening a missing file.
    EXPECT_THROW(TFileStream(dir.Path().string(), fmOpenRead), EFOpenError);
}

TEST(FileStream, NoFollowRefusesALinkAtTheLastComponent) {
    test::TempDir dir;
    test::WriteFileText(dir.Path() / "target", "keep");
    std::filesystem::create_symlink(dir.Path() / "target", dir.Path() / "link");
    EXPECT_THROW(TFileStream(dir / "link", fmCreate, TFileStream::NoFollow), EFOpenError);
    // The target still holds its four bytes, so the link was not followed and truncated.
    EXPECT_EQ(test::ReadFileBytes(dir.Path() / "target").size(), 4u);
}

}  // namespace
}  // namespace tessary
