#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "locker/LockerCommands.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary::test {

// Unlocks arbitrary bytes as a locked archive (the entry point of the unlock fuzzer and of the
// test that replays its corpus). Whatever the archive holds, the unlock may fail, but
//  - when it does not report the archive unlocked, the archive is still there, byte for byte;
//  - nothing appears or changes outside the folder the archive is shown in.
// A broken promise aborts. `folder` must be empty but for what earlier calls left in it.
inline void FuzzUnlock(std::span<const uint8_t> data, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path shown = folder / "shown";
    const fs::path archive = shown / "Item.DirectoryOrFileEncrypeName";
    const fs::path beside = folder / "beside.txt";
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    std::error_code ec;
    fs::remove_all(shown, ec);
    fs::create_directories(shown);
    WriteFileBytes(archive, bytes);
    const std::string kBeside = "outside the shown folder";
    WriteFileText(beside, kBeside);

    TScriptedUiServices ui;
    TLockerCommands commands(nullptr, &ui);
    const TUnlockResult result = commands.Unlock(archive.string(), shown.string());

    if (result != TUnlockResult::urUnlocked &&
        (!fs::is_regular_file(archive, ec) || ReadFileBytes(archive) != bytes))
        std::abort();
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "shown" && name != "beside.txt") std::abort();
    }
    if (fs::is_symlink(shown) || !fs::is_directory(shown) ||
        ReadFileBytes(beside) != std::vector<uint8_t>(kBeside.begin(), kBeside.end()))
        std::abort();
    fs::remove_all(shown, ec);
}

}  // namespace tessary::test
