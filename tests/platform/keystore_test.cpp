/*
 * Tests for TKeyStore, a registry-like store of keys and string values kept in an INI file. The
 * tests cover where the file goes according to environment variables, the permissions of the file
 * and its folders, how key paths are normalised and matched without regard to case, and deleting a
 * key together with its subkeys. They also check that every string survives encoding unchanged and
 * that error messages leave out the value being written. ScopedEnv isolates the environment of
 * each case, and ReadText and ModeOf inspect what the store left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/IniFile.h"
#include "platform/KeyStore.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    // Saves the current value before changing it so the destructor can put it back; old_ stays
    // empty when the variable was unset, and then the destructor unsets it again. A nullopt value
    // unsets the variable for the object's lifetime.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Only the caller's pointer is kept, so the name string must outlive the object; the tests
    // pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    // A failed stat is reported as a test failure, but the zeroed mode is still returned, so the
    // caller's comparison fails too.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masks off the file-type bits and keeps the permission, setuid, setgid and sticky bits, so a
    // private file compares equal to 0600u.
    return st.st_mode & 07777;
}

// The cases fix the precedence. A non-empty TESSARY_CONFIG_DIR is used as given, minus trailing
// slashes. Otherwise an absolute XDG_CONFIG_HOME gets tessary-folder-locker appended. Otherwise
// HOME gets .config/tessary-folder-locker appended. Empty or relative values are skipped, and a
// HOME of "/" yields "/.config/..." with no doubled slash.
TEST(KeyStore, ConfigDirectoryFollowsTheEnvironment) {
    const struct {
        std::optional<std::string> config, xdg, home;
        std::string expected;
    } cases[] = {
        {"/tmp/cfg", "/xdg", "/home/u", "/tmp/cfg"},
        {"/tmp/cfg///", std::nullopt, "/home/u", "/tmp/cfg"},
        {"", "/xdg", "/home/u", "/xdg/tessary-folder-locker"},
        {std::nullopt, "/xdg/", "/home/u", "/xdg/tessary-folder-locker"},
        {std::nullopt, "relative/xdg", "/home/u", "/home/u/.config/tessary-folder-locker"},
        {std::nullopt, "", "/home/u/", "/home/u/.config/tessary-folder-locker"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/tessary-folder-locker"},
        {std::nullopt, std::nullopt, "/", "/.config/tessary-folder-locker"},
    };
    for (const auto& c : cases) {
        // The three guards are destroyed in reverse order at the end of each pass, so no case sees
        // the previous case's variables.
        ScopedEnv config("TESSARY_CONFIG_DIR", c.config);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(TKeyStore::ConfigDirectory(), c.expected);
        EXPECT_EQ(TKeyStore::DefaultFileName(), c.expected + "/registry.ini");
    }
}

TEST(KeyStore, WritesOneSectionPerKeyIntoAPrivateFileInAPrivateFolder) {
    TempDir dir;
    const fs::path folder = dir.Path() / "config" / "nested";
    ScopedEnv config("TESSARY_CONFIG_DIR", folder.string());
    TKeyStore store;
    EXPECT_EQ(store.FileName(), (folder / "registry.ini").string());

    // Opening a key with create set touches nothing on disk; the first write creates the folders
    // and the file.
    ASSERT_TRUE(store.OpenKey("EncryptedFile\\info", true));
    EXPECT_EQ(store.ReadString("mima"), "");  // reading creates nothing
    EXPECT_FALSE(fs::exists(dir.Path() / "config"));

    store.WriteString("mima", "value");
    // Each key becomes a section named by its backslash path, and each value becomes a name=value
    // line.
    EXPECT_EQ(ReadText(folder / "registry.ini"), "[EncryptedFile\\info]\nmima=value\n");
    EXPECT_EQ(ModeOf(folder / "registry.ini"), 0600u);
    // Every folder the store creates gets 0700, including the intermediate one.
    EXPECT_EQ(ModeOf(dir.Path() / "config"), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);

    // A file someone widened is private again after the next write.
    ASSERT_EQ(::chmod((folder / "registry.ini").c_str(), 0644), 0);
    // A rewrite sets the mode back to 0600, and the directory count shows no temporary or backup
    // file is left beside registry.ini.
    store.WriteString("other", "x");
    EXPECT_EQ(ModeOf(folder / "registry.ini"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(KeyStore, KeysAreOpenedLikeRegistryKeys) {
    TempDir dir;
    TKeyStore store(dir / "registry.ini");
    // Opening a missing key without create fails and leaves no key open. After that, every value
    // operation throws EKeyStoreError instead of acting on some default key.
    EXPECT_FALSE(store.OpenKey("EncryptedFile\\info", false));
    EXPECT_EQ(store.CurrentPath(), "");
    EXPECT_THROW(store.ReadString("mima"), EKeyStoreError);
    EXPECT_THROW(store.WriteString("mima", "v"), EKeyStoreError);
    EXPECT_THROW(store.ValueExists("mima"), EKeyStoreError);
    EXPECT_THROW(store.DeleteValue("mima"), EKeyStoreError);

    // Refused paths include empty or separator-only ones, characters that would break an INI
    // section header (a closing bracket or a newline), and whitespace-only names.
    for (const char* bad : {"", "\\", "\\\\", "a]b", "a\nb", "  "})
        EXPECT_FALSE(store.OpenKey(bad, true)) << bad;

    // Leading and trailing separators are stripped from the stored path.
    ASSERT_TRUE(store.OpenKey("\\EncryptedFile\\info\\", true));
    EXPECT_EQ(store.CurrentPath(), "EncryptedFile\\info");
    store.WriteString("mima", "v");
    store.CloseKey();
    EXPECT_EQ(store.CurrentPath(), "");

    // Key and value names match without regard to case. A parent with no section of its own does
    // not exist, even though a subkey of it does.
    EXPECT_TRUE(store.KeyExists("encryptedfile\\INFO"));
    EXPECT_FALSE(store.KeyExists("EncryptedFile"));
    ASSERT_TRUE(store.OpenKey("ENCRYPTEDFILE\\Info", false));
    EXPECT_TRUE(store.ValueExists("MIMA"));
    EXPECT_EQ(store.ReadString("Mima"), "v");

    // A second store on the same file sees every change at once.
    TKeyStore other(dir / "registry.ini");
    ASSERT_TRUE(other.OpenKey("EncryptedFile\\info", false));
    store.WriteString("mima", "changed");
    EXPECT_EQ(other.ReadString("mima"), "changed");
    // DeleteValue returns true only when a value was actually removed, so a repeat returns false.
    EXPECT_TRUE(other.DeleteValue("mima"));
    EXPECT_FALSE(other.DeleteValue("mima"));
    EXPECT_FALSE(store.ValueExists("mima"));
    // Once a key is open, a missing value reads as an empty string rather than throwing.
    EXPECT_EQ(store.ReadString("mima"), "");
}

TEST(KeyStore, DeleteKeyRemovesTheKeyAndItsSubkeysOnly) {
    TempDir dir;
    TKeyStore store(dir / "registry.ini");
    // Case variants of "a" sit next to keys that only share a prefix (AB) or hold A as a subkey
    // (B\A). Deletion must therefore match whole leading path components.
    for (const char* key : {"A", "a\\b", "A\\b\\c", "AB", "B\\A"}) {
        ASSERT_TRUE(store.OpenKey(key, true));
        store.WriteString("v", key);
    }
    ASSERT_TRUE(store.OpenKey("a\\B", false));
    // Deleting a key that contains the open key also closes it.
    EXPECT_TRUE(store.DeleteKey("a"));
    EXPECT_EQ(store.CurrentPath(), "");  // the open key went with it
    EXPECT_FALSE(store.DeleteKey("a"));
    for (const char* gone : {"A", "a\\b", "A\\b\\c"})
        EXPECT_FALSE(store.KeyExists(gone)) << gone;
    for (const char* kept : {"AB", "B\\A"})
        EXPECT_TRUE(store.KeyExists(kept)) << kept;
}

// Values include control characters, a zero byte, quotes, INI comment and section characters, and
// all 256 byte values.
TEST(KeyStore, EveryStringSurvivesARoundTrip) {
    std::string allBytes;
    for (int b = 0; b < 256; ++b)
        allBytes += static_cast<char>(b);
    const std::string cases[] = {
        "",
        "plain",
        "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$aGFzaGhhc2hoYXNo",
        "back\\slash",
        "\\x41",
        "\\",
        " lead",
        "trail ",
        "  ",
        "\"quoted\"",
        "'",
        "\"",
        "\"half",
        "line\nbreak\r\n",
        "tab\tinside",
        std::string("zero\0byte", 9),
        ";semicolon",
        "#hash",
        "[bracket]",
        "a=b=c",
        "\xC3\xA4\xE2\x82\xAC",
        allBytes,
    };
    TempDir dir;
    TKeyStore store(dir / "registry.ini");
    ASSERT_TRUE(store.OpenKey("EncryptedFile\\info", true));
    for (const std::string& value : cases) {
        EXPECT_EQ(TKeyStore::DecodeValue(TKeyStore::EncodeValue(value)), value);
        store.WriteString("mima", value);
        // Writing a second value after each case shows the encoded value did not spill into
        // further lines or sections.
        store.WriteString("next", "after");  // the file's structure stays intact
        EXPECT_EQ(store.ReadString("mima"), value);
        EXPECT_EQ(store.ReadString("next"), "after");
    }
    // Plain text, hash strings included, is stored as it stands.
    EXPECT_EQ(TKeyStore::EncodeValue(cases[2]), cases[2]);
    // In this example the leading space becomes \x20 and the inner space and apostrophe stay as
    // they are. The newline becomes \x0A, the backslash is doubled, and the final apostrophe
    // becomes \x27.
    EXPECT_EQ(TKeyStore::EncodeValue(" a 'b\n\\'"), "\\x20a 'b\\x0A\\\\\\x27");
    // A plain TIniFile reads the same file, so the stored form stays ordinary INI.
    EXPECT_EQ(TIniFile(dir / "registry.ini").ReadString("EncryptedFile\\info", "next", ""),
              "after");
    // Hand-edited text with stray backslashes reads as it stands.
    EXPECT_EQ(TKeyStore::DecodeValue("C:\\dir\\x4"), "C:\\dir\\x4");
    EXPECT_EQ(TKeyStore::DecodeValue("\\xZZ\\"), "\\xZZ\\");
}

TEST(KeyStore, ErrorsNeverCarryTheValue) {
    TempDir dir;
    // The store is created before the path's parent exists as a regular file, so the write fails
    // when it tries to create the folder.
    TKeyStore store(dir / "missing-folder-is-a-file/registry.ini");
    test::WriteFileText(dir / "missing-folder-is-a-file", "");
    ASSERT_TRUE(store.OpenKey("k", true));
    try {
        store.WriteString("mima", "S3CRET");
        FAIL() << "write into a file as folder succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).find("S3CRET"), std::string::npos) << e.what();
    }
    TKeyStore good(dir / "registry.ini");
    ASSERT_TRUE(good.OpenKey("k", true));
    try {
        // A value name containing "=" is refused, since it would split at the INI name=value
        // separator.
        good.WriteString("bad=name", "S3CRET");
        FAIL() << "a name with \"=\" was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()).find("S3CRET"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tessary
