#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/locker/LockerTestEnvironment.h"

namespace tessary::test {

// The application's tests: the locker's test environment under Qt's offscreen platform.
inline int RunAppTests(int argc, char** argv, bool withGui) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!withGui) return RunLockerTests(argc, argv);
    return RunLockerTests(argc, argv, [](int& c, char** v) {
        QApplication app(c, v);
        return RUN_ALL_TESTS();
    });
}

}  // namespace tessary::test
