/*
 * Tests the library's error record and HOLKCErrorLogSet. The record's code, source file and line
 * start at zero and null, are set by a failing call, and stay in place through later successful
 * calls. HOLKC_ERR_SET overwrites the record directly. HOLKCErrorLogSet appends its text verbatim
 * as one line, creating the file, and fails on a directory or on null text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holkc/err.h"
#include "hrxtest/support.h"

TEST(ErrState, StartsZeroedAndKeepsTheLastFailure)
{
    EXPECT_EQ(HOLKCErrCodeGet(), 0);
    EXPECT_EQ(HOLKCErrFileGet(), nullptr);
    EXPECT_EQ(HOLKCErrLineGet(), 0);

    EXPECT_EQ(HOLKCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    // The library records its own source file, not the caller's, when it fails an argument check.
    EXPECT_STREQ(HOLKCErrFileGet(), "error_log_set.cpp");
    EXPECT_GT(HOLKCErrLineGet(), 0);

    // A later success leaves the failure in place.
    std::string dir = hrxtest::MakeTempDir();
    EXPECT_EQ(HOLKCErrorLogSet((dir + "/log").c_str(), "ok"), 0);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);

    HOLKC_ERR_SET(HOLKC_ERR_WRITE);
    // Pins the numeric value behind HOLKC_ERR_WRITE.
    EXPECT_EQ(HOLKCErrCodeGet(), 0x0B00);
    // The macro records the file it is expanded in, so here it is this test's file rather than a
    // library one.
    EXPECT_STREQ(HOLKCErrFileGet(), "err_test.cpp");
}

TEST(ErrorLogSet, AppendsLinesLiterallyAndCreatesTheFile)
{
    std::string dir = hrxtest::MakeTempDir();
    std::string path = dir + "/update.log";
    EXPECT_EQ(HOLKCErrorLogSet(path.c_str(), "first %d %s"), 0);
    EXPECT_EQ(HOLKCErrorLogSet(path.c_str(), ""), 0);
    EXPECT_EQ(HOLKCErrorLogSet(path.c_str(), "third"), 0);
    // The text is written literally, so %d and %s stay as they are, and an empty text still adds
    // an empty line.
    EXPECT_EQ(hrxtest::ReadFile(path), "first %d %s\n\nthird\n");
}

TEST(ErrorLogSet, FailsOnADirectoryAndNullText)
{
    std::string dir = hrxtest::MakeTempDir();
    EXPECT_EQ(HOLKCErrorLogSet(dir.c_str(), "x"), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_OPEN);
    EXPECT_EQ(HOLKCErrorLogSet((dir + "/f").c_str(), nullptr), -1);
    EXPECT_EQ(HOLKCErrCodeGet(), HOLKC_ERR_BAD_ARG);
    struct stat st;
    // Null text fails without creating the file it was pointed at.
    EXPECT_NE(stat((dir + "/f").c_str(), &st), 0);
}
