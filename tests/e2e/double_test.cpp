// The built tool against the scripted double: outcomes the real library
// does not produce on demand, and the exact calls the tool makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cases.h"
#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"

namespace {

// Checks the tool's output, exit status and library calls against a table of scripted outcomes.
// Each row gives the arguments and the variables that steer the double, together with the expected
// standard output, status and call log. DoubleTest runs a row in a fresh directory, where the
// double leaves its log, and compares everything exactly. CfgLine and the constants below spell
// out the log lines that rows share.
struct DoubleCase {
    const char *label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    int status;
    std::string log;
};

// GoogleTest prints a failing parameter through this operator; without it the row would appear as
// raw bytes.
std::ostream &operator<<(std::ostream &os, const DoubleCase &c)
{
    return os << c.label;
}

// flags=9 is DBCLIENT_CFG_DATABASE (1) plus DBCLIENT_CFG_DEFERRED (8), and the token is
// DBCLIENT_TOKEN_NCHAR_MAPPING. value_in=0 requires the tool to pass a zeroed slot, for a set as
// well as a get.
std::string CfgLine(const char *function, const std::string &db)
{
    return std::string(function) + " version=9070000 items=1 flags=9 db=" + db +
           " token=10133 pflags=0 value_in=0\n";
}

// Holds the order too: the SQLCODE text is asked for before the SQLSTATE text, both from the SQLCA
// of the preceding call.
const std::string kMessageCalls = "sqlaintp_api size=1024 width=80 file=db2sql.mo sqlca=same\n"
                                  "sqlogstt size=1024 width=80 state=same\n";
const std::string kGetLog = CfgLine("db2CfgGet", "DB");
const std::string kSetLog = CfgLine("db2CfgSet", "DB");
// The longest text that fits a 1024-byte buffer together with its NUL.
const std::string kLongA(1023, 'a');
const std::string kLongB(1023, 'b');
// Mixed case, so a tool that changed the case of the name would fail as well as one that cut it.
const std::string kName40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";

// Must follow the strings above, which are initialised in order of definition. The rows fix three
// outcomes: 0 and 100 print the value without a report, other positive codes print both and still
// exit with 0, and negative codes print the report without a value and exit with 1. A report adds
// a line feed to each text it shows, so "code text\n" ends in two.
const DoubleCase kCases[] = {
    {"100 on get is success", {"-v", "DB"}, {"NCMDOUBLE_SQLCODE=100", "NCMDOUBLE_VALUE=3"},
     Heading(kGet, "DB") + Value(3), 0, kGetLog},
    {"100 on set is success", {"-u", "DB"}, {"NCMDOUBLE_SQLCODE=100"}, Heading(kSet, "DB") + Value(0), 0, kSetLog},
    {"0 prints no report", {"-v", "DB"}, {"NCMDOUBLE_MSG=unused"}, Heading(kGet, "DB") + Value(0), 0, kGetLog},
    {"warning on get", {"-v", "DB"},
     {"NCMDOUBLE_SQLCODE=1", "NCMDOUBLE_SQLSTATE=01000", "NCMDOUBLE_MSG=code text", "NCMDOUBLE_STATE_MSG=state text"},
     Heading(kGet, "DB") + Report(kGet, 1, "code text\nstate text\n") + Value(0), 0, kGetLog + kMessageCalls},
    {"warning on set keeps the value line", {"-u", "DB"},
     {"NCMDOUBLE_SQLCODE=2147483647", "NCMDOUBLE_MSG=code text\n"},
     Heading(kSet, "DB") + Report(kSet, 2147483647, "code text\n\n") + Value(0), 0, kSetLog + kMessageCalls},
    {"error without texts", {"-v", "DB"}, {"NCMDOUBLE_SQLCODE=-2147483648"},
     Heading(kGet, "DB") + Report(kGet, -2147483648L, ""), 1, kGetLog + kMessageCalls},
    {"error on set", {"-u", "DB"}, {"NCMDOUBLE_SQLCODE=-7", "NCMDOUBLE_MSG=no"},
     Heading(kSet, "DB") + Report(kSet, -7, "no\n"), 1, kSetLog + kMessageCalls},
    {"results of 0 or less drop their text", {"-v", "DB"},
     {"NCMDOUBLE_SQLCODE=-1", "NCMDOUBLE_MSG=hidden", "NCMDOUBLE_MSG_RESULT=0", "NCMDOUBLE_STATE_MSG=hidden too",
      "NCMDOUBLE_STATE_RESULT=-3"},
     Heading(kGet, "DB") + Report(kGet, -1, ""), 1, kGetLog + kMessageCalls},
    {"only the state text", {"-v", "DB"},
     {"NCMDOUBLE_SQLCODE=-1", "NCMDOUBLE_MSG=hidden", "NCMDOUBLE_MSG_RESULT=-1", "NCMDOUBLE_STATE_MSG=state"},
     Heading(kGet, "DB") + Report(kGet, -1, "state\n"), 1, kGetLog + kMessageCalls},
    {"texts filling both buffers", {"-v", "DB"},
     {"NCMDOUBLE_SQLCODE=-1", "NCMDOUBLE_MSG=" + kLongA, "NCMDOUBLE_STATE_MSG=" + kLongB},
     Heading(kGet, "DB") + Report(kGet, -1, kLongA + "\n" + kLongB + "\n"), 1, kGetLog + kMessageCalls},
    {"unterminated text stays inside its buffer", {"-v", "DB"},
     {"NCMDOUBLE_SQLCODE=-1", "NCMDOUBLE_MSG=@fill", "NCMDOUBLE_STATE_MSG=@fill"},
     Heading(kGet, "DB") + Report(kGet, -1, std::string(1024, 'x') + "\n" + std::string(1024, 'x') + "\n"), 1,
     kGetLog + kMessageCalls},
    {"65535 is unsigned", {"-v", "DB"}, {"NCMDOUBLE_VALUE=65535"}, Heading(kGet, "DB") + Value(65535), 0, kGetLog},
    {"set shows what the library left in the slot", {"-u", "DB"}, {"NCMDOUBLE_VALUE=7"},
     Heading(kSet, "DB") + Value(7), 0, kSetLog},
    {"long name reaches the library whole", {"-v", kName40}, {}, Heading(kGet, kName40) + Value(0), 0,
     CfgLine("db2CfgGet", kName40)},
};

class DoubleTest : public ::testing::TestWithParam<DoubleCase> {
protected:
    // The double appends to its log, so a directory shared between rows would mix their calls.
    void SetUp() override { work = TempDirMake(); }
    void TearDown() override { TreeRemove(work); }
    std::string work;
};

TEST_P(DoubleTest, PrintsExactlyAndCallsAsExpected)
{
    const DoubleCase &c = GetParam();
    std::vector<std::string> env = {"NCMDOUBLE_LOG=calls.log"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The empty string demands silence on standard error, also for rows that exit with 1.
    EXPECT_RESULT(ToolRun(c.args, work, env, ToolBuild::Double), c.out, "", c.status);
    // Comparing the whole log also catches an extra, missing or reordered call, such as asking for
    // message texts after SQLCODE 0.
    EXPECT_EQ(FileRead(work + "/calls.log"), c.log);
}

INSTANTIATE_TEST_SUITE_P(Double, DoubleTest, ::testing::ValuesIn(kCases), CaseName<DoubleCase>);

} // namespace
