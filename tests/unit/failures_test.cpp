// The table of failures: every code of the library's own has one row, every
// form of report a text that shows each of its tokens, and a failure that
// the API reports carries its tokens where its form says.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cases.h"
#include "cfgtext.h"
#include "dbclient/dbclient.h"
#include "failures.h"
#include "files.h"
#include "messages.h"
#include "process.h"
#include "store.h"

namespace {

// The library's own codes run from kStoreNoHome down to the last of
// failures.h without a gap.
TEST(FailureTableTest, EveryOwnCodeHasExactlyOneRow)
{
    std::multiset<int> rows;
    for (size_t i = 0; i < kFailureRowCount; i++)
        rows.insert(kFailureRows[i].code);
    for (int code = kStoreNoHome; code >= kConfigChangedInPlace; code--)
        EXPECT_EQ(rows.count(code), 1u) << code;
    for (int code : rows) {
        EXPECT_LE(code, kStoreNoHome);
        EXPECT_GE(code, kConfigChangedInPlace);
    }
}

TEST(FailureTableTest, EveryRowHasItsOwnReasonAndAnSqlcodeWithText)
{
    std::set<int32_t> known;
    for (size_t i = 0; i < MessageCodeCount(); i++)
        known.insert(MessageCodeAt(i));
    for (size_t i = 0; i < kFailureRowCount; i++) {
        const FailureRow &row = kFailureRows[i];
        SCOPED_TRACE(row.code);
        char scratch[512], system[512];
        std::string reason = FailureReason(row.code, scratch, sizeof scratch);
        ASSERT_FALSE(reason.empty());
        // The report adds the full stop.
        EXPECT_NE(reason.back(), '.');
        EXPECT_NE(reason, StoreSystemText(row.code, system, sizeof system));
        EXPECT_EQ(known.count(FailureLayoutOf(row.form).sqlcode), 1u);
    }
}

// A step's letter opens the report with its phrase; any other token, even
// one that starts with a step's letter, with "Using".
TEST(FailureTableTest, AStepIsNamedByItsLetterAlone)
{
    const struct {
        const char *token;
        const char *phrase;
    } kCases[] = {
        {"R", "Reading the configuration file"},
        {"L", "Taking the lock on"},
        {"P", "Replacing the configuration file"},
        {"D", "Flushing the directory of"},
        {"X", "Removing the temporary file"},
        {"Reading", "Using"},
        {"", "Using"},
        {"Q", "Using"},
    };
    for (const auto &c : kCases)
        EXPECT_STREQ(FailureOpPhrase(c.token, strlen(c.token)), c.phrase) << c.token;
}

// A code with no row of its own is the system's: its reason is the system's
// text, on Windows also for a system code that has no errno value.
TEST(FailureTableTest, TheSystemsErrorsHaveTheSystemsText)
{
    char scratch[512], system[512];
    EXPECT_STREQ(FailureReason(EIO, scratch, sizeof scratch), StoreSystemText(EIO, system, sizeof system));
#ifdef _WIN32
    std::string reason = FailureReason(kStoreSystemBase + 5, scratch, sizeof scratch);
    EXPECT_NE(reason.find("(Windows error 5)"), std::string::npos) << reason;
#endif
}

// A later form of an SQLCODE is told from the general one by its key, which
// must be one of its tokens; every form is listed once.
TEST(FailureTableTest, EveryFormIsListedOnceAndCanBeToldApart)
{
    std::set<int> forms;
    std::set<int32_t> seen;
    for (size_t i = 0; i < kFailureLayoutCount; i++) {
        const FailureLayout &layout = kFailureLayouts[i];
        SCOPED_TRACE(static_cast<int>(layout.form));
        EXPECT_TRUE(forms.insert(static_cast<int>(layout.form)).second);
        EXPECT_GE(layout.count, 1u);
        EXPECT_LE(layout.count, kFailureTokensMax);
        if (!seen.insert(layout.sqlcode).second) {
            EXPECT_LT(FailureTokenIndex(layout, layout.key), layout.count);
        }
        std::set<int> kinds;
        for (size_t t = 0; t < layout.count; t++)
            EXPECT_TRUE(kinds.insert(static_cast<int>(layout.tokens[t])).second) << "a kind twice";
    }
    // kIo is the enum's last.
    for (int form = 0; form <= static_cast<int>(FailureForm::kIo); form++)
        EXPECT_EQ(forms.count(form), 1u) << form;
}

struct ReportCase {
    const char *label;
    int code;
    ConfigOp op;
    bool atCfg;
    FailureForm form;
};

std::ostream &operator<<(std::ostream &os, const ReportCase &c)
{
    return os << c.label;
}

// What dbclient.h promises for each kind of failure, and where the step or
// the file changes it.
const ReportCase kReports[] = {
    {"missing file is no database", ENOENT, kOpRead, true, FailureForm::kNoDatabase},
    {"missing before a change is no database", ENOTDIR, kOpChange, true, FailureForm::kNoDatabase},
    {"missing at the replace was removed", ENOENT, kOpReplace, true, FailureForm::kIo},
    {"missing temporary file", ENOENT, kOpTempCreate, false, FailureForm::kIo},
    {"too large to read", EFBIG, kOpRead, true, FailureForm::kParse},
    {"too large to write", EFBIG, kOpTempWrite, false, FailureForm::kIo},
    {"read-only file system", EROFS, kOpTempCreate, false, FailureForm::kAccess},
    {"permission", EACCES, kOpChange, true, FailureForm::kAccess},
    {"operation not permitted", EPERM, kOpReplace, true, FailureForm::kAccess},
    {"directory flush", EIO, kOpDirFlush, true, FailureForm::kDirFlush},
    {"an own code at the directory flush", kStoreMoved, kOpDirFlush, true, FailureForm::kDirFlush},
    {"busy at any step", kStoreBusy, kOpDirFlush, true, FailureForm::kLocked},
    {"unparsable", kConfigBroken, kOpRead, true, FailureForm::kParse},
    {"hard links", kStoreHardLinked, kOpChange, true, FailureForm::kAccessLinks},
    {"changed meanwhile", kStoreChangedMeanwhile, kOpReplace, true, FailureForm::kReplacedChanged},
    {"changed in place", kConfigChangedInPlace, kOpReplace, true, FailureForm::kIo},
    {"owner would lose access", kStoreOwnerLockedOut, kOpChange, true, FailureForm::kAccess},
    {"a system code without errno", kStoreSystemBase + 1117, kOpTempWrite, false, FailureForm::kIo},
};

class FailureReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReportTest, IsReportedInItsForm)
{
    const ReportCase &c = GetParam();
    EXPECT_EQ(FailureReportOf(c.code, c.op, c.atCfg).form, c.form);
}

INSTANTIATE_TEST_SUITE_P(Failure, FailureReportTest, ::testing::ValuesIn(kReports), CaseName<ReportCase>);

TEST(FailureReportTest, AFileTooLargeToReadSaysSo)
{
    const char *detail = FailureReportOf(EFBIG, kOpRead, true).detail;
    ASSERT_NE(detail, nullptr);
    EXPECT_STREQ(detail, "larger than 64 KiB");
}

// A code that selects form: a row's that has it, else a system error.
int CodeOf(FailureForm form)
{
    for (size_t i = 0; i < kFailureRowCount; i++)
        if (kFailureRows[i].form == form)
            return kFailureRows[i].code;
    return EIO;
}

std::string Report(FailureForm form, bool fromTokens)
{
    FailureFacts facts = {};
    facts.op = kOpTempWrite;
    facts.code = CodeOf(form);
    facts.detail = "DETAIL";
    facts.path = "/inst/PATH.cfg";
    facts.database = "DBNAME";
    facts.dir = "/instdir";
    facts.variable = "VARNAME";
    facts.dirOwner = "OWNERNAME";
    facts.dirGroup = "GROUPNAME";
    const FailureLayout &layout = FailureLayoutOf(form);
    FailureTokens tokens;
    FailureTokensMake(layout, facts, tokens);
    struct sqlca ca;
    SqlcaSet(&ca, layout.sqlcode, tokens.token, tokens.count);
    if (fromTokens)
        ca.sqlerrd[5] = 0;
    char out[2048];
    int length = MessageForCode(&ca, out, sizeof out);
    return length < 0 ? "(no text)" : std::string(out, static_cast<size_t>(length));
}

// The tokens that a form's text leaves out: they only tell its case.
bool LeftOut(FailureForm form, FailureToken kind)
{
    const struct {
        FailureForm form;
        FailureToken kind;
    } kLeftOut[] = {
        {FailureForm::kInstanceNew, FailureToken::kCode},
        {FailureForm::kReplacedChanged, FailureToken::kCode},
        {FailureForm::kAccessLinks, FailureToken::kCode},
        {FailureForm::kAccessLinks, FailureToken::kOp},
    };
    for (const auto &entry : kLeftOut)
        if (entry.form == form && entry.kind == kind)
            return true;
    return kind == FailureToken::kCase;
}

// How a token of kind from Report shows in the text.
std::string Shown(FailureForm form, FailureToken kind)
{
    char scratch[512];
    switch (kind) {
    case FailureToken::kOp:
        return FailureOpPhrase("W", 1);
    case FailureToken::kCode:
        return FailureReason(CodeOf(form), scratch, sizeof scratch);
    case FailureToken::kDetail:
    case FailureToken::kLinks:
        return "DETAIL";
    case FailureToken::kFileOwner:
        return "The file belongs to DETAIL,";
    case FailureToken::kPath:
        return "\"/inst/PATH.cfg\"";
    case FailureToken::kDatabase:
        return "\"DBNAME\"";
    case FailureToken::kDir:
        return "\"/instdir\"";
    case FailureToken::kVariable:
        return "VARNAME";
    case FailureToken::kCase:
        return "";
    case FailureToken::kDirOwner:
        return "OWNERNAME";
    case FailureToken::kDirGroup:
        return "GROUPNAME";
    }
    return "";
}

// Each placeholder of a form's text names one of its tokens, and each other
// token shows, whether the report is read from the whole tokens kept or from
// the SQLCA's own; a form other than its SQLCODE's general one shows a text
// of its own.
TEST(FailureFormTest, EveryTokenOfAFormShowsInItsText)
{
    for (size_t i = 0; i < kFailureLayoutCount; i++) {
        const FailureLayout &layout = kFailureLayouts[i];
        SCOPED_TRACE(static_cast<int>(layout.form));
        for (bool fromTokens : {false, true}) {
            std::string text = Report(layout.form, fromTokens);
            EXPECT_EQ(text.find("%{"), std::string::npos) << text;
            for (size_t t = 0; t < layout.count; t++)
                if (!LeftOut(layout.form, layout.tokens[t])) {
                    EXPECT_NE(text.find(Shown(layout.form, layout.tokens[t])), std::string::npos)
                        << "token " << t << " of " << text;
                }
        }
        for (size_t g = 0; g < i; g++)
            if (kFailureLayouts[g].sqlcode == layout.sqlcode) {
                EXPECT_NE(Report(layout.form, false), Report(kFailureLayouts[g].form, false));
                break;
            }
    }
}

// The SQLCA's tokens as the caller sees them.
std::vector<std::string> TokensOf(const struct sqlca &ca)
{
    std::vector<std::string> tokens(1);
    for (int16_t i = 0; i < ca.sqlerrml; i++) {
        if (ca.sqlerrmc[i] == DBCLIENT_TOKEN_SEP)
            tokens.emplace_back();
        else
            tokens.back() += ca.sqlerrmc[i];
    }
    return tokens;
}

class FailureApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDirMake();
        InstanceMake(dir, {{"BROKEN.cfg", "NCHAR_MAPPING = x\n", false},
                           {"BIG.cfg", "#" + std::string(kCfgTextMax - 2, 'x') + "\n", false}});
        EnvSet("DBCLIENT_INSTANCE", dir.c_str());
    }
    void TearDown() override
    {
        EnvSet("DBCLIENT_INSTANCE", nullptr);
        TreeRemove(dir);
    }
    std::string dir;
};

// A failure that the API reports has its SQLCODE and its tokens where its
// form says: the named one in the SQLCA's own tokens, whole in the text.
TEST_F(FailureApiTest, AReportsTokensAreWhereItsFormSays)
{
    const struct {
        const char *database;
        bool set;
        FailureForm form;
        FailureToken kind;
        std::string shown;
    } kCases[] = {
        {"NOSUCH", false, FailureForm::kNoDatabase, FailureToken::kDatabase, "NOSUCH"},
        {"NOSUCH", true, FailureForm::kNoDatabase, FailureToken::kDir, dir},
        {"BROKEN", false, FailureForm::kParse, FailureToken::kPath, "BROKEN.cfg"},
        {"BROKEN", true, FailureForm::kParse, FailureToken::kPath, "BROKEN.cfg"},
        {"BIG", true, FailureForm::kTooLarge, FailureToken::kPath, "BIG.cfg"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.database) + (c.set ? " set" : " get"));
        uint16_t value = 0;
        CfgParam param = {DBCLIENT_TOKEN_NCHAR_MAPPING, &value, 0};
        CfgRequest request = {1, &param, DBCLIENT_CFG_DATABASE, c.database};
        struct sqlca ca;
        int32_t code = c.set ? db2CfgSet(DBCLIENT_API_VERSION, &request, &ca)
                             : db2CfgGet(DBCLIENT_API_VERSION, &request, &ca);
        const FailureLayout &layout = FailureLayoutOf(c.form);
        ASSERT_EQ(code, layout.sqlcode);
        std::vector<std::string> tokens = TokensOf(ca);
        ASSERT_EQ(tokens.size(), layout.count);
        const std::string &token = tokens[FailureTokenIndex(layout, c.kind)];
        // A path in the SQLCA keeps at least its tail.
        size_t tail = c.shown.size() < 20 ? c.shown.size() : 20;
        ASSERT_GE(token.size(), tail);
        EXPECT_EQ(token.substr(token.size() - tail), c.shown.substr(c.shown.size() - tail));
        char text[1024];
        ASSERT_GT(sqlaintp_api(text, sizeof text, 0, "db2sql.mo", &ca), 0);
        EXPECT_NE(std::string(text).find(c.shown + "\""), std::string::npos) << text;
    }
}

} // namespace
