// Locks with encryption=aes256: the archive key made once, wrapped by the master password,
// re-wrapped when the password changes (also when the change is cut off), the recovery code as
// the archives' password for other archivers, and traditionally locked archives still unlocking.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/ZipReader.h"
#include "locker/ArchiveKey.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/KeyStore.h"
#include "tests/locker/LockerTestEnvironment.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;
using test::WriteFileText;

std::map<std::string, std::vector<uint8_t>> Files(const fs::path& root) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadFileBytes(e);
    return files;
}

class AesLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts from the default settings, also when all run in one process.
        fs::remove("setting.ini");
        fs::remove("Setting.ini");
        fs::remove(SettingsReadFileName());
        fs::remove(SettingsWriteFileName());
        TKeyStore store;
        store.OpenKey(kPasswordKey, true);
        store.DeleteValue(kArchiveKeyValue);
        store.DeleteValue(kArchiveKeyNextValue);
        AddPassWord("master one");
        ForgetSessionArchiveKey();
        shown = dir.Path() / "shown";
        top = shown / "Private";
        fs::create_directories(top / "deeper" / "empty");
        WriteFileBytes(top / "big.bin", RandomBytes(1 << 20, 11));
        WriteFileText(top / "tiny", "x");
        WriteFileText(top / "deeper" / "nineteen bytes long", "0123456789012345678");
        WriteFileBytes(top / "deeper" / "empty file", {});
        before = Files(top);
    }
    void TearDown() override {
        ForgetSessionArchiveKey();
        fs::remove("Setting.ini");
    }

    fs::path Lock() {
        EXPECT_EQ(cmd.Lock(top.string(), "Private", shown.string()), TLockResult::lrLocked)
            << cmd.LastReason;
        return shown / "Private.DirectoryOrFileEncrypeName";
    }
    void ExpectUnlocked(const fs::path& archive) {
        ASSERT_EQ(cmd.Unlock(archive.string(), shown.string()), TUnlockResult::urUnlocked)
            << cmd.LastReason;
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_EQ(Files(top), before);
        EXPECT_TRUE(fs::is_directory(top / "deeper" / "empty"));
    }

    TempDir dir;
    fs::path shown;
    fs::path top;
    std::map<std::string, std::vector<uint8_t>> before;
    TScriptedUiServices ui;
    TUiServicesScope scope{ui};
    TLockerCommands cmd;
};

TEST_F(AesLockTest, LockChangeMasterPasswordUnlock) {
    WriteEncryptionSetting(TArchiveEncryption::Aes256);
    OpenSessionArchiveKey("master one");  // the gate: makes the key, as AES is asked for
    ASSERT_TRUE(ArchiveKeyStored());
    const std::string code = SessionArchiveKey()->RecoveryCode();
    const fs::path archive = Lock();
    EXPECT_EQ(cmd.ZipWriter1.Password, "");  // not kept after the command

    // Every file entry is AES-256; the password is the recovery code, not the setting's.
    TZipReader reader;
    reader.SetZipName(archive.string());
    reader.ReadZip();
    int files = 0;
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        if (h.FileName().empty()) continue;
        ++files;
        ASSERT_TRUE(h.IsAes() && h.Aes) << h.FullName();
        EXPECT_EQ(h.Aes->Strength, 3);
        EXPECT_EQ(h.DataMethod(), 0);
    }
    EXPECT_EQ(files, 4);
    reader.ClearZip();

    // The recovery code opens the archive in another archiver; the old fixed password does not.
    if (test::HaveProgram("7zz")) {
        const std::string a = test::ShellQuote(archive.string());
        auto r = test::RunCommand("7zz t -p" + test::ShellQuote(code) + " " + a);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        r = test::RunCommand("7zz t -p" + std::string(kDefaultArchivePassword) + " " + a);
        EXPECT_NE(r.exitCode, 0) << r.output;
    }

    // A new master password, a new run of the program: the key opens with the new password only.
    ChangeMasterPassword("master one", "master two");
    EXPECT_TRUE(CheckPassWord("master two"));
    ForgetSessionArchiveKey();
    EXPECT_THROW(OpenArchiveKey("master one"), EArchiveKeyError);
    OpenSessionArchiveKey("master two");
    ASSERT_TRUE(SessionArchiveKey());
    EXPECT_EQ(SessionArchiveKey()->RecoveryCode(), code);
    // Traditional again: the AES archive still unlocks as it was locked.
    WriteEncryptionSetting(TArchiveEncryption::Traditional);
    ExpectUnlocked(archive);
    EXPECT_TRUE(ui.Prompts.empty());
}

TEST_F(AesLockTest, MasterPasswordIsAskedWhenTheKeyIsNotOpen) {
    WriteEncryptionSetting(TArchiveEncryption::Aes256);
    // The gate of a run in which AES was off: no key yet. The lock asks for the master password
    // and makes the key.
    ui.QueueText("master one");
    const fs::path archive = Lock();
    ASSERT_EQ(ui.Prompts.size(), 1u);
    EXPECT_TRUE(ui.Prompts[0].hidden);

    // A later run: a wrong master password keeps the archive locked and says why.
    ForgetSessionArchiveKey();
    ui.QueueText("not the master");
    EXPECT_EQ(cmd.Unlock(archive.string(), shown.string()), TUnlockResult::urFailed);
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(top));
    EXPECT_NE(cmd.LastReason.find("AES"), std::string::npos) << cmd.LastReason;
    ui.QueueCancel();
    EXPECT_EQ(cmd.Unlock(archive.string(), shown.string()), TUnlockResult::urFailed);
    EXPECT_TRUE(fs::exists(archive));

    ui.QueueText("master one");
    ExpectUnlocked(archive);
}

TEST_F(AesLockTest, TraditionalArchivesUnlockWhateverTheSetting) {
    const fs::path archive = Lock();  // the default: traditional
    TZipReader reader;
    reader.SetZipName(archive.string());
    reader.ReadZip();
    for (int i = 0; i < reader.Count(); ++i)
        EXPECT_FALSE(reader.Entry(i).IsAes());
    reader.ClearZip();
    WriteEncryptionSetting(TArchiveEncryption::Aes256);
    ExpectUnlocked(archive);
    EXPECT_TRUE(ui.Prompts.empty());  // the archive key was never needed
}

// Each write of the store is whole; a change of the master password cut off between them
// leaves a wrapped key that the stored master password opens.
TEST(ArchiveKey, PasswordChangeCutOffAtAnyStepKeepsTheKey) {
    TKeyStore store;
    store.OpenKey(kPasswordKey, true);
    store.DeleteValue(kArchiveKeyValue);
    store.DeleteValue(kArchiveKeyNextValue);
    AddPassWord("old");
    const TArchiveKey key = OpenOrCreateArchiveKey("old");
    const std::string oldWrapped = store.ReadString(kArchiveKeyValue);
    ChangeMasterPassword("old", "new");
    const std::string newWrapped = store.ReadString(kArchiveKeyValue);
    EXPECT_FALSE(store.ValueExists(kArchiveKeyNextValue));
    EXPECT_NE(newWrapped, oldWrapped);

    struct Step {
        const char* password;  // what the stored hash says
        std::string current;
        std::string next;
    };
    const std::vector<Step> steps = {
        {"old", oldWrapped, newWrapped},  // the new wrapping written, nothing else yet
        {"new", oldWrapped, newWrapped},  // the new password stored too
        {"new", newWrapped, newWrapped},  // the key replaced, the second value not yet gone
    };
    for (const Step& s : steps) {
        AddPassWord(s.password);
        store.WriteString(kArchiveKeyValue, s.current);
        store.WriteString(kArchiveKeyNextValue, s.next);
        ASSERT_TRUE(CheckPassWord(s.password));
        const std::optional<TArchiveKey> opened = OpenArchiveKey(s.password);
        ASSERT_TRUE(opened) << s.password;
        EXPECT_EQ(opened->Bytes, key.Bytes);
    }
    // The master password removed and set again at a first start: the key follows.
    store.DeleteValue(kArchiveKeyNextValue);
    ChangeMasterPassword("new", "");
    EXPECT_FALSE(MasterPasswordStored());
    SetMasterPassword("fresh");
    EXPECT_EQ(OpenArchiveKey("fresh")->Bytes, key.Bytes);
    // A damaged value opens with nothing.
    store.WriteString(kArchiveKeyValue, "v1:AAAA");
    EXPECT_THROW(OpenArchiveKey("fresh"), EArchiveKeyError);
    store.DeleteValue(kArchiveKeyValue);
}

TEST(ArchiveKey, RecoveryCodeIsTheKeyInGroupedBase32) {
    TArchiveKey key;
    for (size_t i = 0; i < key.Bytes.size(); ++i)
        key.Bytes[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::string code = key.RecoveryCode();
    ASSERT_EQ(code.size(), 52u + 12u);
    // Decoded back, the code gives the key.
    std::vector<uint8_t> bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ(code[i], '-') << code;
            continue;
        }
        const char c = code[i];
        const uint32_t v = c >= 'A' && c <= 'Z'   ? c - 'A'
                           : c >= '2' && c <= '7' ? c - '2' + 26
                                                  : 99;
        ASSERT_LT(v, 32u) << code;
        buffer = buffer << 5 | v;
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    EXPECT_EQ(bytes, std::vector<uint8_t>(key.Bytes.begin(), key.Bytes.end()));
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    return tessary::test::RunLockerTests(argc, argv);
}
