// The Windows build as Windows users meet it: paths in any script and of
// any length, look-alike characters, drive-relative paths, files that other
// programs hold open, and errors that only Windows has.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>
#include <windows.h>

#include "cases.h"
#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"
#include "wide.h"

namespace {

const std::string kSetSample = Heading("Set", "SAMPLE") + Value(0);

// The \\?\ form of an absolute path, which no length limit applies to.
std::wstring Long(const std::string &path)
{
    return L"\\\\?\\" + Wide(path);
}

void LongFileWrite(const std::string &path, const std::string &content)
{
    HANDLE file = CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr));
    CloseHandle(file);
}

std::string LongFileRead(const std::string &path)
{
    HANDLE file = CreateFileW(Long(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "(cannot open)";
    char buffer[4096];
    DWORD n = 0;
    std::string text;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    CloseHandle(file);
    return text;
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override { work = TempDirMake(); }
    void TearDown() override { TreeRemove(work); }

    ProcessResult Run(const std::vector<std::string> &args, const std::vector<std::string> &env,
                      const std::string &cwd = "")
    {
        std::vector<std::string> fullEnv = {"DBCLIENT_INSTANCE=inst", "DBCLIENT_LOCK_TIMEOUT"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        return ToolRun(args, cwd.empty() ? work : cwd, fullEnv);
    }

    std::string work;
};

// Read through the ANSI code page, "ｗｉｎｓｔ" becomes its look-alike "winst"
// and "日本" becomes "??".
TEST_F(WindowsTest, NonAsciiInstanceIsTheOneNamed)
{
    InstanceMake(work + "\\ｗｉｎｓｔ", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    InstanceMake(work + "\\winst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 5\n", false}});
    InstanceMake(work + "\\日本\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    const struct {
        std::string instance;
        std::string dir;
    } cases[] = {
        {"ｗｉｎｓｔ", work + "\\ｗｉｎｓｔ"},
        {"日本\\inst", work + "\\日本\\inst"},
        {work + "\\日本\\inst", work + "\\日本\\inst"},
    };
    for (const auto &c : cases) {
        FileWrite(c.dir + "\\SAMPLE.cfg", "NCHAR_MAPPING = 1\n");
        std::string env = "DBCLIENT_INSTANCE=" + c.instance;
        EXPECT_EQ(Run({"-v", "SAMPLE"}, {env}).out, Heading("Get", "SAMPLE") + Value(1)) << c.instance;
        ProcessResult set = Run({"-u", "SAMPLE"}, {env});
        EXPECT_EQ(set.out, kSetSample) << c.instance;
        EXPECT_EQ(set.status, 0) << c.instance;
        EXPECT_EQ(FileRead(c.dir + "\\SAMPLE.cfg"), "NCHAR_MAPPING = 0\n") << c.instance;
    }
    EXPECT_EQ(FileRead(work + "\\winst\\SAMPLE.cfg"), "NCHAR_MAPPING = 5\n");

    // Reports give the path as the user gave it, in UTF-8 like every report.
    ProcessResult missing = Run({"-v", "NOPE"}, {"DBCLIENT_INSTANCE=日本\\inst"});
    EXPECT_EQ(missing.out,
              Heading("Get", "NOPE") +
                  Report(kGet, -1003,
                         "The database \"NOPE\" does not exist in the instance directory \"日本\\inst\".\n"
                         "SQLSTATE 3D000: The database does not exist.\n"));
}

TEST_F(WindowsTest, InstancePathOfAnyLength)
{
    std::string dir = work;
    for (char c = 'a'; dir.size() <= 300; c++) {
        dir += "\\" + std::string(60, c);
        ASSERT_TRUE(CreateDirectoryW(Long(dir).c_str(), nullptr)) << dir;
    }
    LongFileWrite(dir + "\\SAMPLE.cfg", "NCHAR_MAPPING = 1\n");
    std::string env = "DBCLIENT_INSTANCE=" + dir;
    EXPECT_EQ(Run({"-v", "SAMPLE"}, {env}).out, Heading("Get", "SAMPLE") + Value(1));
    EXPECT_EQ(Run({"-u", "SAMPLE"}, {env}).out, kSetSample);
    EXPECT_EQ(LongFileRead(dir + "\\SAMPLE.cfg"), "NCHAR_MAPPING = 0\n");

    // The report names the directory whole, in its ordinary form (wrapped
    // at 80 columns: compared without line ends and blanks).
    ProcessResult missing = Run({"-v", "NOPE"}, {env});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("SQLCODE             = -1003"), std::string::npos) << missing.out;
    EXPECT_NE(Bare(missing.out).find(Bare("instance directory \"" + dir + "\".")), std::string::npos)
        << missing.out;
    EXPECT_EQ(missing.out.find("\\\\?\\"), std::string::npos) << missing.out;
}

// A first run: the default instance does not exist yet. The report says how
// to begin, with where the ZIP puts the demo instance.
TEST_F(WindowsTest, AMissingDefaultInstanceSaysHowToBegin)
{
    ProcessResult result = Run({"-v", "SAMPLE"}, {"DBCLIENT_INSTANCE", "HOME=nohome"});
    EXPECT_EQ(Unwrapped(result.out),
              Unwrapped(Heading("Get", "SAMPLE") +
                        Report(kGet, -1001,
                               "The instance directory \"nohome/dbclient\" (from HOME) does not exist yet. To "
                               "make an empty instance:\nmkdir \"nohome/dbclient\"\nTo copy the demo instance "
                               "there (in the tool's folder):\nxcopy /e /i share\\ncmtool\\demo-instance "
                               "\"nohome/dbclient\"\nOr set the environment variable DBCLIENT_INSTANCE to the "
                               "directory that holds the databases.\nSQLSTATE 08001: The client cannot reach the "
                               "database instance.\n")));
    EXPECT_EQ(result.status, 1);
    // Each command on a line of its own, to be copied whole.
    for (const char *command :
         {"mkdir \"nohome/dbclient\"", "xcopy /e /i share\\ncmtool\\demo-instance \"nohome/dbclient\""})
        EXPECT_NE(result.out.find(std::string("\n") + command + "\n"), std::string::npos)
            << command << "\n" << result.out;
}

// The spellings of one directory that Windows accepts all lead to it: a
// trailing separator, the device forms with either slash, a trailing dot or
// blank (which Windows drops).
TEST_F(WindowsTest, EverySpellingOfTheInstanceLeadsToIt)
{
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    wchar_t full[1024];
    DWORD length = GetFullPathNameW(Wide(work + "\\inst").c_str(), 1024, full, nullptr);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 1024u);
    std::string dir = Narrow(full), slashed = dir;
    for (char &c : slashed)
        c = c == '\\' ? '/' : c;
    const std::string spellings[] = {
        dir + "\\", "\\\\?\\" + dir, "\\\\?\\" + dir + "\\", "\\\\.\\" + dir,
        "//?/" + slashed, "//./" + slashed + "/", "inst.", "inst ",
    };
    for (const std::string &spelling : spellings) {
        SCOPED_TRACE(spelling);
        FileWrite(work + "\\inst\\SAMPLE.cfg", "NCHAR_MAPPING = 1\n");
        EXPECT_RESULT(Run({"-u", "SAMPLE"}, {"DBCLIENT_INSTANCE=" + spelling}), kSetSample, "", 0);
        EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), "NCHAR_MAPPING = 0\n");
        EXPECT_EQ(DirList(work), std::vector<std::string>{"inst"}) << "another directory was made";
    }
}

// A lone surrogate in the instance's name is no character: the set is
// refused, and the directory whose name has U+FFFD in its place, which a
// lossy conversion would have named, is left alone.
TEST_F(WindowsTest, ALoneSurrogateInTheInstanceIsRefused)
{
    const std::string replaced = "in\xEF\xBF\xBDst"; // U+FFFD
    InstanceMake(work + "\\" + replaced, {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    ASSERT_TRUE(SetEnvironmentVariableW(L"DBCLIENT_INSTANCE", L"in\xD800st"));
    ProcessResult set = ToolRun({"-u", "SAMPLE"}, work, {"DBCLIENT_LOCK_TIMEOUT"});
    ProcessResult get = ToolRun({"-v", "SAMPLE"}, work, {"DBCLIENT_LOCK_TIMEOUT"});
    SetEnvironmentVariableW(L"DBCLIENT_INSTANCE", nullptr);
    const std::string text = "The instance directory \"" + replaced +
                             "\" (from DBCLIENT_INSTANCE) cannot be used: its name is not valid Unicode (it holds half of a "
                             "surrogate pair, shown as U+FFFD). Set the environment "
                             "variable DBCLIENT_INSTANCE to the directory that holds the databases.\nSQLSTATE 08001: "
                             "The client cannot reach the database instance.\n";
    EXPECT_EQ(Unwrapped(set.out), Unwrapped(Heading("Set", "SAMPLE") + Report(kSet, -1001, text)));
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(Unwrapped(get.out), Unwrapped(Heading("Get", "SAMPLE") + Report(kGet, -1001, text)));
    EXPECT_EQ(FileRead(work + "\\" + replaced + "\\SAMPLE.cfg"), "NCHAR_MAPPING = 1\n");
}

// "X:" alone is the current directory of drive X, not its root.
TEST_F(WindowsTest, DriveAloneIsItsCurrentDirectory)
{
    ASSERT_EQ(work[1], ':') << work;
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    std::string env = "DBCLIENT_INSTANCE=" + work.substr(0, 2);
    std::string inst = work + "\\inst";
    EXPECT_EQ(Run({"-v", "SAMPLE"}, {env}, inst).out, Heading("Get", "SAMPLE") + Value(1));
    EXPECT_EQ(Run({"-u", "SAMPLE"}, {env}, inst).out, kSetSample);
    EXPECT_EQ(FileRead(inst + "\\SAMPLE.cfg"), "NCHAR_MAPPING = 0\n");
    EXPECT_EQ(Run({"-v", "NOPE"}, {env}, inst).out,
              Heading("Get", "NOPE") + Report(kGet, -1003,
                                              "The database \"NOPE\" does not exist in the instance directory \"" +
                                                  work.substr(0, 2) + "\".\n"
                                                                      "SQLSTATE 3D000: The database does not exist.\n"));
}

// An editor, a backup or a virus scanner holds the file open, letting others
// read it (or not) but not replace it.
TEST_F(WindowsTest, FileHeldByAnotherProgramIsWaitedFor)
{
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    const std::string inUse =
        Heading("Set", "SAMPLE") +
        Report(kSet, -1008,
               "The file \"inst/SAMPLE.cfg\" is in use by another program (it is locked or held\n"
               "open); after waiting 1 second, nothing was changed.\n"
               "SQLSTATE 55006: The object is in use by another process.\n");
    const std::string kGetSample = Heading("Get", "SAMPLE") + Value(1);
    const std::string inUseGet =
        Heading("Get", "SAMPLE") +
        Report(kGet, -1008,
               "The file \"inst/SAMPLE.cfg\" is in use by another program (it is locked or held\n"
               "open); after waiting 1 second, nothing was changed.\n"
               "SQLSTATE 55006: The object is in use by another process.\n");
    struct {
        const char *label;
        const char *seconds;
        const char *share;
        std::vector<std::string> env;
        std::string get; // while the file is held
        std::string out;
        int status;
        std::string after;
    } cases[] = {
        {"released within the wait", "2", "", {}, kGetSample, kSetSample, 0, "NCHAR_MAPPING = 0\n"},
        {"held past the wait", "4", "", {"DBCLIENT_LOCK_TIMEOUT=1"}, kGetSample, inUse, 1, "NCHAR_MAPPING = 1\n"},
        // Writable, so only the replace meets the holder.
        {"replace released within the wait", "2", "write", {}, kGetSample, kSetSample, 0, "NCHAR_MAPPING = 0\n"},
        {"replace held past the wait", "4", "write", {"DBCLIENT_LOCK_TIMEOUT=1"}, kGetSample, inUse, 1,
         "NCHAR_MAPPING = 1\n"},
        {"not even readable", "4", "none", {"DBCLIENT_LOCK_TIMEOUT=1"}, inUseGet, inUse, 1, "NCHAR_MAPPING = 1\n"},
    };
    for (const auto &c : cases) {
        FileWrite(work + "\\inst\\SAMPLE.cfg", "NCHAR_MAPPING = 1\n");
        std::string ready = work + "\\ready";
        ProcessChild holder =
            ProcessStart(TestPath("NCMTOOL_HOLD"), {"hold", work + "\\inst\\SAMPLE.cfg", c.seconds, ready, c.share});
        for (int i = 0; i < 1000 && GetFileAttributesW(Wide(ready).c_str()) == INVALID_FILE_ATTRIBUTES; i++)
            Sleep(10);
        ASSERT_NE(GetFileAttributesW(Wide(ready).c_str()), INVALID_FILE_ATTRIBUTES) << c.label;
        EXPECT_EQ(Run({"-v", "SAMPLE"}, c.env).out, c.get) << c.label;
        ProcessResult set = Run({"-u", "SAMPLE"}, c.env);
        EXPECT_EQ(set.out, c.out) << c.label;
        EXPECT_EQ(set.status, c.status) << c.label;
        EXPECT_EQ(ProcessWait(holder), 0) << c.label;
        EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), c.after) << c.label;
        std::vector<std::string> left = {"SAMPLE.cfg", "SAMPLE.lock"};
        EXPECT_EQ(DirList(work + "\\inst"), left) << c.label;
        DeleteFileW(Wide(ready).c_str());
    }
}

// Whatever a holder lets others do, its hold is waited for within the one
// deadline of the call, then reported as in use, naming the file it holds.
struct HolderCase {
    const char *label;
    const char *held;    // the file the holder opens, in the instance
    const char *mode;    // what it lets others do (support/hold_win.cpp)
    const char *seconds; // how long it holds the file
    const char *bound;   // DBCLIENT_LOCK_TIMEOUT
    const char *option;
    std::string out;
    std::string after;
    std::vector<std::string> left; // the instance once the holder is gone
};

std::ostream &operator<<(std::ostream &os, const HolderCase &c)
{
    return os << c.label;
}

const std::string kInUseSet = Heading("Set", "SAMPLE") +
                              Report(kSet, -1008,
                                     "The file \"inst/SAMPLE.cfg\" is in use by another program (it is locked or held\n"
                                     "open); after waiting 1 second, nothing was changed.\n"
                                     "SQLSTATE 55006: The object is in use by another process.\n");
const std::string kInUseGet = Heading("Get", "SAMPLE") +
                              Report(kGet, -1008,
                                     "The file \"inst/SAMPLE.cfg\" is in use by another program (it is locked or held\n"
                                     "open); after waiting 1 second, nothing was changed.\n"
                                     "SQLSTATE 55006: The object is in use by another process.\n");
const std::string kOld = "NCHAR_MAPPING = 1\n";
const std::string kNew = "NCHAR_MAPPING = 0\n";
const std::vector<std::string> kClean = {"SAMPLE.cfg", "SAMPLE.lock"};
const std::vector<std::string> kStale = {"SAMPLE.cfg", "SAMPLE.cfg.new", "SAMPLE.lock"};

const HolderCase kHolders[] = {
    {"cfg r released", "SAMPLE.cfg", "r", "2", "10", "-u", kSetSample, kNew, kClean},
    {"cfg rw released", "SAMPLE.cfg", "rw", "2", "10", "-u", kSetSample, kNew, kClean},
    {"cfg rd released", "SAMPLE.cfg", "rd", "2", "10", "-u", kSetSample, kNew, kClean},
    {"cfg rwd released", "SAMPLE.cfg", "rwd", "2", "10", "-u", kSetSample, kNew, kClean},
    {"cfg none released", "SAMPLE.cfg", "none", "2", "10", "-u", kSetSample, kNew, kClean},
    {"cfg lock released", "SAMPLE.cfg", "lock", "2", "10", "-u", kSetSample, kNew, kClean},
    {"cfg r past the bound", "SAMPLE.cfg", "r", "3", "1", "-u", kInUseSet, kOld, kClean},
    {"cfg rw past the bound", "SAMPLE.cfg", "rw", "3", "1", "-u", kInUseSet, kOld, kClean},
    {"cfg rd past the bound", "SAMPLE.cfg", "rd", "3", "1", "-u", kInUseSet, kOld, kClean},
    {"cfg rwd past the bound", "SAMPLE.cfg", "rwd", "3", "1", "-u", kInUseSet, kOld, kClean},
    {"cfg none past the bound", "SAMPLE.cfg", "none", "3", "1", "-u", kInUseSet, kOld, kClean},
    {"cfg lock past the bound", "SAMPLE.cfg", "lock", "3", "1", "-u", kInUseSet, kOld, kClean},
    {"get of cfg lock released", "SAMPLE.cfg", "lock", "2", "10", "-v", Heading("Get", "SAMPLE") + Value(1), kOld,
     kClean},
    {"get of cfg lock past the bound", "SAMPLE.cfg", "lock", "3", "1", "-v", kInUseGet, kOld, kClean},
    // A crashed writer's temporary file, held by a scanner: another name is
    // taken at once. One shared for deletion is gone with its holder.
    {"temp r", "SAMPLE.cfg.new", "r", "3", "1", "-u", kSetSample, kNew, kStale},
    {"temp rw", "SAMPLE.cfg.new", "rw", "3", "1", "-u", kSetSample, kNew, kStale},
    {"temp rd", "SAMPLE.cfg.new", "rd", "3", "1", "-u", kSetSample, kNew, kClean},
    {"temp rwd", "SAMPLE.cfg.new", "rwd", "3", "1", "-u", kSetSample, kNew, kClean},
    {"temp none", "SAMPLE.cfg.new", "none", "3", "1", "-u", kSetSample, kNew, kStale},
    {"temp lock", "SAMPLE.cfg.new", "lock", "3", "1", "-u", kSetSample, kNew, kClean},
};

// Whether a byte-range lock keeps another handle from reading (Windows
// does; wine 8 does not).
bool ReadersLockedOut(const std::string &dir)
{
    std::wstring path = Wide(dir + "\\probe");
    HANDLE locker = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD n = 0;
    OVERLAPPED at = {};
    bool locked = locker != INVALID_HANDLE_VALUE && WriteFile(locker, "x", 1, &n, nullptr) &&
                  LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at);
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    char byte;
    bool refused = locked && reader != INVALID_HANDLE_VALUE && !ReadFile(reader, &byte, 1, &n, nullptr) &&
                   GetLastError() == ERROR_LOCK_VIOLATION;
    if (reader != INVALID_HANDLE_VALUE)
        CloseHandle(reader);
    if (locker != INVALID_HANDLE_VALUE)
        CloseHandle(locker);
    return refused;
}

class HolderTest : public WindowsTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderTest, IsWaitedForWithinTheOneDeadline)
{
    const HolderCase &c = GetParam();
    // A get meets a byte-range lock only where reads honour it.
    if (std::string(c.mode) == "lock" && std::string(c.option) == "-v" && !ReadersLockedOut(work))
        GTEST_SKIP() << "byte-range locks do not keep readers out here (wine)";
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", kOld, false}, {"SAMPLE.lock", "", false}});
    if (std::string(c.held) != "SAMPLE.cfg")
        FileWrite(work + "\\inst\\" + c.held, "left by a writer that crashed\n");
    std::string ready = work + "\\ready";
    ProcessChild holder =
        ProcessStart(TestPath("NCMTOOL_HOLD"), {"hold", work + "\\inst\\" + c.held, c.seconds, ready, c.mode});
    for (int i = 0; i < 1000 && GetFileAttributesW(Wide(ready).c_str()) == INVALID_FILE_ATTRIBUTES; i++)
        Sleep(10);
    ASSERT_NE(GetFileAttributesW(Wide(ready).c_str()), INVALID_FILE_ATTRIBUTES);
    std::vector<std::string> env = {"DBCLIENT_INSTANCE=inst", std::string("DBCLIENT_LOCK_TIMEOUT=") + c.bound};
    ULONGLONG start = GetTickCount64();
    ProcessResult result = ToolRun({c.option, "SAMPLE"}, work, env);
    ULONGLONG took = GetTickCount64() - start;
    bool inUse = result.out.find("-1008") != std::string::npos;
    EXPECT_RESULT(result, c.out, "", inUse ? 1 : 0);
    // The one deadline, with slack for starting a process under wine; an
    // in-use report has waited the whole of it.
    ULONGLONG bound = static_cast<ULONGLONG>(atoi(c.bound)) * 1000;
    EXPECT_LE(took, bound + 2000);
    if (inUse) {
        EXPECT_GE(took, bound - 100);
    }
    EXPECT_EQ(ProcessWait(holder), 0);
    EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), c.after);
    EXPECT_EQ(DirList(work + "\\inst"), c.left);
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderTest, ::testing::ValuesIn(kHolders), CaseName<HolderCase>);

// Whoever holds NAME.lock (a writer, or any user who can open it: a
// program that locks all of it or shares nothing) keeps no get waiting: the
// file itself can be read all along. The holder is ended only after the get,
// so the lock was held throughout; the bound is far from what a get takes
// and far below the wait it would have served.
TEST_F(WindowsTest, AGetNeverWaitsForTheLocksHolder)
{
    const char *modes[] = {"lock", "none"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}, {"SAMPLE.lock", "", false}});
        std::string ready = work + "\\ready";
        ProcessChild holder =
            ProcessStart(TestPath("NCMTOOL_HOLD"), {"hold", work + "\\inst\\SAMPLE.lock", "120", ready, mode});
        for (int i = 0; i < 1000 && GetFileAttributesW(Wide(ready).c_str()) == INVALID_FILE_ATTRIBUTES; i++)
            Sleep(10);
        ASSERT_NE(GetFileAttributesW(Wide(ready).c_str()), INVALID_FILE_ATTRIBUTES);
        ULONGLONG start = GetTickCount64();
        ProcessResult get = Run({"-v", "SAMPLE"}, {"DBCLIENT_LOCK_TIMEOUT=40"});
        ULONGLONG took = GetTickCount64() - start;
        bool held = WaitForSingleObject(reinterpret_cast<HANDLE>(holder.handle), 0) == WAIT_TIMEOUT;
        // A set does wait for it, and gives up within its wait.
        ProcessResult set = Run({"-u", "SAMPLE"}, {"DBCLIENT_LOCK_TIMEOUT=1"});
        ProcessKill(holder);
        ProcessWait(holder);
        EXPECT_TRUE(held) << "the holder ended before the get did";
        EXPECT_RESULT(get, Heading("Get", "SAMPLE") + Value(1), "", 0);
        EXPECT_LT(took, 20000u) << "the get waited for the lock's holder";
        EXPECT_EQ(set.status, 1) << set.out;
        EXPECT_NE(set.out.find("SQLCODE             = -1008"), std::string::npos) << set.out;
        EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), "NCHAR_MAPPING = 1\n");
        DeleteFileW(Wide(ready).c_str());
    }
}

// A read-only file is refused before anything is made, and the report names
// the attribute: the access list may well let the user write the file.
TEST_F(WindowsTest, AReadOnlyFileIsRefusedNamingTheAttribute)
{
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    std::wstring cfg = Wide(work + "\\inst\\SAMPLE.cfg");
    ASSERT_TRUE(SetFileAttributesW(cfg.c_str(), FILE_ATTRIBUTE_READONLY));
    ProcessResult set = Run({"-u", "SAMPLE"}, {});
    ProcessResult get = Run({"-v", "SAMPLE"}, {});
    DWORD attributes = GetFileAttributesW(cfg.c_str());
    SetFileAttributesW(cfg.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(Unwrapped(set.out),
              Unwrapped(Heading("Set", "SAMPLE") +
                        Report(kSet, -1005,
                               "Changing the configuration file \"inst/SAMPLE.cfg\" is not permitted: the file has "
                               "the read-only attribute, which keeps it from being changed (attrib -r clears "
                               "it).\nSQLSTATE 42000: Access rule violation.\n")));
    EXPECT_EQ(set.status, 1);
    EXPECT_RESULT(get, Heading("Get", "SAMPLE") + Value(1), "", 0);
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), "NCHAR_MAPPING = 1\n");
    EXPECT_EQ(DirList(work + "\\inst"), std::vector<std::string>{"SAMPLE.cfg"});
}

// A file that fits the first read's room but whose change does not is
// read again into more room: through a handle still open, since the file
// is closed only once the change is made (it was closed after the first
// read, and the second failed as a bad file descriptor).
TEST_F(WindowsTest, AChangeThatOutgrowsTheFirstReadIsMade)
{
    const std::string comment = "#" + std::string(4090, 'x') + "\n";
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", comment, false}});
    EXPECT_RESULT(Run({"-u", "SAMPLE"}, {}), kSetSample, "", 0);
    EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), comment + "NCHAR_MAPPING = 0\n");
}

// A configuration file with other names (hard links, in the instance or
// elsewhere) is never split: a replace would leave them on the old text. The
// set is refused before anything is made, naming how many names there are.
TEST_F(WindowsTest, AHardLinkedFileIsNeverSplit)
{
    const struct {
        const char *label;
        std::vector<std::string> others; // further names, below the test's directory
        const char *count;
        std::vector<std::string> left; // the instance afterwards
    } cases[] = {
        {"a second name in the instance", {"inst\\OTHER.cfg"}, "2", {"OTHER.cfg", "SAMPLE.cfg"}},
        {"two names outside it", {"backup.cfg", "old.cfg"}, "3", {"SAMPLE.cfg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
        std::string cfg = work + "\\inst\\SAMPLE.cfg";
        for (const std::string &other : c.others)
            ASSERT_TRUE(CreateHardLinkW(Wide(work + "\\" + other).c_str(), Wide(cfg).c_str(), nullptr))
                << other << ": " << GetLastError();
        ProcessResult set = Run({"-u", "SAMPLE"}, {});
        EXPECT_EQ(Unwrapped(set.out),
                  Unwrapped(Heading("Set", "SAMPLE") +
                            Report(kSet, -1005,
                                   std::string("The configuration file \"inst/SAMPLE.cfg\" has ") + c.count +
                                       " names (hard links); a set would separate them, so nothing was "
                                       "changed.\nSQLSTATE 42000: Access rule violation.\n")));
        EXPECT_EQ(set.status, 1);
        EXPECT_RESULT(Run({"-v", "SAMPLE"}, {}), Heading("Get", "SAMPLE") + Value(1), "", 0);
        EXPECT_EQ(FileRead(cfg), "NCHAR_MAPPING = 1\n");
        EXPECT_EQ(DirList(work + "\\inst"), c.left);
        for (const std::string &other : c.others) {
            EXPECT_EQ(FileRead(work + "\\" + other), "NCHAR_MAPPING = 1\n") << other;
            DeleteFileW(Wide(work + "\\" + other).c_str());
        }
        // Once it has one name again, it is set as any file is.
        EXPECT_RESULT(Run({"-u", "SAMPLE"}, {}), kSetSample, "", 0);
        EXPECT_EQ(FileRead(cfg), "NCHAR_MAPPING = 0\n");
        TreeRemove(work + "\\inst");
    }
}

// A holder that changes the file while a set waits for it at the replace
// (writes it in place, gives it another name, makes it read-only) never has
// its change overwritten or its names split, and the refusal says why: the
// set looks again before each try.
TEST_F(WindowsTest, AChangeMadeWhileTheReplaceWaitsIsKept)
{
    const std::string edited = "NCHAR_MAPPING = 2\n# edited while a set waited\n";
    const struct {
        const char *label;
        const char *mode; // support/hold_win.cpp
        std::string out;
        std::string after; // SAMPLE.cfg, and SAMPLE.cfg.other where there is one
        std::vector<std::string> left;
    } cases[] = {
        {"written in place", "edit",
         Report(kSet, -1006,
                "Replacing the configuration file \"inst/SAMPLE.cfg\" failed: another process changed the file in "
                "place meanwhile (its contents, times or permissions). The stored configuration is unchanged.\n"
                "SQLSTATE 58002: A system input or output operation failed.\n"),
         edited, {"SAMPLE.cfg", "SAMPLE.lock"}},
        {"given another name", "link",
         Report(kSet, -1005,
                "The configuration file \"inst/SAMPLE.cfg\" has several names (hard links); a set would separate "
                "them, so nothing was changed.\nSQLSTATE 42000: Access rule violation.\n"),
         "NCHAR_MAPPING = 1\n", {"SAMPLE.cfg", "SAMPLE.cfg.other", "SAMPLE.lock"}},
        {"made read-only", "readonly",
         Report(kSet, -1005,
                "Changing the configuration file \"inst/SAMPLE.cfg\" is not permitted: the file has the read-only "
                "attribute, which keeps it from being changed (attrib -r clears it).\nSQLSTATE 42000: Access rule "
                "violation.\n"),
         "NCHAR_MAPPING = 1\n", {"SAMPLE.cfg", "SAMPLE.lock"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
        std::string cfg = work + "\\inst\\SAMPLE.cfg", ready = work + "\\ready";
        ProcessChild holder = ProcessStart(TestPath("NCMTOOL_HOLD"), {"hold", cfg, "30", ready, c.mode});
        for (int i = 0; i < 1000 && GetFileAttributesW(Wide(ready).c_str()) == INVALID_FILE_ATTRIBUTES; i++)
            Sleep(10);
        ASSERT_NE(GetFileAttributesW(Wide(ready).c_str()), INVALID_FILE_ATTRIBUTES);
        ProcessResult set = Run({"-u", "SAMPLE"}, {"DBCLIENT_LOCK_TIMEOUT=30"});
        EXPECT_EQ(ProcessWait(holder), 0) << "the holder could not make its change";
        EXPECT_EQ(Unwrapped(set.out), Unwrapped(Heading("Set", "SAMPLE") + c.out));
        EXPECT_EQ(set.status, 1);
        DWORD attributes = GetFileAttributesW(Wide(cfg).c_str());
        SetFileAttributesW(Wide(cfg).c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, std::string(c.mode) == "readonly");
        EXPECT_EQ(FileRead(cfg), c.after);
        if (std::string(c.mode) == "link") {
            EXPECT_EQ(FileRead(cfg + ".other"), c.after);
        }
        EXPECT_EQ(DirList(work + "\\inst"), c.left);
        TreeRemove(work + "\\inst");
        DeleteFileW(Wide(ready).c_str());
    }
}

// A replace refused by something the set cannot tell from a hold (wine
// refuses to replace a file that a program holds for its attributes alone,
// a hold that takes no part in sharing) is the same refusal whatever the
// wait: a short one ends the set as a long one does, never with another
// report. (Windows itself replaces such a file, and every set succeeds.)
TEST_F(WindowsTest, ARefusedReplaceIsReportedAlikeWhateverTheWait)
{
    std::string cfg = work + "\\inst\\SAMPLE.cfg", ready = work + "\\ready";
    std::string reference;
    for (const char *seconds : {"3", "0", "1"}) {
        SCOPED_TRACE(std::string("DBCLIENT_LOCK_TIMEOUT=") + seconds);
        InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
        ProcessChild holder = ProcessStart(TestPath("NCMTOOL_HOLD"), {"hold", cfg, "6", ready, "attr"});
        for (int i = 0; i < 1000 && GetFileAttributesW(Wide(ready).c_str()) == INVALID_FILE_ATTRIBUTES; i++)
            Sleep(10);
        ASSERT_NE(GetFileAttributesW(Wide(ready).c_str()), INVALID_FILE_ATTRIBUTES);
        ProcessResult set = Run({"-u", "SAMPLE"}, {std::string("DBCLIENT_LOCK_TIMEOUT=") + seconds});
        EXPECT_EQ(ProcessWait(holder), 0);
        if (reference.empty())
            reference = set.out;
        EXPECT_EQ(set.out, reference);
        EXPECT_EQ(set.out.find("-1008"), std::string::npos) << "reported as in use: " << set.out;
        bool changed = set.out == kSetSample;
        EXPECT_EQ(set.status, changed ? 0 : 1);
        EXPECT_EQ(FileRead(cfg), changed ? "NCHAR_MAPPING = 0\n" : "NCHAR_MAPPING = 1\n");
        std::vector<std::string> left = {"SAMPLE.cfg", "SAMPLE.lock"};
        EXPECT_EQ(DirList(work + "\\inst"), left);
        TreeRemove(work + "\\inst");
        DeleteFileW(Wide(ready).c_str());
    }
}

// The tool alone, as on a machine with the database client installed: the
// client library is found as Windows finds a DLL, and a missing one is one
// line that says what to install.
TEST_F(WindowsTest, ClientLibraryIsFoundAsWindowsFindsIt)
{
    std::string alone = work + "\\alone", other = work + "\\other", empty = work + "\\empty";
    for (const std::string &dir : {alone, other, empty})
        ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), nullptr)) << dir;
    std::string doubleTool = TestPath("NCMTOOL_DOUBLE");
    std::string doubleDir = doubleTool.substr(0, doubleTool.find_last_of("\\/"));
    ASSERT_TRUE(CopyFileW(Wide(TestPath("NCMTOOL")).c_str(), Wide(alone + "\\ncmtool.exe").c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(Wide(doubleDir + "\\DB2APP64.dll").c_str(), Wide(other + "\\DB2APP64.dll").c_str(), TRUE));
    const std::string calls = "db2CfgGet version=9070000 items=1 flags=9 db=DB token=10133 pflags=0 value_in=0\n";
    const std::string missing = "ncmtool: the client library DB2APP64.dll cannot be loaded (Windows error 126); install "
                                "the database client, or the stand-in client that comes with ncmtool\n";
    const struct {
        const char *label;
        std::string path; // PATH
        std::string cwd;
        std::string out;
        std::string err;
        int status;
        std::string log;
    } cases[] = {
        {"in a PATH folder", empty + ";" + other, work, Heading("Get", "DB") + Value(0), "", 0, calls},
        {"nowhere", empty, work, "", missing, 3, ""},
        // A DLL in the current directory is never loaded: anyone may put one there.
        {"only in the current directory", empty, other, "", missing, 3, ""},
        // Nor by a PATH entry that leads there: empty, ".", or relative.
        {"an empty PATH entry", ";" + empty + ";", other, "", missing, 3, ""},
        {"the PATH entry '.'", ".;" + empty, other, "", missing, 3, ""},
        {"a relative PATH entry", "other;" + empty, work, "", missing, 3, ""},
        {"a relative PATH entry with a separator", ".\\other\\", work, "", missing, 3, ""},
    };
    for (const auto &c : cases) {
        std::string log = work + "\\calls.log";
        ProcessResult result = ProcessRun(alone + "\\ncmtool.exe", {"ncmtool", "-v", "DB"}, c.cwd,
                                          {"PATH=" + c.path, "NCMDOUBLE_LOG=" + log, "POSIXLY_CORRECT"});
        EXPECT_RESULT(result, c.out, c.err, c.status) << c.label;
        EXPECT_EQ(GetFileAttributesW(Wide(log).c_str()) == INVALID_FILE_ATTRIBUTES ? "" : FileRead(log), c.log)
            << c.label;
        DeleteFileW(Wide(log).c_str());
    }
    // A usage error needs no client library.
    EXPECT_RESULT(ProcessRun(alone + "\\ncmtool.exe", {"ncmtool"}, work, {"PATH=" + empty}), kUsage, "", 8);
}

// A set replaces the file's text, not what the file is: its attributes and
// (where the file system has them) its named streams stay.
TEST_F(WindowsTest, ASetKeepsTheFilesIdentity)
{
    InstanceMake(work + "\\inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    std::wstring cfg = Wide(work + "\\inst\\SAMPLE.cfg");
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(SetFileAttributesW(cfg.c_str(), kept));
    HANDLE stream = CreateFileW((cfg + L":origin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD n = 0;
    if (stream != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(WriteFile(stream, "downloaded", 10, &n, nullptr));
        CloseHandle(stream);
    }
    // wine makes a file of that name instead, beside SAMPLE.cfg.
    std::vector<std::string> left = {"SAMPLE.cfg", "SAMPLE.lock"};
    bool streams = stream != INVALID_HANDLE_VALUE && DirList(work + "\\inst").size() == 1;
    if (!streams)
        DeleteFileW((cfg + L":origin").c_str());
    EXPECT_RESULT(Run({"-u", "SAMPLE"}, {}), kSetSample, "", 0);
    EXPECT_EQ(FileRead(work + "\\inst\\SAMPLE.cfg"), "NCHAR_MAPPING = 0\n");
    EXPECT_EQ(GetFileAttributesW(cfg.c_str()) & (kept | FILE_ATTRIBUTE_NORMAL), kept);
    if (streams) {
        HANDLE read = CreateFileW((cfg + L":origin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        char text[16] = "";
        EXPECT_TRUE(read != INVALID_HANDLE_VALUE && ReadFile(read, text, sizeof text, &n, nullptr));
        EXPECT_EQ(std::string(text, read != INVALID_HANDLE_VALUE ? n : 0), "downloaded");
        if (read != INVALID_HANDLE_VALUE)
            CloseHandle(read);
    } else {
        std::cout << "named streams: not on this file system (wine); not checked\n";
    }
    EXPECT_EQ(DirList(work + "\\inst"), left);
}

// The system's own text for an error, as FormatMessageW gives it.
std::string SystemText(DWORD code)
{
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  text, 512, nullptr);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L'.' ||
                          text[length - 1] == L' '))
        length--;
    return Narrow(std::wstring(text, length));
}

// '|' cannot be in a Windows file name, and no errno value says so.
TEST_F(WindowsTest, WindowsErrorKeepsTheSystemsText)
{
    ProcessResult result = Run({"-v", "SAMPLE"}, {"DBCLIENT_INSTANCE=in|st"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("SQLCODE             = -1001"), std::string::npos) << result.out;
    // Lines are wrapped at spaces.
    std::string text = result.out;
    for (char &c : text)
        c = c == '\n' ? ' ' : c;
    ASSERT_GT(SystemText(123).size(), 0u);
    std::string expected = "The instance directory \"in|st\" (from DBCLIENT_INSTANCE) cannot be used: " + SystemText(123) +
                           " (Windows error 123). Set the environment variable DBCLIENT_INSTANCE";
    EXPECT_NE(text.find(expected), std::string::npos) << result.out << "\nwanted: " << expected;
}

} // namespace
