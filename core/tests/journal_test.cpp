#include <gtest/gtest.h>

#include "drelt/core/journal.hpp"

TEST(Journal, Placeholder) { EXPECT_EQ(drelt::core::journal::mask("@a:b"), "@\u2026"); }
