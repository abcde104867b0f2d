#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/PasswordStore.h"
#include "platform/KeyStore.h"

namespace tessary::test {

// The application's tests run with their own key store (lowered hash cost), in a current folder
// of their own (where setting.ini lives), under Qt's offscreen platform.
inline int RunAppTests(int argc, char** argv, bool withGui) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("tessary-app-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "config");
    std::filesystem::create_directories(base / "cwd");
    setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::filesystem::current_path(base / "cwd");
    {
        TKeyStore store;
        store.OpenKey(kPasswordKey, true);
        store.WriteString(kHashCostValue, "minimum");
    }
    int result = 0;
    if (withGui) {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    } else {
        result = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(base, ec);
    return result;
}

}  // namespace tessary::test
