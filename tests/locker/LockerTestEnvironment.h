#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "locker/PasswordStore.h"
#include "platform/KeyStore.h"

namespace tessary::test {

// The locker's tests run with their own key store (lowered hash cost), in a current folder of
// their own (where setting.ini lives). `run` runs the tests (inside whatever the caller needs
// around them, such as an application object).
inline int RunLockerTests(int argc, char** argv,
                          const std::function<int(int&, char**)>& run = nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("tessary-app-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "config");
    std::filesystem::create_directories(base / "cwd");
    setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);
    std::filesystem::current_path(base / "cwd");
    {
        TKeyStore store;
        store.OpenKey(kPasswordKey, true);
        store.WriteString(kHashCostValue, "minimum");
    }
    const int result = run ? run(argc, argv) : RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(base, ec);
    return result;
}

}  // namespace tessary::test
