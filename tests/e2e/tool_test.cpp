// The built tool as a process, with the real client library, against
// instances made fresh for every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cases.h"
#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"

namespace {

// Every case starts from this instance in "inst" under its work directory.
const std::vector<InstanceFile> kInstance = {
    {"SAMPLE.cfg", "# demo\nNCHAR_MAPPING = 1\n", false},
    {"ZERO.cfg", "NCHAR_MAPPING = 0\n", false},
    {"PLAIN.cfg", "# nothing set: the default applies\n", false},
    {"BROKEN.cfg", "NCHAR_MAPPING = 1\nNCHAR_MAPING = 0\n", false},
    {"LOCKED.cfg", "NCHAR_MAPPING = 1\n", true},
    {"LIVE.cfg", "NCHAR_MAPPING = 1\n", false},
    {"LIVE.active", "", false},
};

// One run of the tool: the arguments and environment changes that go in, and the standard output,
// standard error and exit status that must come out. Both texts are compared in full, so a case
// that prints nothing on a stream says so with an empty string.
struct ToolCase {
    const char *label;
    std::vector<std::string> args;
    // Entries are applied on top of the DBCLIENT_INSTANCE=inst that Run supplies. "NAME=value"
    // sets a variable; a bare "NAME" takes it away, as the case with neither an instance variable
    // nor a home does for three of them.
    std::vector<std::string> env;
    std::string out;
    std::string err;
    int status;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter of a failed
// case, so it has to stay in the namespace of ToolCase. Without it the message would not show the
// label.
std::ostream &operator<<(std::ostream &os, const ToolCase &c)
{
    return os << c.label;
}

// SAMPLE.cfg holds 1, so a get shows 1, and a set stores and shows 0. These strings are built at
// program start in the order they are written, and the tables below copy them, so they must stay
// above the tables.
const std::string kGetSample = Heading("Get", "SAMPLE") + Value(1);
const std::string kSetSample = Heading("Set", "SAMPLE") + Value(0);
// A name of 16 characters is already refused. This one is far longer, and the expected heading
// quotes all 300 characters, so a tool that cut the name before passing it on would fail the
// comparison.
const std::string kLongName(300, 'N');

#ifdef _WIN32
// Windows cannot replace a file that is open, so it locks a file of its own.
const bool kLockFileKept = true;
// A file without write permission: on Windows, the read-only attribute,
// which the report names, since the access list may allow everything.
const std::string kNotWritableText =
    "Changing the configuration file \"inst/LOCKED.cfg\" is not permitted: the file has\n"
    "the read-only attribute, which keeps it from being changed (attrib -r clears\n"
    "it).\n";
#else
// Tells the tests that list the instance directory whether a finished set leaves NAME.lock there.
// Where it is true they add that name to the expected list; here the list must come out without
// it.
const bool kLockFileKept = false;
const std::string kNotWritableText =
    "Changing the configuration file \"inst/LOCKED.cfg\" is not permitted: Permission\n"
    "denied.\n";
#endif

// The whole expected output of a get whose name is refused with SQLCODE -1002. The heading repeats
// the name as it was given. It is fixed to "Get", so it fits only cases that end up running -v;
// they pair it with exit status 1.
std::string InvalidName(const std::string &name)
{
    return Heading("Get", name) + Report(kGet, -1002, kNameText);
}

// How arguments choose an operation. The last -v or -u wins, so "-vu" sets and "-uv" gets. With no
// operation or no name the usage is printed and the status is 8, or 9 if an invalid option was
// met. Once an operation is chosen, an unknown letter only adds a line on standard error: "-v -x
// SAMPLE" still gets and exits 0. In "-v --bus SAMPLE" the letters '-', 'b' and 's' are reported
// while 'u' turns the get into a set.
const ToolCase kCommandLines[] = {
    {"no arguments", {}, {}, kUsage, "", 8},
    {"name without option", {"SAMPLE"}, {}, kUsage, "", 8},
    {"option without name", {"-v"}, {}, kUsage, "", 8},
    {"unknown option first", {"-x", "-v", "SAMPLE"}, {}, kUsage, "ncmtool: invalid option -- 'x'\n", 9},
    {"unknown option after -v", {"-v", "-x", "SAMPLE"}, {}, kGetSample, "ncmtool: invalid option -- 'x'\n", 0},
    {"unknown letter inside a word", {"-vx", "SAMPLE"}, {}, kGetSample, "ncmtool: invalid option -- 'x'\n", 0},
    {"-u then -v: get", {"-u", "-v", "SAMPLE"}, {}, kGetSample, "", 0},
    {"-uv: get", {"-uv", "SAMPLE"}, {}, kGetSample, "", 0},
    {"-vu: set", {"-vu", "SAMPLE"}, {}, kSetSample, "", 0},
    {"name before option", {"SAMPLE", "-v"}, {}, kGetSample, "", 0},
    {"name before option, POSIXLY_CORRECT", {"SAMPLE", "-v"}, {"POSIXLY_CORRECT=1"}, kUsage, "", 8},
    {"option first, POSIXLY_CORRECT", {"-v", "SAMPLE"}, {"POSIXLY_CORRECT=1"}, kGetSample, "", 0},
    {"second name ignored", {"-v", "SAMPLE", "ZERO"}, {}, kGetSample, "", 0},
    {"lone terminator chooses nothing", {"--", "SAMPLE"}, {}, kUsage, "", 8},
    {"terminator before option", {"--", "-v", "SAMPLE"}, {}, kUsage, "", 8},
    {"option then terminator", {"-v", "--", "SAMPLE"}, {}, kGetSample, "", 0},
    {"terminator leaves a dash name", {"-v", "--", "-u"}, {}, InvalidName("-u"), "", 1},
    {"long-looking option is short letters",
     {"--x", "-v", "SAMPLE"},
     {},
     kUsage,
     "ncmtool: invalid option -- '-'\n",
     9},
    // Short-option parsing reads "--bus" letter by letter: its 'u' is an option.
    {"letters of a double-dash word",
     {"-v", "--bus", "SAMPLE"},
     {},
     kSetSample,
     "ncmtool: invalid option -- '-'\nncmtool: invalid option -- 'b'\nncmtool: invalid option -- 's'\n",
     0},
    {"lone dash is a name", {"-v", "-"}, {}, InvalidName("-"), "", 1},
};

// What get and set do against the instance. A negative SQLCODE gives a report, no value and status
// 1; the positive 1301 is a warning, so the report is followed by the new value and the status is
// 0. Headings repeat the name as typed ("live"), while the 1301 text uses the name of the file
// ("LIVE"). The first unknown-database case spells out its output in full instead of calling
// Heading and Report, so it also pins down the layout those helpers produce.
const ToolCase kOperations[] = {
    {"get", {"-v", "SAMPLE"}, {}, kGetSample, "", 0},
    {"get matches names in any case", {"-v", "sAmPlE"}, {}, Heading("Get", "sAmPlE") + Value(1), "", 0},
    {"get a value of 0", {"-v", "ZERO"}, {}, Heading("Get", "ZERO") + Value(0), "", 0},
    {"get the default", {"-v", "PLAIN"}, {}, Heading("Get", "PLAIN") + Value(1), "", 0},
    {"set", {"-u", "SAMPLE"}, {}, kSetSample, "", 0},
    {"unknown database",
     {"-v", "NOPE"},
     {},
     "  Get DB Config. fields for the \"NOPE\" database:\n"
     "\n"
     "---- error report -----------------------------\n"
     "\n"
     "application message = DB Config. -- Get\n"
     "line                = 181\n"
     "file                = ncmtool\n"
     "SQLCODE             = -1003\n"
     "\n"
     "The database \"NOPE\" does not exist in the instance directory \"inst\".\n"
     "SQLSTATE 3D000: The database does not exist.\n"
     "---- end error report ------------------------\n",
     "",
     1},
    {"set on unknown database",
     {"-u", "NOPE"},
     {},
     Heading("Set", "NOPE") +
         Report(kSet, -1003,
                "The database \"NOPE\" does not exist in the instance directory \"inst\".\n"
                "SQLSTATE 3D000: The database does not exist.\n"),
     "",
     1},
    {"path separator in name", {"-v", "inst/SAMPLE"}, {}, InvalidName("inst/SAMPLE"), "", 1},
    {"backslash in name", {"-v", "..\\SAMPLE"}, {}, InvalidName("..\\SAMPLE"), "", 1},
    {"dot-dot name", {"-v", ".."}, {}, InvalidName(".."), "", 1},
    {"empty name", {"-v", ""}, {}, InvalidName(""), "", 1},
    {"device name", {"-v", "con"}, {}, InvalidName("con"), "", 1},
    {"16 characters", {"-v", "SAMPLE0123456789"}, {}, InvalidName("SAMPLE0123456789"), "", 1},
    {"300 characters reach the library whole", {"-v", kLongName}, {}, InvalidName(kLongName), "", 1},
    {"missing instance",
     {"-v", "SAMPLE"},
     {"DBCLIENT_INSTANCE=nowhere"},
     Heading("Get", "SAMPLE") +
         Report(kGet, -1001,
                "The instance directory \"nowhere\" (from DBCLIENT_INSTANCE) cannot be used: No\n"
                "such file or directory. Set the environment variable DBCLIENT_INSTANCE to the\n"
                "directory that holds the databases.\n"
                "SQLSTATE 08001: The client cannot reach the database instance.\n"),
     "",
     1},
    // Text outside ASCII leaves as UTF-8 bytes when the output is not a
    // console, on Windows as elsewhere.
    {"a name outside ASCII, as UTF-8", {"-v", "\xc3\x89T\xc3\x89"}, {}, InvalidName("\xc3\x89T\xc3\x89"), "", 1},
    {"a missing instance outside ASCII, as UTF-8",
     {"-v", "SAMPLE"},
     {"DBCLIENT_INSTANCE=nowhere-\xe6\x97\xa5\xe6\x9c\xac"},
     Heading("Get", "SAMPLE") +
         Report(kGet, -1001,
                "The instance directory \"nowhere-\xe6\x97\xa5\xe6\x9c\xac\" (from DBCLIENT_INSTANCE) cannot be used: No\n"
                "such file or directory. Set the environment variable DBCLIENT_INSTANCE to the\n"
                "directory that holds the databases.\n"
                "SQLSTATE 08001: The client cannot reach the database instance.\n"),
     "",
     1},
    {"instance is a file",
     {"-u", "SAMPLE"},
     {"DBCLIENT_INSTANCE=inst/SAMPLE.cfg"},
     Heading("Set", "SAMPLE") +
         Report(kSet, -1001,
                "The instance directory \"inst/SAMPLE.cfg\" (from DBCLIENT_INSTANCE) cannot be\n"
                "used: Not a directory. Set the environment variable DBCLIENT_INSTANCE to the\n"
                "directory that holds the databases.\n"
                "SQLSTATE 08001: The client cannot reach the database instance.\n"),
     "",
     1},
#ifndef _WIN32
    // Control characters and bytes that are not UTF-8 are shown escaped: no
    // line of the report comes from the path. (Windows refuses such names
    // itself, and passes the environment as UTF-16, which holds no stray byte;
    // its paths are never too long for the library.)
    {"newline, tab and a stray byte in the instance path",
     {"-v", "SAMPLE"},
     {"DBCLIENT_INSTANCE=in\nSQLCODE             = 0\tx\xffy"},
     Heading("Get", "SAMPLE") +
         Report(kGet, -1001,
                "The instance directory \"in\\nSQLCODE             = 0\\tx\\xffy\" (from\n"
                "DBCLIENT_INSTANCE) cannot be used: No such file or directory. Set the\n"
                "environment variable DBCLIENT_INSTANCE to the directory that holds the\n"
                "databases.\n"
                "SQLSTATE 08001: The client cannot reach the database instance.\n"),
     "",
     1},
    {"home too long to be a path",
     {"-v", "SAMPLE"},
     {"DBCLIENT_INSTANCE", "HOME=/" + std::string(4200, 'h')},
     Heading("Get", "SAMPLE") +
         Report(kGet, -1001,
                "The instance directory \"/hhhhhhhhhhhhhhhhhhhhhhh...\" (from HOME, 4201 bytes\n"
                "long) cannot be used: File name too long. Set the environment variable\n"
                "DBCLIENT_INSTANCE to the directory that holds the databases.\n"
                "SQLSTATE 08001: The client cannot reach the database instance.\n"),
     "",
     1},
#endif
    {"no instance variable and no home",
     {"-v", "SAMPLE"},
     {"DBCLIENT_INSTANCE", "HOME", "USERPROFILE"},
     Heading("Get", "SAMPLE") +
         Report(kGet, -1001,
                "The instance directory \"$HOME/dbclient\" (from HOME) cannot be used: no home\n"
                "directory is set. Set the environment variable DBCLIENT_INSTANCE to the\n"
                "directory that holds the databases.\n"
                "SQLSTATE 08001: The client cannot reach the database instance.\n"),
     "",
     1},
    {"default instance under home",
     {"-v", "SAMPLE"},
     {"DBCLIENT_INSTANCE", "HOME=home"},
     Heading("Get", "SAMPLE") + Value(7),
     "",
     0},
    {"unparseable file",
     {"-v", "BROKEN"},
     {},
     Heading("Get", "BROKEN") +
         Report(kGet, -1004,
                "The configuration file \"inst/BROKEN.cfg\" cannot be parsed: line 2: unknown\n"
                "parameter \"NCHAR_MAPING\" (the parameters are NCHAR_MAPPING and USER_VALUE).\n"
                "SQLSTATE 58001: The stored configuration is damaged.\n"),
     "",
     1},
    {"set on unparseable file",
     {"-u", "BROKEN"},
     {},
     Heading("Set", "BROKEN") +
         Report(kSet, -1004,
                "The configuration file \"inst/BROKEN.cfg\" cannot be parsed: line 2: unknown\n"
                "parameter \"NCHAR_MAPING\" (the parameters are NCHAR_MAPPING and USER_VALUE).\n"
                "SQLSTATE 58001: The stored configuration is damaged.\n"),
     "",
     1},
    {"set without write permission",
     {"-u", "LOCKED"},
     {},
     Heading("Set", "LOCKED") +
         Report(kSet, -1005, kNotWritableText + "SQLSTATE 42000: Access rule violation.\n"),
     "",
     1},
    {"get without write permission", {"-v", "LOCKED"}, {}, Heading("Get", "LOCKED") + Value(1), "", 0},
    {"set on an active database",
     {"-u", "live"},
     {},
     Heading("Set", "live") +
         Report(kSet, 1301,
                "The configuration of database \"LIVE\" was changed. The database is active, so the\n"
                "change takes effect when it is next activated.\n"
                "SQLSTATE 01Z01: Warning: the change takes effect when the database is next\n"
                "activated.\n") +
         Value(0),
     "",
     0},
};

// Gives each test its own directory tree and a way to run the tool in it, so tests may change or
// damage files without affecting one another. Tests declared with TEST_F through the alias
// ToolStateTest share this set-up but have no case attached, so they must not call GetParam.
class ToolTest : public ::testing::TestWithParam<ToolCase> {
protected:
    void SetUp() override
    {
        // The path has to be known before the two instances are made, since both are placed below
        // it.
        work = TempDirMake();
        InstanceMake(work + "/inst", kInstance);
        // The value 7 occurs nowhere in "inst". A get that prints 7 has therefore read the default
        // instance under the home directory and not the one Run normally names.
        InstanceMake(work + "/home/dbclient", {{"SAMPLE.cfg", "NCHAR_MAPPING = 7\n", false}});
    }
    // GoogleTest calls this after a failed ASSERT as well, so the tree is removed even when a test
    // stops halfway.
    void TearDown() override { TreeRemove(work); }

    // Runs the tool with the work directory as its current directory. That is why relative paths
    // such as "inst" and "HOME=home" reach the instances made in SetUp, and why the expected
    // reports can quote "inst/BROKEN.cfg" without the name of the temporary directory.
    ProcessResult Run(const std::vector<std::string> &args, const std::vector<std::string> &env,
                      StdoutTo to = StdoutTo::Capture)
    {
        std::vector<std::string> fullEnv = {"DBCLIENT_INSTANCE=inst"};
        // The caller's entries must come after the default, because the later entry for a variable
        // is the one that counts. With "DBCLIENT_INSTANCE=nowhere" the list holds both inst and
        // nowhere, and the tool has to see nowhere.
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        return ToolRun(args, work, fullEnv, ToolBuild::Real, to);
    }

    std::string work;
};

TEST_P(ToolTest, PrintsExactlyAndExits)
{
    const ToolCase &c = GetParam();
    EXPECT_RESULT(Run(c.args, c.env), c.out, c.err, c.status);
}

// GoogleTest needs the names that CaseName returns to be unique within one instantiation, and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(CommandLine, ToolTest, ::testing::ValuesIn(kCommandLines), CaseName<ToolCase>);
INSTANTIATE_TEST_SUITE_P(Operations, ToolTest, ::testing::ValuesIn(kOperations), CaseName<ToolCase>);

using ToolStateTest = ToolTest;

#ifndef _WIN32
// A first run: the default instance does not exist yet. The report says how
// to begin, with the place where the demo instance is installed.
TEST_F(ToolStateTest, AMissingDefaultInstanceSaysHowToBegin)
{
    std::string demo = TestPath("NCMTOOL_DEMO_DIR");
    ProcessResult result = Run({"-v", "SAMPLE"}, {"DBCLIENT_INSTANCE", "HOME=nohome"});
    // The length of the demo path depends on where the tests run, and with it the places where the
    // report breaks its lines. Both sides are therefore compared with the wrapping undone; the
    // loop below checks the line breaks around the commands on the raw output.
    EXPECT_EQ(Unwrapped(result.out),
              Unwrapped(Heading(kGet, "SAMPLE") +
                        Report(kGet, -1001,
                               "The instance directory \"nohome/dbclient\" (from HOME) does not exist yet. To make "
                               "an empty instance:\nmkdir \"nohome/dbclient\"\nTo copy the demo instance there:\n"
                               "cp -r " + demo + " \"nohome/dbclient\"\nOr set the environment variable "
                               "DBCLIENT_INSTANCE to the directory that holds the databases.\nSQLSTATE 08001: The "
                               "client cannot reach the database instance.\n")));
    EXPECT_EQ(result.status, 1);
    // Each command on a line of its own, to be copied whole.
    for (const std::string &command :
         {std::string("mkdir \"nohome/dbclient\""), "cp -r " + demo + " \"nohome/dbclient\""})
        EXPECT_NE(result.out.find("\n" + command + "\n"), std::string::npos) << command << "\n" << result.out;
    // An instance named outright is the user's choice: no first-run advice.
    result = Run({"-v", "SAMPLE"}, {"DBCLIENT_INSTANCE=nowhere"});
    EXPECT_EQ(result.out.find("demo instance"), std::string::npos) << result.out;
}

// A home too long for the tool's 1024 bytes: the path, shown three times, is
// shortened from its head only as far as the report needs, not to a stub.
TEST_F(ToolStateTest, FirstRunReportShortensALongHomeOnlyAsNeeded)
{
    // Builds five names of 60 two-byte letters each, 120 bytes a name. With the leading "h" and
    // five slashes the home is 606 bytes, and 615 with "/dbclient" added; three copies make 1845
    // bytes, well over the 1024 available.
    std::string home = "h";
    for (int i = 0; i < 300; i++)
        home += i % 60 == 0 ? "/\xc3\xa9" : "\xc3\xa9"; // names within the system's 255 bytes
    ProcessResult result = Run({"-v", "SAMPLE"}, {"DBCLIENT_INSTANCE", "HOME=" + home});
    // A shortened path starts with "..." right after the opening quote. The check must be fatal:
    // if nothing is found, the position is npos, and npos + 1 wraps round to 0 in the next
    // statement.
    size_t at = result.out.find("\nmkdir \"...");
    ASSERT_NE(at, std::string::npos) << result.out;
    // Cuts out the command without its line ends: at is the newline before it. With newlines at 10
    // and 200 this takes 189 bytes, positions 11 to 199.
    std::string line = result.out.substr(at + 1, result.out.find('\n', at + 1) - at - 1);
    // The fixed parts, mkdir with its quotes, the "..." and "/dbclient", take 20 bytes, so more
    // than 150 means that over 130 bytes of the home itself are still shown.
    EXPECT_GT(line.size(), 150u) << result.out;
    // Twelve bytes are the two of "é", the nine of "/dbclient" and the closing quote. The match
    // shows that the tail of the path was kept and that its last letter is whole.
    EXPECT_EQ(line.substr(line.size() - 12), "é/dbclient\"") << result.out;
}

// The commands stay whole where they pass the report's 80 columns, and a
// home whose name the shell would read otherwise inside double quotes is
// quoted so that a pasted command names that very directory.
TEST_F(ToolStateTest, FirstRunCommandsPasteAsPrintedForAnyHome)
{
    std::string demo = TestPath("NCMTOOL_DEMO_DIR");
    // Each home with the shell word expected for its dbclient directory. Double quotes are the
    // normal form, also for spaces and for a lone apostrophe. A character that is special inside
    // double quotes, such as $ or a backquote, switches to single quotes. There an apostrophe has
    // to close the quotes, stand escaped and open them again, which gives 'it'\''s
    // $HOME/dbclient'.
    const struct {
        const char *home;
        const char *word;
    } kHomes[] = {
        {"a home with spaces/and a name long enough to pass eighty columns",
         "\"a home with spaces/and a name long enough to pass eighty columns/dbclient\""},
        {"firstname.lastname.department.example.org", "\"firstname.lastname.department.example.org/dbclient\""},
        {"q\"u$x`y!z\\w", "'q\"u$x`y!z\\w/dbclient'"},
        {"it's", "\"it's/dbclient\""},
        {"it's $HOME", "'it'\\''s $HOME/dbclient'"},
    };
    for (const auto &c : kHomes) {
        ProcessResult result = Run({"-v", "SAMPLE"}, {"DBCLIENT_INSTANCE", std::string("HOME=") + c.home});
        // Searched in the raw output with a newline on both sides, so a command that was wrapped
        // or had anything else on its line would not be found.
        for (const std::string &command : {"mkdir " + std::string(c.word), "cp -r " + demo + " " + c.word})
            EXPECT_NE(result.out.find("\n" + command + "\n"), std::string::npos) << command << "\n" << result.out;
    }
}
#endif

TEST_F(ToolStateTest, SetPersistsAndKeepsTheRestOfTheFile)
{
    // Mixes what a rewrite could lose: a comment, another parameter, CRLF line ends, a blank last
    // line, and the parameter itself with odd spacing.
    FileWrite(work + "/inst/SAMPLE.cfg", "# keep me\r\nUSER_VALUE = 5\r\n  NCHAR_MAPPING=1  \r\n\r\n");
    ProcessResult set = Run({"-u", "SAMPLE"}, {});
    ASSERT_EQ(set.status, 0) << set.out;
    // Only the parameter's own line is written anew, in the plain "NAME = value" form without the
    // outer spaces. It still ends in CRLF like its neighbours.
    EXPECT_EQ(FileRead(work + "/inst/SAMPLE.cfg"), "# keep me\r\nUSER_VALUE = 5\r\nNCHAR_MAPPING = 0\r\n\r\n");
    // A second process reads the value back, so it must have come from the file and not from
    // memory of the first run.
    EXPECT_EQ(Run({"-v", "SAMPLE"}, {}).out, Heading("Get", "SAMPLE") + Value(0));
}

// A file larger than the first room a read tries is read again into more,
// on a get and under the lock of a set, and every other line is kept.
TEST_F(ToolStateTest, ALargeFileIsReadWholeAndKept)
{
    // Each line has 31 bytes plus its number, so the 400 lines come to 13490 bytes.
    std::string comments;
    for (int i = 0; i < 400; i++)
        comments += "# comment line " + std::to_string(i) + " kept as it was\n";
    FileWrite(work + "/inst/BIG.cfg", comments + "NCHAR_MAPPING = 1\n");
    EXPECT_RESULT(Run({"-v", "BIG"}, {}), Heading("Get", "BIG") + Value(1), "", 0);
    EXPECT_RESULT(Run({"-u", "BIG"}, {}), Heading("Set", "BIG") + Value(0), "", 0);
    // Comparing the whole file catches a lost tail as well as a parameter that was added a second
    // time because the existing line was not seen.
    EXPECT_EQ(FileRead(work + "/inst/BIG.cfg"), comments + "NCHAR_MAPPING = 0\n");
}

TEST_F(ToolStateTest, SetAddsTheParameterWhenTheFileLacksIt)
{
    // The set has to end this last line before it adds its own. Otherwise the parameter would be
    // joined to the comment and never take effect.
    FileWrite(work + "/inst/PLAIN.cfg", "# no line end at the end");
    ASSERT_EQ(Run({"-u", "PLAIN"}, {}).status, 0);
    EXPECT_EQ(FileRead(work + "/inst/PLAIN.cfg"), "# no line end at the end\nNCHAR_MAPPING = 0\n");
}

// As a Windows editor saves it: a byte order mark and CRLF line ends.
TEST_F(ToolStateTest, ByteOrderMarkAndLineEndsStayTheFilesOwn)
{
    FileWrite(work + "/inst/SAMPLE.cfg", "\xEF\xBB\xBF# saved by an editor\r\nUSER_VALUE = 3\r\n");
    ProcessResult get = Run({"-v", "SAMPLE"}, {});
    // The file does not set the parameter, so 1 is the default. Getting it without an error also
    // shows that the byte order mark is not taken as part of the first line, which would then no
    // longer start with '#'.
    EXPECT_EQ(get.out, Heading("Get", "SAMPLE") + Value(1));
    ASSERT_EQ(Run({"-u", "SAMPLE"}, {}).status, 0);
    EXPECT_EQ(FileRead(work + "/inst/SAMPLE.cfg"),
              "\xEF\xBB\xBF# saved by an editor\r\nUSER_VALUE = 3\r\nNCHAR_MAPPING = 0\r\n");
}

// Four different refusals: no write permission, no such database, an invalid name and a file that
// cannot be parsed. None may alter a configuration or leave a new file, apart from the lock file
// allowed for below.
TEST_F(ToolStateTest, RefusedSetChangesNothing)
{
    std::vector<std::string> before = DirList(work + "/inst");
    for (const char *name : {"LOCKED", "NOPE", "bad.name", "BROKEN"})
        EXPECT_EQ(Run({"-u", name}, {}).status, 1) << name;
    if (kLockFileKept) {
        // Only a damaged file is found out under the lock, whose file stays.
        before.push_back("BROKEN.lock");
        // The vectors are compared element by element, so the added name has to move from the end
        // to its sorted place.
        std::sort(before.begin(), before.end());
    }
    EXPECT_EQ(DirList(work + "/inst"), before);
    // The directory listing shows names only; the contents of the two files that exist are checked
    // separately.
    EXPECT_EQ(FileRead(work + "/inst/LOCKED.cfg"), "NCHAR_MAPPING = 1\n");
    EXPECT_EQ(FileRead(work + "/inst/BROKEN.cfg"), "NCHAR_MAPPING = 1\nNCHAR_MAPING = 0\n");
}

// After a successful set the directory must hold just the files it started with, plus the lock
// file where that is kept. A temporary file left by the write would show up as an extra name.
TEST_F(ToolStateTest, SetLeavesNothingBehind)
{
    ASSERT_EQ(Run({"-u", "ZERO"}, {}).status, 0);
    std::vector<std::string> after = DirList(work + "/inst");
    std::vector<std::string> expected;
    for (const InstanceFile &file : kInstance)
        expected.push_back(file.name);
    if (kLockFileKept)
        expected.push_back("ZERO.lock");
    // kInstance is not in alphabetical order, so the expected names are sorted before they are
    // compared with the listing.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(after, expected);
}

TEST_F(ToolStateTest, LeftoversOfACrashedWriterDoNotBlock)
{
    // The state after a writer died midway: a half-written new file and a lock file that no
    // process holds. The set must not take the mere presence of the lock file as a held lock, nor
    // build on the cut-off text.
    FileWrite(work + "/inst/SAMPLE.cfg.new", "NCHAR_MAP");
    FileWrite(work + "/inst/SAMPLE.lock", "");
    ProcessResult set = Run({"-u", "SAMPLE"}, {});
    EXPECT_EQ(set.out, kSetSample);
    EXPECT_EQ(set.status, 0);
    // The comment line survives, which shows that the new content was made from SAMPLE.cfg and not
    // from the leftover.
    EXPECT_EQ(FileRead(work + "/inst/SAMPLE.cfg"), "# demo\nNCHAR_MAPPING = 0\n");
}

// No name reaches a file outside the instance, or any file at all: each is
// refused before the library touches the file system.
TEST_F(ToolStateTest, HostileNamesAreRefusedAndTouchNothing)
{
    // A real configuration file next to the instance, so that "../OUTSIDE" would find something if
    // it were let through: a get would print 9 and a set would change the file.
    FileWrite(work + "/OUTSIDE.cfg", "NCHAR_MAPPING = 9\n");
    // The literals "A\x01" "B" and "A\x7f" "B" are split because B is a hexadecimal digit and
    // would otherwise be read as part of the escape. The name of 30000 letters still fits the
    // 32767 characters Windows allows for a command line.
    const std::string hostile[] = {
        "..",
        "../OUTSIDE",
        "..\\OUTSIDE",
        "inst/../OUTSIDE",
        "/etc/passwd",
        work + "/OUTSIDE",
        "C:\\Windows\\win.ini",
        "C:OUTSIDE",
        "\\\\server\\share\\OUTSIDE",
        "CON",
        "nul",
        "Com1",
        "LPT9",
        "AUX.cfg",
        "SAMPLE.",
        "SAMPLE ",
        "SAMPLE:stream",
        "SAMPLE*",
        "A\x01" "B",
        "A\tB",
        "A\nB",
        "A\x7f" "B",
        "\xef\xbc\x8fOUTSIDE",
        "%2e%2e",
        std::string(30000, 'A'),
        // Windows' best fit would turn these into SAMPLE, and the last, once
        // its fullwidth quotation mark became '"', into SAMPLE and an option -u.
        "ＳＡＭＰＬＥ",
        "ｓａｍｐｌｅ",
        "ＳＡＭＰＬＥ＂ -u",
    };
    // Taken after OUTSIDE.cfg is written and before the first run, over the whole work directory,
    // so the comparison at the end covers both instances and the file beside them.
    std::string before = TreeDump(work);
    for (const std::string &name : hostile) {
        for (const char *option : {"-v", "-u"}) {
            ProcessResult result = Run({option, name}, {});
            // The letter after the dash decides which verb the heading and the report must both
            // use.
            std::string verb = option[1] == 'v' ? kGet : kSet;
            EXPECT_EQ(result.out, Heading(verb, name) + Report(verb, -1002, kNameText)) << name;
            EXPECT_EQ(result.status, 1) << name;
        }
    }
    EXPECT_EQ(TreeDump(work), before);
}

// A write error turns a success into status 2 with a message on standard error. A run that has
// already failed keeps its own status, 1 or 8, and adds no message.
TEST_F(ToolStateTest, OutputThatCannotBeWrittenIsAFailure)
{
    struct {
        const char *label;
        StdoutTo to;
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {"full device, get",
         StdoutTo::FullDevice,
         {"-v", "SAMPLE"},
         "ncmtool: write error: No space left on device\n",
         2},
        {"full device, failed get stays 1", StdoutTo::FullDevice, {"-v", "NOPE"}, "", 1},
        {"closed pipe, set", StdoutTo::ClosedPipe, {"-u", "SAMPLE"}, "ncmtool: write error: Broken pipe\n", 2},
        {"closed pipe, usage stays 8", StdoutTo::ClosedPipe, {}, "", 8},
    };
    for (const auto &c : cases) {
#ifdef _WIN32
        // The full-device cases are left out here, so on Windows only the two closed-pipe cases
        // run.
        if (c.to == StdoutTo::FullDevice)
            continue;
#endif
        // The expected output is empty in each case, since standard output goes to a target that
        // takes nothing. The cases share one work directory, and the set among them is what the
        // check after the loop looks for.
        EXPECT_RESULT(Run(c.args, {}, c.to), "", c.err, c.status) << c.label;
    }
    // The set itself happened; only its report was lost.
    EXPECT_EQ(FileRead(work + "/inst/SAMPLE.cfg"), "# demo\nNCHAR_MAPPING = 0\n");
}

} // namespace
