/*
 * Checks the code that reads and changes configuration text, all in memory and without a file.
 * Parse and Change wrap the two functions under test, turning their fixed buffers into strings.
 * The tables hold one text per case with the expected values, reason or new text, and a changed
 * text is parsed again to show that a reader accepts it. The tests at the end cover the size
 * limit, the room given and the edge of the caller's buffer.
 */
#include <gtest/gtest.h>

#include "cases.h"
#include "cfgtext.h"

#include <string>
#include <vector>

namespace {

// values must have room for kCfgParamCount entries. The reason is copied out on success too, where
// the cases expect it to be empty.
int Parse(const std::string &text, uint16_t *values, std::string &detail)
{
    char reason[kCfgDetailMax];
    int result = CfgTextParse(text.data(), text.size(), values, reason);
    detail = reason;
    return result;
}

// The text with changes made, or the refusal; detail says why.
int Change(const std::string &text, const CfgChange *changes, size_t count, std::string &changed,
           std::string &detail)
{
    // The buffer is as large as the biggest text allowed, so a refusal for size comes from the
    // limit and not from this test's room.
    std::vector<char> out(kCfgTextMax);
    char reason[kCfgDetailMax] = "";
    size_t size = 0;
    int result = CfgTextChange(text.data(), text.size(), changes, count, out.data(), size, reason);
    // After a refusal the result is empty, whatever may already stand in the buffer.
    changed.assign(out.data(), result == 0 ? size : 0);
    detail = reason;
    return result;
}

// One text and what the parser must make of it. When the text is accepted, detail is "" and nchar
// is the value, which is 1 if the text does not set it.
struct ParseCase {
    const char *label;
    std::string text;
    int nchar;          // expected NCHAR_MAPPING, or -1 when the text is refused
    const char *detail; // expected reason when refused
};

std::ostream &operator<<(std::ostream &os, const ParseCase &c)
{
    return os << c.label;
}

// Some cases sit right at an edge. 65535 is accepted and 65536 is not, and 000001 is refused for
// its six digits although its value is 1. The text with a NUL gets its length, 18 + 3 = 21,
// because a plain literal would end at that byte. A byte order mark is skipped only at the very
// start, but its 3 bytes count: with kCfgTextMax - 2 more the text is one byte too large.
const ParseCase kParses[] = {
    {"empty file gives defaults", "", 1, ""},
    {"plain setting", "NCHAR_MAPPING = 0\n", 0, ""},
    {"no blanks, no final line end", "NCHAR_MAPPING=65535", 65535, ""},
    {"blanks, tabs and CRLF", "\t NCHAR_MAPPING \t=\t 2 \r\n", 2, ""},
    {"comments and blank lines", "# c\n\n   # indented\nNCHAR_MAPPING = 3\n", 3, ""},
    {"other parameter", "USER_VALUE = 9\n", 1, ""},
    {"unknown parameter", "NCHAR_MAPPING = 1\nNCHAR_MAPING = 0\n", -1,
     "line 2: unknown parameter \"NCHAR_MAPING\" (the parameters are NCHAR_MAPPING and USER_VALUE)"},
    {"lower-case name", "nchar_mapping = 0\n", -1,
     "line 1: unknown parameter \"nchar_mapping\" (the parameters are NCHAR_MAPPING and USER_VALUE)"},
    {"long unknown name", std::string(50, 'N') + " = 0\n", -1,
     "line 1: unknown parameter \"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN...\" (the parameters are NCHAR_MAPPING "
     "and USER_VALUE)"},
    {"no equals sign", "NCHAR_MAPPING 0\n", -1, "line 1: expected NAME = VALUE"},
    {"no name", "= 0\n", -1, "line 1: expected NAME = VALUE"},
    {"no value", "NCHAR_MAPPING =\n", -1, "line 1: value is not a number from 0 to 65535"},
    {"negative", "NCHAR_MAPPING = -1\n", -1, "line 1: value is not a number from 0 to 65535"},
    {"too big", "NCHAR_MAPPING = 65536\n", -1, "line 1: value is not a number from 0 to 65535"},
    {"six digits", "NCHAR_MAPPING = 000001\n", -1, "line 1: value is not a number from 0 to 65535"},
    {"trailing junk", "NCHAR_MAPPING = 1x\n", -1, "line 1: value is not a number from 0 to 65535"},
    {"given twice", "NCHAR_MAPPING = 1\nNCHAR_MAPPING = 0\n", -1, "line 2: parameter given twice"},
    {"NUL byte", std::string("NCHAR_MAPPING = 1\n#\0\n", 21), -1, "line 2: control character"},
    {"lone carriage return", "NCHAR_MAPPING = 1\rUSER_VALUE = 2\n", -1, "line 1: control character"},
    {"larger than the limit", std::string(kCfgTextMax + 1, '#'), -1, "larger than 64 KiB"},
    {"exactly the limit", std::string(kCfgTextMax, '#'), 1, ""},
    {"byte order mark", "\xEF\xBB\xBFNCHAR_MAPPING = 4\r\n", 4, ""},
    {"byte order mark only at the start", "NCHAR_MAPPING = 4\n\xEF\xBB\xBFUSER_VALUE = 1\n", -1,
     "line 2: unknown parameter \"\xEF\xBB\xBFUSER_VALUE\" (the parameters are NCHAR_MAPPING and USER_VALUE)"},
    {"byte order mark counts toward the limit", "\xEF\xBB\xBF" + std::string(kCfgTextMax - 2, '#'), -1,
     "larger than 64 KiB"},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsOrRefuses)
{
    const ParseCase &c = GetParam();
    uint16_t values[kCfgParamCount];
    std::string detail;
    int result = Parse(c.text, values, detail);
    EXPECT_EQ(result, c.nchar < 0 ? -1 : 0);
    EXPECT_EQ(detail, c.detail);
    if (c.nchar >= 0) {
        // 10133 is the token of NCHAR_MAPPING. Values are stored by index, not by token, so it has
        // to be translated first.
        EXPECT_EQ(values[CfgParamIndex(10133)], c.nchar);
    }
}

INSTANTIATE_TEST_SUITE_P(Parse, ParseTest, ::testing::ValuesIn(kParses), CaseName<ParseCase>);

// One change to one text: the parameter given by token gets value, and the whole text must then
// equal after, byte for byte.
struct UpdateCase {
    const char *label;
    std::string before;
    uint32_t token;
    uint16_t value;
    std::string after;
};

std::ostream &operator<<(std::ostream &os, const UpdateCase &c)
{
    return os << c.label;
}

// A changed line is written anew as NAME = VALUE, so NCHAR_MAPPING=1 gains its blanks, while the
// other lines stay as they are. A missing parameter is added at the end, with the line end the
// file already uses. If the last line is open it is ended first, and one that stops at a lone CR
// gets just the LF.
const UpdateCase kUpdates[] = {
    {"rewrites the line", "NCHAR_MAPPING = 1\n", 10133, 0, "NCHAR_MAPPING = 0\n"},
    {"keeps comments and order", "# a\nNCHAR_MAPPING=1\n# b\nUSER_VALUE = 4\n", 10133, 0,
     "# a\nNCHAR_MAPPING = 0\n# b\nUSER_VALUE = 4\n"},
    {"keeps CRLF", "USER_VALUE = 4\r\nNCHAR_MAPPING = 1\r\n", 10133, 12, "USER_VALUE = 4\r\nNCHAR_MAPPING = 12\r\n"},
    {"appends when missing", "USER_VALUE = 4\n", 10133, 0, "USER_VALUE = 4\nNCHAR_MAPPING = 0\n"},
    {"appends after a last line without end", "# x", 50001, 65535, "# x\nUSER_VALUE = 65535\n"},
    {"empty file", "", 10133, 0, "NCHAR_MAPPING = 0\n"},
    {"leaves the other parameter", "NCHAR_MAPPING = 1\nUSER_VALUE = 4\n", 50001, 5,
     "NCHAR_MAPPING = 1\nUSER_VALUE = 5\n"},
    {"a comment naming the parameter stays", "# NCHAR_MAPPING = 9\n", 10133, 0,
     "# NCHAR_MAPPING = 9\nNCHAR_MAPPING = 0\n"},
    {"keeps a byte order mark", "\xEF\xBB\xBFNCHAR_MAPPING = 1\n", 10133, 0, "\xEF\xBB\xBFNCHAR_MAPPING = 0\n"},
    {"appends after a byte order mark alone", "\xEF\xBB\xBF", 10133, 0, "\xEF\xBB\xBFNCHAR_MAPPING = 0\n"},
    {"appends in the file's CRLF", "# c\r\nUSER_VALUE = 2\r\n", 10133, 0,
     "# c\r\nUSER_VALUE = 2\r\nNCHAR_MAPPING = 0\r\n"},
    {"a last line ending in a lone CR gets its LF", "# c\r\n# d\r", 10133, 0, "# c\r\n# d\r\nNCHAR_MAPPING = 0\r\n"},
    {"ends an open CRLF file in CRLF", "# c\r\n# d", 10133, 0, "# c\r\n# d\r\nNCHAR_MAPPING = 0\r\n"},
};

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTest, ChangesOnlyItsLine)
{
    const UpdateCase &c = GetParam();
    const CfgChange change = {static_cast<size_t>(CfgParamIndex(c.token)), c.value};
    std::string after, detail;
    ASSERT_EQ(Change(c.before, &change, 1, after, detail), 0) << detail;
    EXPECT_EQ(after, c.after);
    // Parsing the result shows that the value reads back, not only that the text looks right.
    uint16_t values[kCfgParamCount];
    ASSERT_EQ(Parse(after, values, detail), 0) << detail;
    EXPECT_EQ(values[CfgParamIndex(c.token)], c.value);
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateTest, ::testing::ValuesIn(kUpdates), CaseName<UpdateCase>);

} // namespace

namespace {

// What the store writes: only text a reader accepts, never past the limit.
TEST(ChangeTest, AcceptsOnlyWhatReadsBack)
{
    // This line has 16 bytes and is rewritten with 18, so a text that was exactly at the limit
    // ends up 2 bytes over it. In the next case, 5 bytes below the limit, a line end and a new
    // line of 18 bytes do not fit. A line already in the written form keeps its size, and that
    // text is accepted at the limit.
    const std::string head = "NCHAR_MAPPING=1\n";
    const struct {
        const char *label;
        std::string text;
        int result;
    } cases[] = {
        {"plain", "NCHAR_MAPPING = 1\n", 0},
        {"rewritten line passes the limit", head + std::string(kCfgTextMax - head.size(), '#'), kCfgRefusedTooLarge},
        {"appended line passes the limit", std::string(kCfgTextMax - 5, '#'), kCfgRefusedTooLarge},
        {"same size at the limit", "NCHAR_MAPPING = 1\n" + std::string(kCfgTextMax - 18, '#'), 0},
        {"broken text", "NCHAR_MAPPING = x\n", kCfgRefusedBroken},
    };
    const CfgChange changes[] = {{static_cast<size_t>(CfgParamIndex(10133)), 0}};
    for (const auto &c : cases) {
        std::string changed = "untouched", detail;
        EXPECT_EQ(Change(c.text, changes, 1, changed, detail), c.result) << c.label;
        if (c.result == 0) {
            EXPECT_LE(changed.size(), kCfgTextMax) << c.label;
            uint16_t values[kCfgParamCount];
            ASSERT_EQ(Parse(changed, values, detail), 0) << c.label;
            EXPECT_EQ(values[changes[0].index], 0) << c.label;
        }
    }
}

// A file that starts with a line end: its line end is that one alone, and
// nothing before the text is looked at, even a carriage return that the
// caller's buffer holds just before it.
TEST(ChangeTest, AFileStartingWithALineEndKeepsItsLineEnd)
{
    const CfgChange change = {static_cast<size_t>(CfgParamIndex(10133)), 0};
    // The text starts at the second byte, so the CR lies just outside it. Code that looked one
    // byte back would take the file for CRLF and end the added line that way.
    const std::string buffer = "\r\n# c";
    std::vector<char> out(kCfgTextMax);
    char detail[kCfgDetailMax] = "";
    size_t size = 0;
    ASSERT_EQ(CfgTextChange(buffer.data() + 1, buffer.size() - 1, &change, 1, out.data(), size, detail), 0) << detail;
    EXPECT_EQ(std::string(out.data(), size), "\n# c\nNCHAR_MAPPING = 0\n");
}

// A smaller room refuses what does not fit it; a larger one never lets the
// result pass the limit.
TEST(ChangeTest, StaysWithinTheRoomGiven)
{
    const CfgChange change = {static_cast<size_t>(CfgParamIndex(10133)), 0};
    // Twice the limit, so that the last call below can offer more room than a text may use.
    std::vector<char> out(2 * kCfgTextMax);
    char detail[kCfgDetailMax] = "";
    size_t size = 0;
    const std::string line = "NCHAR_MAPPING = 1\n";
    // The new line is as long as the old one, 18 bytes, so a room of exactly that size is enough.
    EXPECT_EQ(CfgTextChange(line.data(), line.size(), &change, 1, out.data(), size, detail, line.size()), 0);
    EXPECT_EQ(std::string(out.data(), size), "NCHAR_MAPPING = 0\n");
    // Two bytes more make 20, which the room of 18 must refuse although the text is far below the
    // limit.
    const std::string longer = "#\n" + line;
    EXPECT_EQ(CfgTextChange(longer.data(), longer.size(), &change, 1, out.data(), size, detail, line.size()),
              kCfgRefusedTooLarge);
    // The added line would bring this text to 14 bytes over the limit. There is room for it in the
    // buffer, so only the limit itself can refuse it.
    const std::string full(kCfgTextMax - 5, '#');
    EXPECT_EQ(CfgTextChange(full.data(), full.size(), &change, 1, out.data(), size, detail, out.size()),
              kCfgRefusedTooLarge);
}

} // namespace
