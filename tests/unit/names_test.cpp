/*
 * Checks DbNameCanonical against a table of names: a valid one must come back folded to upper
 * case, and an invalid one must be refused. A separate test gives it a very long name and watches
 * the byte after the output's room.
 */
#include <gtest/gtest.h>

#include "cases.h"
#include "names.h"

namespace {

struct NameCase {
    const char *label;
    std::string name;
    const char *canonical; // nullptr: invalid
};

// GoogleTest prints a parameter through this operator, so a failing case shows its label.
std::ostream &operator<<(std::ostream &os, const NameCase &c)
{
    return os << c.label;
}

// Some rows sit on either side of a limit: fifteen letters pass and sixteen fail; COM1 is refused,
// but COM0, COM10 and CONS pass.
const NameCase kNames[] = {
    {"plain", "SAMPLE", "SAMPLE"},
    {"lower case folds", "sample", "SAMPLE"},
    {"symbols and digits", "a_1@#", "A_1@#"},
    {"one letter", "x", "X"},
    {"fifteen characters", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
    {"sixteen characters", "ABCDEFGHIJKLMNOP", nullptr},
    {"empty", "", nullptr},
    {"digit first", "1DB", nullptr},
    {"underscore first", "_DB", nullptr},
    {"dot dot", "..", nullptr},
    {"dot", "A.B", nullptr},
    {"slash", "A/B", nullptr},
    {"backslash", "A\\B", nullptr},
    {"drive colon", "C:X", nullptr},
    {"blank", "A B", nullptr},
    {"trailing blank", "DB ", nullptr},
    {"control character", "A\nB", nullptr},
    {"escape", "A\x1b" "B", nullptr},
    {"non-ASCII byte", "CAF\xc3\xa9", nullptr},
    {"dollar", "A$", nullptr},
    {"device CON", "CON", nullptr},
    {"device nul lower case", "nul", nullptr},
    {"device COM1", "com1", nullptr},
    {"device LPT9", "LPT9", nullptr},
    {"COM0 is not a device", "COM0", "COM0"},
    {"COM10 is not a device", "COM10", "COM10"},
    {"longer than a device", "CONS", "CONS"},
};

class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, ValidatesAndFolds)
{
    const NameCase &c = GetParam();
    char upper[kDbNameMax + 1];
    bool valid = DbNameCanonical(c.name.c_str(), upper);
    EXPECT_EQ(valid, c.canonical != nullptr);
    // After a mismatch, canonical may be null or upper may hold no name, so the text is compared
    // only when both agree on valid.
    if (c.canonical && valid) {
        EXPECT_STREQ(upper, c.canonical);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, ::testing::ValuesIn(kNames), CaseName<NameCase>);

TEST(NameLengthTest, VeryLongNameIsRejectedWithoutReadingItAll)
{
    std::string name(1 << 20, 'A');
    char upper[kDbNameMax + 2];
    // This guard byte lies just past the kDbNameMax + 1 bytes that the other test provides.
    upper[kDbNameMax + 1] = '#';
    EXPECT_FALSE(DbNameCanonical(name.c_str(), upper));
    EXPECT_EQ(upper[kDbNameMax + 1], '#') << "wrote past the name's room";
}

} // namespace
