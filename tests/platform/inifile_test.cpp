/*
 * Tests TIniFile against files on disk. Each read goes to the file as it is at that moment, so a
 * second instance and outside edits are seen at once, and a missing or unreadable file reads as
 * empty. Each write rewrites the file, keeping comments, unknown lines, line endings and the byte
 * order mark, and leaves no temporary behind. Rejected input or an unreadable file makes a write
 * throw EIniFileException and leaves the file as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFile.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileText;

std::string ReadText(const std::string& path) {
    // Binary mode keeps CRLF and the byte order mark, so the expected text compares byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(IniFile, MissingFileReadsAsEmptyAndIsNotCreatedByReads) {
    TempDir dir;
    const TIniFile ini(dir / "setting.ini");
    EXPECT_EQ(ini.ReadString("setting", "view", "vsreport"), "vsreport");
    EXPECT_EQ(ini.ReadInteger("setting", "message", 7), 7);
    EXPECT_TRUE(ini.ReadBool("setting", "flag", true));
    EXPECT_FALSE(ini.SectionExists("setting"));
    EXPECT_FALSE(ini.ValueExists("setting", "view"));
    // The list starts with a stale entry to show that both section reads clear it first.
    TStrings list{"stale"};
    ini.ReadSections(list);
    EXPECT_EQ(list.Count(), 0);
    ini.ReadSection("setting", list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(fs::exists(dir / "setting.ini"));
}

TEST(IniFile, WritesRoundTripAndAreSeenByOtherInstancesAtOnce) {
    TempDir dir;
    TIniFile writer(dir / "Setting.ini");
    const TIniFile reader(dir / "Setting.ini");
    writer.WriteString("setting", "view", "vsSmallicon");
    writer.WriteInteger("setting", "message", -1);
    writer.WriteBool("other", "on", true);
    writer.WriteBool("other", "off", false);
    EXPECT_EQ(reader.ReadString("setting", "view", ""), "vsSmallicon");
    EXPECT_EQ(reader.ReadInteger("setting", "message", 0), -1);
    EXPECT_TRUE(reader.ReadBool("other", "on", false));
    EXPECT_FALSE(reader.ReadBool("other", "off", true));
    // A new section is set off by a blank line, and booleans are stored as 1 and 0.
    EXPECT_EQ(ReadText(dir / "Setting.ini"),
              "[setting]\nview=vsSmallicon\nmessage=-1\n\n[other]\non=1\noff=0\n");

    writer.WriteString("setting", "view", "");  // an empty value is a value
    EXPECT_TRUE(reader.ValueExists("setting", "view"));
    // An empty value still counts as present, so the empty string comes back rather than the
    // default.
    EXPECT_EQ(reader.ReadString("setting", "view", "dflt"), "");

    // Changes made behind the object's back are seen too.
    WriteFileText(dir / "Setting.ini", "[setting]\nview=vsList\n");
    EXPECT_EQ(reader.ReadString("setting", "view", ""), "vsList");
}

TEST(IniFile, NamesIgnoreAsciiCaseAndUpdatesKeepOneLine) {
    TempDir dir;
    TIniFile ini(dir / "a.ini");
    ini.WriteString("Setting", "View", "vsIcon");
    EXPECT_EQ(ini.ReadString("SETTING", "view", ""), "vsIcon");
    EXPECT_TRUE(ini.SectionExists("setting"));
    EXPECT_TRUE(ini.ValueExists("sEtTiNg", "VIEW"));
    ini.WriteString("setting", "VIEW", "vsList");
    // The line keeps the spelling it had; only the value changes.
    EXPECT_EQ(ReadText(dir / "a.ini"), "[Setting]\nView=vsList\n");
    // Only ASCII letters fold.
    ini.WriteString("s", "\xC3\xA4", "lower");
    EXPECT_EQ(ini.ReadString("S", "\xC3\x84", "none"), "none");
}

TEST(IniFile, RewriteKeepsCommentsBlankLinesLineEndingsAndByteOrderMark) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFileText(path,
                  "\xEF\xBB\xBF; settings\r\n"
                  "orphan=ignored\r\n"
                  "\r\n"
                  "[setting]\r\n"
                  "  ; inner comment\r\n"
                  "view = vsIcon\r\n"
                  "not a key line\r\n"
                  "message=2\r\n"
                  "; trailing comment of the section\r\n"
                  "\r\n"
                  "[tail]\r\n"
                  "x=1");
    // The file starts with a byte order mark and uses CRLF. It holds a key before any section, a
    // line that is no key, comments inside a section, and no final line break.
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("", "orphan", "none"), "none");  // keys before any section are ignored
    ini.WriteString("setting", "view", "vsList");
    ini.WriteInteger("setting", "color", 255);  // new key goes after the section's last key
    ini.WriteString("new", "k", "v");           // new section at the end
    // The updated line loses the spaces around '='. The new key sits before the section's trailing
    // comment, the last line gains a CRLF, and every added line ends in CRLF.
    EXPECT_EQ(ReadText(path),
              "\xEF\xBB\xBF; settings\r\n"
              "orphan=ignored\r\n"
              "\r\n"
              "[setting]\r\n"
              "  ; inner comment\r\n"
              "view=vsList\r\n"
              "not a key line\r\n"
              "message=2\r\n"
              "color=255\r\n"
              "; trailing comment of the section\r\n"
              "\r\n"
              "[tail]\r\n"
              "x=1\r\n"
              "\r\n"
              "[new]\r\n"
              "k=v\r\n");
    // The byte order mark is not part of the first line.
    TStrings sections;
    ini.ReadSections(sections);
    ASSERT_EQ(sections.Count(), 3);
    EXPECT_EQ(sections[0], "setting");
}

TEST(IniFile, ValuesAreTrimmedAndUnquotedAsWindowsDoes) {
    TempDir dir;
    WriteFileText(dir / "a.ini",
                  "[ s ]\n"
                  "  spaced  =   two words  \n"
                  "dq=\"quoted \"\n"
                  "sq='x'\n"
                  "mixed=\"x'\n"
                  "lone=\"\n"
                  "eq=a=b\n"
                  "semi=a ; not a comment\n");
    // The header "[ s ]" is trimmed to "s", and surrounding spaces are trimmed from values. A
    // matching pair of double or single quotes is stripped, keeping what is inside, while a
    // mismatched or lone quote stays. The first '=' splits the key from the value, and a ';' after
    // a value is part of it.
    const TIniFile ini(dir / "a.ini");
    const struct {
        const char* key;
        const char* value;
    } cases[] = {{"spaced", "two words"},
                 {"dq", "quoted "},
                 {"sq", "x"},
                 {"mixed", "\"x'"},
                 {"lone", "\""},
                 {"eq", "a=b"},
                 {"semi", "a ; not a comment"}};
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadString("s", c.key, "?"), c.value) << c.key;
}

TEST(IniFile, ReadIntegerAcceptsDecimalAndHexAndFallsBackOnAnythingElse) {
    const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"12", 12},
        {"-1", -1},
        {"+7", 7},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$FF000018", static_cast<int32_t>(0xFF000018u)},
        {"0x10", 16},
        {"0XfF", 255},
        {"$FFFFFFFF", -1},
        {"2147483648", 99},  // out of range
        {"-2147483649", 99},
        {"$100000000", 99},
        {"abc", 99},
        {"12abc", 99},
        {"1 2", 99},
        {"", 99},
        {"-", 99},
        {"$", 99},
        {"0x", 99},
        {"99999999999999999999999", 99},
    };
    // Accepted: decimal with an optional sign within the int32 range, and hex after "$", "0x" or
    // "0X" of up to 32 bits, so "$FFFFFFFF" gives -1. Anything out of range, with trailing text or
    // with no digits falls back to 99.
    TempDir dir;
    TIniFile ini(dir / "a.ini");
    for (const auto& c : cases) {
        ini.WriteString("s", "n", c.text);
        EXPECT_EQ(ini.ReadInteger("s", "n", 99), c.expected) << '"' << c.text << '"';
    }
    ini.WriteString("s", "n", "abc");
    EXPECT_TRUE(ini.ReadBool("s", "n", true));  // unreadable -> default
    ini.WriteString("s", "n", "-5");
    EXPECT_TRUE(ini.ReadBool("s", "n", false));
}

TEST(IniFile, DeleteKeyAndEraseSectionRemoveEveryOccurrence) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFileText(path,
                  "[a]\nk=1\nk=2\nother=3\n"
                  "[B]\n; comment of b\nz=0\n"
                  "[A]\nk=4\n");
    // The file holds key k twice under [a], and a second header [A] that matches [a] when case is
    // ignored.
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("a", "k", ""), "1");  // first occurrence wins

    TStrings keys;
    ini.ReadSection("a", keys);
    // Each key is listed once, and ReadSectionValues gives the first value, so k=4 under [A] does
    // not show. ReadSections names the section once, under its first spelling.
    EXPECT_EQ(keys.Text(), "k\nother\n");
    ini.ReadSectionValues("A", keys);
    EXPECT_EQ(keys.Text(), "k=1\nother=3\n");
    ini.ReadSections(keys);
    EXPECT_EQ(keys.Text(), "a\nB\n");

    // The key is removed from every occurrence under both headers, matched without regard to case.
    // The emptied [A] header stays.
    ini.DeleteKey("A", "K");
    EXPECT_FALSE(ini.ValueExists("a", "k"));
    EXPECT_EQ(ReadText(path), "[a]\nother=3\n[B]\n; comment of b\nz=0\n[A]\n");

    ini.EraseSection("b");
    EXPECT_FALSE(ini.SectionExists("B"));
    EXPECT_EQ(ReadText(path), "[a]\nother=3\n[A]\n");
    ini.EraseSection("a");
    EXPECT_EQ(ReadText(path), "");

    // Deleting what is not there leaves a missing file missing.
    TIniFile none(dir / "none.ini");
    none.DeleteKey("a", "k");
    none.EraseSection("a");
    EXPECT_FALSE(fs::exists(dir / "none.ini"));
}

TEST(IniFile, AddSectionWritesAnEmptySectionOnce) {
    TempDir dir;
    TIniFile ini(dir / "a.ini");
    ini.AddSection("EncryptedFile\\info");
    ini.AddSection("encryptedfile\\INFO");
    EXPECT_TRUE(ini.SectionExists("EncryptedFile\\info"));
    EXPECT_EQ(ReadText(dir / "a.ini"), "[EncryptedFile\\info]\n");
}

TEST(IniFile, WritesAreAtomicAndKeepOrSetTheFileMode) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    TIniFile ini(path);
    for (int i = 0; i < 20; ++i)
        ini.WriteInteger("s", "k" + std::to_string(i % 3), i);
    // Only the ini file itself is left, because the rewrites leave no temporary beside it.
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"a.ini"});  // no temp left

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ini.WriteString("s", "x", "y");
    // When no mode is given, a rewrite keeps the mode the file already had.
    EXPECT_EQ(ModeOf(path), 0640u);

    // A mode given to the constructor is set on both an existing file and a new one.
    TIniFile fixed(path, 0600);
    fixed.WriteString("s", "x", "z");
    EXPECT_EQ(ModeOf(path), 0600u);
    const std::string fresh = dir / "fresh.ini";
    TIniFile(fresh, 0600).WriteString("s", "x", "z");
    EXPECT_EQ(ModeOf(fresh), 0600u);
}

TEST(IniFile, RejectedWritesLeaveTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir / "a.ini";
    WriteFileText(path, "[s]\nk=v\n");
    TIniFile ini(path);
    const struct {
        const char* section;
        const char* key;
        std::string value;
    } cases[] = {
        {"s", "k", "two\nlines"}, {"s", "k", "cr\r"},   {"s", "k", std::string("zero\0byte", 9)},
        {"s", "a=b", "v"},        {"s", "", "v"},       {"s", "  ", "v"},
        {"s", "[x", "v"},         {"s", ";x", "v"},     {"a]b", "k", "v"},
        {"", "k", "v"},           {"s\n[t]", "k", "v"},
    };
    // Refused: values with a line break or NUL; keys that are empty, blank, hold '=' or start with
    // '[' or ';'; and sections that are empty or hold ']' or a line break. The file stays as it
    // was.
    for (const auto& c : cases) {
        EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EIniFileException)
            << c.section << "/" << c.key;
    }
    EXPECT_EQ(ReadText(path), "[s]\nk=v\n");

    TIniFile nowhere(dir / "no-such-folder/a.ini");
    EXPECT_THROW(nowhere.WriteString("s", "k", "v"), EIniFileException);
}

TEST(IniFile, UnreadableFileReadsEmptyButIsNeverOverwritten) {
    TempDir dir;
    fs::create_directory(dir.Path() / "folder.ini");
    TIniFile folder(dir / "folder.ini");
    EXPECT_EQ(folder.ReadString("s", "k", "dflt"), "dflt");
    // The write throws, and the folder that has the file's name is left in place.
    EXPECT_THROW(folder.WriteString("s", "k", "v"), EIniFileException);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.ini"));

    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const std::string path = dir / "a.ini";
    WriteFileText(path, "[s]\nk=v\n");
    // With mode 0 the file reads as empty. The write must throw rather than rewrite the file from
    // that empty read, and the original k=v still being there afterwards shows it did.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("s", "k", "dflt"), "dflt");
    EXPECT_THROW(ini.WriteString("s", "k2", "v"), EIniFileException);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadText(path), "[s]\nk=v\n");
}

TEST(IniFile, WritingThroughASymbolicLinkUpdatesItsTarget) {
    TempDir dir;
    fs::create_directory(dir.Path() / "real");
    WriteFileText(dir / "real/a.ini", "[s]\nk=1\n");
    fs::create_symlink("real/a.ini", dir.Path() / "link.ini");
    TIniFile ini(dir / "link.ini");
    // The write goes through the link. The link stays a link, the target gets the new text, and no
    // temporary is left in the target's folder.
    ini.WriteString("s", "k", "2");
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.ini"));
    EXPECT_EQ(ReadText(dir / "real/a.ini"), "[s]\nk=2\n");
    EXPECT_EQ(FolderEntries(dir.Path() / "real"), std::vector<std::string>{"a.ini"});
}

TEST(IniFile, FindFileIgnoringCaseNamesTheExistingFile) {
    TempDir dir;
    const std::string folder = dir.Path().string();
    // With no match, or with a missing folder, the name comes back as given.
    EXPECT_EQ(FindFileIgnoringCase(folder, "setting.ini"), "setting.ini");  // none exists

    WriteFileText(dir / "Setting.ini", "");
    EXPECT_EQ(FindFileIgnoringCase(folder, "setting.ini"), "Setting.ini");
    EXPECT_EQ(FindFileIgnoringCase(folder, "SETTING.INI"), "Setting.ini");
    EXPECT_EQ(FindFileIgnoringCase(folder, "Setting.ini"), "Setting.ini");
    EXPECT_EQ(ResolvePathIgnoringCase(folder + "/setting.ini"), folder + "/Setting.ini");

    WriteFileText(dir / "setting.INI", "");
    WriteFileText(dir / "setting.ini", "");
    EXPECT_EQ(FindFileIgnoringCase(folder, "setting.ini"), "setting.ini");  // exact match first
    // With no exact match, the first candidate in byte order wins. "Setting.ini" sorts before
    // "setting.INI" because 'S' comes before 's'.
    EXPECT_EQ(FindFileIgnoringCase(folder, "SETTING.ini"), "Setting.ini");  // then byte order
    EXPECT_EQ(FindFileIgnoringCase(folder + "/missing", "x.ini"), "x.ini");

    // The current folder when no folder is given.
    const fs::path saved = fs::current_path();
    // The current folder is restored below. Only EXPECT checks run in between, so the restore is
    // always reached.
    fs::current_path(dir.Path());
    EXPECT_EQ(FindFileIgnoringCase("", "SETTING.ini"), "Setting.ini");
    EXPECT_EQ(ResolvePathIgnoringCase("SETTING.ini"), "Setting.ini");
    fs::current_path(saved);
}

}  // namespace
}  // namespace tessary
