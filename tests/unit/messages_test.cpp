#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cases.h"
#include "dbclient/dbclient.h"
#include "messages.h"

namespace {

std::string Wrap(const std::string &text, size_t width)
{
    std::vector<char> out(2 * text.size() + 2);
    size_t size = MessageWrap(text.data(), text.size(), width, out.data(), out.size());
    return std::string(out.data(), size);
}

int32_t Copy(const std::string &text, char *buffer, size_t size)
{
    return MessageCopy(text.data(), text.size(), buffer, size);
}

// The text for a SQLCA; with fromTokens, for a copy that the library did
// not fill (another key), which can show only the SQLCA's own tokens.
bool CodeText(const struct sqlca *ca, std::string &text, bool fromTokens = false)
{
    struct sqlca copy = *ca;
    if (fromTokens)
        copy.sqlerrd[5] = 0;
    char out[2048];
    int length = MessageForCode(&copy, out, sizeof out);
    if (length < 0)
        return false;
    text.assign(out, static_cast<size_t>(length));
    return true;
}

void Set(struct sqlca *ca, int32_t code, std::initializer_list<const char *> tokens)
{
    SqlcaSet(ca, code, tokens.begin(), tokens.size());
}

struct WrapCase {
    const char *label;
    std::string text;
    size_t width;
    std::string wrapped;
};

std::ostream &operator<<(std::ostream &os, const WrapCase &c)
{
    return os << c.label;
}

const WrapCase kWraps[] = {
    {"fits", "one two", 80, "one two"},
    {"width 0 leaves it", "one two three", 0, "one two three"},
    {"breaks at the blank", "one two three", 7, "one two\nthree"},
    {"exact fit", "abc def", 7, "abc def"},
    {"one over", "abc defg", 7, "abc\ndefg"},
    {"long word is cut", "abcdefghij", 4, "abcd\nefgh\nij"},
    {"long word after a short one", "ab cdefghij", 4, "ab\ncdef\nghij"},
    {"width 1", "ab c", 1, "a\nb\nc"},
    {"keeps line ends", "one\ntwo three", 5, "one\ntwo\nthree"},
    {"ends in a line end", "one\n", 80, "one\n"},
    {"empty", "", 10, ""},
    {"a character is one column", "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 7, "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9"},
    {"long word cut between characters", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2,
     "\xe6\x97\xa5\xe6\x9c\xac\n\xe8\xaa\x9e"},
};

class WrapTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapTest, Wraps)
{
    const WrapCase &c = GetParam();
    EXPECT_EQ(Wrap(c.text, c.width), c.wrapped);
}

INSTANTIATE_TEST_SUITE_P(Wrap, WrapTest, ::testing::ValuesIn(kWraps), CaseName<WrapCase>);

// For every width, no line is longer, and no character other than a blank
// turned line end is lost or added.
TEST(WrapPropertyTest, LinesFitAndTextSurvives)
{
    const std::string text = "The configuration file \"/a/very/long/path/that/goes/on/and/on/SAMPLE.cfg\" cannot "
                             "be parsed: line 12: value is not a number from 0 to 65535.";
    for (size_t width = 1; width <= 90; width++) {
        std::string wrapped = Wrap(text, width);
        size_t begin = 0;
        while (begin <= wrapped.size()) {
            size_t end = wrapped.find('\n', begin);
            if (end == std::string::npos)
                end = wrapped.size();
            EXPECT_LE(end - begin, width) << "width " << width;
            begin = end + 1;
        }
        std::string squeezed, expected;
        for (char c : wrapped)
            if (c != '\n' && c != ' ')
                squeezed += c;
        for (char c : text)
            if (c != ' ')
                expected += c;
        EXPECT_EQ(squeezed, expected) << "width " << width;
    }
}

TEST(MessageCopyTest, AlwaysTerminatesInsideTheBuffer)
{
    char buffer[8];
    for (size_t size = 1; size <= sizeof buffer; size++) {
        memset(buffer, '#', sizeof buffer);
        // The whole text's length, as snprintf gives it, however much fits.
        EXPECT_EQ(Copy("abcdefghij", buffer, size), 10);
        EXPECT_EQ(buffer[size - 1], '\0');
        EXPECT_EQ(std::string(buffer), std::string("abcdefghij").substr(0, size - 1));
        if (size < sizeof buffer) {
            EXPECT_EQ(buffer[size], '#') << "wrote past size " << size;
        }
    }
}

TEST(MessageCopyTest, NeverCutsACharacterInHalf)
{
    char buffer[5];
    EXPECT_EQ(Copy("ab\xc3\xa9z", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "ab\xc3\xa9");
    EXPECT_EQ(Copy("abc\xc3\xa9", buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "abc");
}

TEST(SqlcaTest, TokensFitAndTheLastLosesItsHead)
{
    struct sqlca ca;
    std::string path = "/" + std::string(100, 'p') + "/SAMPLE.cfg";
    Set(&ca, DBCLIENT_E_CFG_PARSE, {"line 1: unknown parameter", path.c_str()});
    EXPECT_EQ(ca.sqlerrml, 70);
    std::string tokens(ca.sqlerrmc, static_cast<size_t>(ca.sqlerrml));
    EXPECT_EQ(tokens.substr(0, 26), "line 1: unknown parameter\xff");
    EXPECT_EQ(tokens.substr(26, 3), "...");
    EXPECT_EQ(tokens.substr(tokens.size() - 11), "/SAMPLE.cfg");
    EXPECT_EQ(std::string(ca.sqlstate, 5), "58001");
    EXPECT_EQ(std::string(ca.sqlcaid, 8), "SQLCA   ");
    EXPECT_EQ(ca.sqlcabc, 136);

    std::string text;
    ASSERT_TRUE(CodeText(&ca, text, true));
    EXPECT_EQ(text, "The configuration file \"..." + path.substr(path.size() - 41) +
                        "\" cannot be parsed: line 1: unknown parameter.");
    // The SQLCA the library filled is shown with the whole path.
    ASSERT_TRUE(CodeText(&ca, text));
    EXPECT_EQ(text, "The configuration file \"" + path + "\" cannot be parsed: line 1: unknown parameter.");
}

// Shown from the SQLCA's own 70 bytes (another thread's SQLCA), a report
// still names the file: a long reason gives way to the path, which keeps at
// least half of them, its tail; short tokens stay whole.
TEST(SqlcaTest, ALongReasonLeavesRoomForTheFilesName)
{
    const std::string reason = "line 2: unknown parameter \"" + std::string(90, 'X') + "\" (the parameters are A and B)";
    const std::string longPath = "/" + std::string(100, 'p') + "/SAMPLE.cfg";
    const struct {
        const char *label;
        int32_t code;
        std::vector<std::string> tokens;
        std::string text;
    } kCases[] = {
        {"short path, long reason", DBCLIENT_E_CFG_PARSE, {reason, "/i/SAMPLE.cfg"},
         "The configuration file \"/i/SAMPLE.cfg\" cannot be parsed: " + reason.substr(0, 53) + "...."},
        {"long path, long reason", DBCLIENT_E_CFG_PARSE, {reason, longPath},
         "The configuration file \"..." + longPath.substr(longPath.size() - 31) + "\" cannot be parsed: " +
             reason.substr(0, 32) + "...."},
        {"long owner, short tokens whole", DBCLIENT_E_ACCESS, {"C", "13", std::string(80, 'o'), "/i/SAMPLE.cfg"},
         "Changing the configuration file \"/i/SAMPLE.cfg\" is not permitted: Permission denied. The file belongs "
         "to " + std::string(48, 'o') + "..., who can set it, as can root."},
        {"everything fits", DBCLIENT_E_IO, {"W", "28", "/i/SAMPLE.cfg"},
         "Writing the temporary file \"/i/SAMPLE.cfg\" failed: No space left on device. The stored configuration "
         "is unchanged."},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        std::vector<const char *> tokens;
        for (const std::string &token : c.tokens)
            tokens.push_back(token.c_str());
        struct sqlca ca;
        SqlcaSet(&ca, c.code, tokens.data(), tokens.size());
        EXPECT_LE(ca.sqlerrml, 70);
        std::string text;
        ASSERT_TRUE(CodeText(&ca, text, true));
        EXPECT_EQ(text, c.text);
    }
}

// The path alone is shortened, from the left, between characters; the
// operation and the reason stay whole.
TEST(SqlcaTest, OnlyThePathIsShortenedAndNeverInsideACharacter)
{
    std::string path = "/";
    for (int i = 0; i < 20; i++)
        path += "\xe6\x97\xa5\xe6\x9c\xac/";
    path += "SAMPLE.cfg";
    for (size_t pad = 0; pad < 3; pad++) {
        std::string padded = path.substr(0, 1) + std::string(pad, 'p') + path.substr(1);
        struct sqlca ca;
        Set(&ca, DBCLIENT_E_IO, {"W", "28", padded.c_str()});
        std::string text;
        ASSERT_TRUE(CodeText(&ca, text, true));
        EXPECT_EQ(text.compare(0, 29, "Writing the temporary file \"."), 0) << text;
        EXPECT_NE(text.find("/SAMPLE.cfg\" failed: No space left on device. The stored configuration is unchanged."),
                  std::string::npos)
            << text;
        size_t start = text.find("...") + 3;
        EXPECT_NE(static_cast<unsigned char>(text[start]) & 0xC0, 0x80) << "cut inside a character: " << text;
    }
}

// A path may hold any byte but NUL. What is not printable UTF-8 is shown
// escaped, so that a path can neither add a line to the report nor make it
// invalid, nor end early at the separator byte and name another file.
TEST(SqlcaTest, PathBytesThatAreNotPrintableUtf8AreEscaped)
{
    const struct {
        const char *path;
        const char *shown;
    } kCases[] = {
        {"/d/real\xff" "dir/S.cfg", "/d/real\\xffdir/S.cfg"},
        {"/d/a\nSQLCODE = 0\n/S.cfg", "/d/a\\nSQLCODE = 0\\n/S.cfg"},
        {"/d/\ttab\r/S.cfg", "/d/\\ttab\\r/S.cfg"},
        {"/d/\x1b[31m\x7f/S.cfg", "/d/\\x1b[31m\\x7f/S.cfg"},
        {"/d/\xc3/S.cfg", "/d/\\xc3/S.cfg"},                       // a lead byte alone
        {"/d/\xc0\xaf/S.cfg", "/d/\\xc0\\xaf/S.cfg"},             // an overlong "/"
        {"/d/\xed\xa0\x80/S.cfg", "/d/\\xed\\xa0\\x80/S.cfg"},   // a surrogate
        {"/d/\xf4\x90\x80\x80", "/d/\\xf4\\x90\\x80\\x80"},       // past U+10FFFF
        {"/d/\xc2\x85/\xc2\x9b[2J", "/d/\\u0085/\\u009b[2J"},                  // C1 controls (NEL, CSI)
        {"/d/\xe2\x80\xa8/\xe2\x80\xae/S.cfg", "/d/\\u2028/\\u202e/S.cfg"},   // a line separator, a direction override
        {"/d/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "/d/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, // kept as it is
    };
    for (const auto &c : kCases) {
        struct sqlca ca;
        Set(&ca, DBCLIENT_E_ACCESS, {"C", "13", "", c.path});
        std::string text;
        ASSERT_TRUE(CodeText(&ca, text));
        EXPECT_EQ(text, std::string("Changing the configuration file \"") + c.shown +
                            "\" is not permitted: Permission denied.");
    }
}

// The refusals of a set that say what the file is, not who may write it,
// read the same from the kept detail and from the SQLCA's own tokens.
TEST(SqlcaTest, RefusalsForWhatTheFileIsNameIt)
{
    const struct {
        const char *err;
        const char *detail;
        const char *text;
    } kCases[] = {
        {"-17", "2",
         "The configuration file \"inst/S.cfg\" has 2 names (hard links); a set would separate them, so nothing "
         "was changed."},
        {"-17", "several",
         "The configuration file \"inst/S.cfg\" has several names (hard links); a set would separate them, so "
         "nothing was changed."},
        {"-19", "",
         "Changing the configuration file \"inst/S.cfg\" is not permitted: the file has the read-only attribute, "
         "which keeps it from being changed (attrib -r clears it)."},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.err);
        struct sqlca ca;
        Set(&ca, DBCLIENT_E_ACCESS, {"C", c.err, c.detail, "inst/S.cfg"});
        for (bool fromTokens : {false, true}) {
            std::string text;
            ASSERT_TRUE(CodeText(&ca, text, fromTokens));
            EXPECT_EQ(text, c.text) << (fromTokens ? "from the SQLCA's tokens" : "from the kept detail");
        }
    }
}

// Shortened from its head, an escaped path never shows half of an escape.
TEST(SqlcaTest, AShortenedPathKeepsWholeEscapes)
{
    std::string path = std::string(80, 'a') + "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
    for (size_t cut = 0; cut < 40; cut++) {
        struct sqlca ca;
        Set(&ca, DBCLIENT_E_ACCESS, {"C", "13", "", path.substr(0, 80 + cut % 33).c_str()});
        std::string text;
        ASSERT_TRUE(CodeText(&ca, text, true));
        size_t start = text.find("\"...") + 4;
        ASSERT_NE(start, std::string::npos + 4) << text;
        std::string shown = text.substr(start, text.find('"', start) - start);
        EXPECT_NE(shown.substr(0, 1), "n") << "half of an escape: " << text;
        EXPECT_EQ(shown.find('\n'), std::string::npos) << text;
    }
}

TEST(SqlcaTest, MissingOrDamagedTokensStayInBounds)
{
    struct sqlca ca;
    Set(&ca, DBCLIENT_E_ACCESS, {"C"});
    std::string text;
    ASSERT_TRUE(CodeText(&ca, text));
    EXPECT_EQ(text, "Changing the configuration file \"\" is not permitted: .");

    // A caller's SQLCA with a length that lies, and tokens that are not ours.
    memset(ca.sqlerrmc, 'z', sizeof ca.sqlerrmc);
    ca.sqlerrml = 32767;
    ASSERT_TRUE(CodeText(&ca, text));
    EXPECT_EQ(text, "Using \"\" is not permitted: .");
    Set(&ca, DBCLIENT_E_IO, {"W", "not a number", "p"});
    ASSERT_TRUE(CodeText(&ca, text));
    EXPECT_EQ(text, "Writing the temporary file \"p\" failed: not a number. The stored configuration is unchanged.");
}

// A buffer of exactly the text's length and its terminator holds it whole;
// nothing is written past the size given.
TEST(SqlcaTest, AMessageThatJustFitsIsWhole)
{
    struct sqlca ca;
    Set(&ca, DBCLIENT_E_IO, {"W", "No space left on device", "inst/SAMPLE.cfg.0.new"});
    std::string whole;
    ASSERT_TRUE(CodeText(&ca, whole));
    std::vector<char> out(whole.size() + 2, '#');
    int length = MessageForCode(&ca, out.data(), whole.size() + 1);
    ASSERT_GE(length, 0);
    EXPECT_EQ(std::string(out.data()), whole);
    EXPECT_EQ(out[whole.size() + 1], '#');
}

TEST(SqlcaTest, WarningsAreFlagged)
{
    struct sqlca ca;
    Set(&ca, DBCLIENT_W_NEXT_ACTIVATION, {"DB"});
    EXPECT_EQ(ca.sqlwarn[0], 'W');
    EXPECT_EQ(std::string(ca.sqlstate, 5), "01Z01");
}

} // namespace
