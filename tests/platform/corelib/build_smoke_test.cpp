/*
 * Holds one check that cannot fail, so its pass shows only that the test program builds, links and
 * starts.
 */
#include <gtest/gtest.h>

TEST(BuildSmoke, TestsRun) { SUCCEED(); }
