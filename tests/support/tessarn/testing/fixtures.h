#pragma once
// The third-party vault files live beside the clone (../shared/fixtures), never in it. A clone
// without them skips the tests that read them, with a line naming the folder it looked in.
#include <gtest/gtest.h>

#include <filesystem>

namespace tessarn::testing {

inline bool have_fixtures() { return std::filesystem::is_directory(TESSARN_FIXTURES_DIR); }

}  // namespace tessarn::testing

#define TESSARN_REQUIRE_FIXTURES()                                                        \
    do {                                                                                  \
        if (!::tessarn::testing::have_fixtures())                                         \
            GTEST_SKIP() << "needs the third-party vault files in " TESSARN_FIXTURES_DIR; \
    } while (false)
