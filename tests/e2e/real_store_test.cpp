// The set on the real file system at the moments the replace protocol
// guards: each race is made to happen at one chosen step by the preloaded
// interposer (NCMFAULT_PAUSE), which holds the set there while the test
// changes the instance, as another user or an editor would. Also a file
// with more than one name. Other users are taken with setpriv (root only).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

const char kOld[] = "# site\nNCHAR_MAPPING = 1\n";
const char kNew[] = "# site\nNCHAR_MAPPING = 0\n";
const std::string kSetOk = Heading(kSet, "SAMPLE") + Value(0);

// The owner of the file and another member of its group, who sets it.
const uid_t kOwnerUid = 1002, kWriterUid = 1003;
const gid_t kGroup = 3000;

struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

std::string Acl(const std::string &path)
{
    std::string out;
    FILE *pipe = popen(("getfacl -cp '" + path + "' 2>/dev/null").c_str(), "r");
    char line[256];
    while (pipe && fgets(line, sizeof line, pipe))
        out += line;
    if (pipe)
        pclose(pipe);
    return out;
}

// An error report of a set, its message lines joined.
std::string SetError(long code, const std::string &text, const char *state)
{
    return Unwrapped(Heading(kSet, "SAMPLE") +
                     Report(kSet, code, text + "\nSQLSTATE " + state + "\n"));
}

std::string ChangedMeanwhile(const std::string &what)
{
    return SetError(-1015,
                    "The configuration file \"inst/SAMPLE.cfg\" was replaced, but while the set ran another "
                    "process changed the old file (" + what + "), and the new file could not be given that change. "
                    "Check the file's access and contents.",
                    "58002: A system input or output operation failed.");
}

const std::string kMovedMeanwhile =
    SetError(-1006,
             "Replacing the configuration file \"inst/SAMPLE.cfg\" failed: another process replaced or removed the "
             "file meanwhile. The stored configuration is unchanged.",
             "58002: A system input or output operation failed.");

const std::string kChangedInPlace =
    SetError(-1006,
             "Replacing the configuration file \"inst/SAMPLE.cfg\" failed: another process changed the file in place "
             "meanwhile (its contents, times or permissions). The stored configuration is unchanged.",
             "58002: A system input or output operation failed.");

const std::string kReplacedByOther =
    SetError(-1015,
             "The configuration file \"inst/SAMPLE.cfg\" was replaced, but another process put a file of its own in "
             "its place at the same moment. Check the file: it may not hold this change.",
             "58002: A system input or output operation failed.");

class RealStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "taking other users needs root";
        work = TempDirMake();
        chmod(work.c_str(), 0755);
        inst = work + "/inst";
        cfg = inst + "/SAMPLE.cfg";
        InstanceMake(inst, {{"SAMPLE.cfg", kOld, false}});
        // The shared instance as the README sets it up.
        ASSERT_EQ(chown(inst.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(inst.c_str(), 02775), 0);
        ASSERT_EQ(chown(cfg.c_str(), kOwnerUid, kGroup), 0);
        ASSERT_EQ(chmod(cfg.c_str(), 0660), 0);
        // The tool, its library and the interposer, where every user may run them.
        std::string tool = TestPath("NCMTOOL");
        fs::create_directories(work + "/bin");
        fs::copy_file(tool, work + "/bin/ncmtool");
        fs::copy_file(fs::path(tool).parent_path() / "libdbclient.so.1", work + "/bin/libdbclient.so.1");
        fs::copy_file(TestPath("NCMFAULT_LIBRARY"), work + "/bin/libncmfault.so");
        fs::create_directories(work + "/pause");
        chmod((work + "/pause").c_str(), 0777);
        AccountsMake();
    }

    // The owner and the writer as the README's recipe makes them, members
    // of the instance's group, in passwd and group files of the test's own
    // that only its runs see: the machine's accounts of the same numbers,
    // if any, would change what the ownership rule decides.
    void AccountsMake()
    {
        if (system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "no mount namespaces here";
        std::string passwd, group;
        for (const std::string &line : Lines(FileRead("/etc/passwd")))
            if (Field(line, 2) != std::to_string(kOwnerUid) && Field(line, 2) != std::to_string(kWriterUid))
                passwd += line + "\n";
        for (const std::string &line : Lines(FileRead("/etc/group")))
            if (Field(line, 2) != std::to_string(kGroup))
                group += line + "\n";
        std::string gid = std::to_string(kGroup);
        passwd += "rsowner:x:" + std::to_string(kOwnerUid) + ":" + gid + "::/nonexistent:/bin/false\n";
        passwd += "rswriter:x:" + std::to_string(kWriterUid) + ":" + gid + "::/nonexistent:/bin/false\n";
        group += "rsgroup:x:" + gid + ":rsowner,rswriter\n";
        accounts = work + "/etc";
        fs::create_directories(accounts);
        FileWrite(accounts + "/passwd", passwd);
        FileWrite(accounts + "/group", group);
        chmod(accounts.c_str(), 0755);
        chmod((accounts + "/passwd").c_str(), 0644);
        chmod((accounts + "/group").c_str(), 0644);
    }

    static std::vector<std::string> Lines(const std::string &text)
    {
        std::vector<std::string> lines;
        for (size_t begin = 0, end; begin < text.size(); begin = end + 1) {
            end = text.find('\n', begin);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(begin, end - begin));
        }
        return lines;
    }

    static std::string Field(const std::string &line, size_t index)
    {
        size_t begin = 0;
        for (size_t i = 0; i < index; i++) {
            begin = line.find(':', begin);
            if (begin == std::string::npos)
                return "";
            begin++;
        }
        return line.substr(begin, line.find(':', begin) - begin);
    }

    // Runs bounded (a hang fails), in the test's own mount namespace that
    // shows its accounts, then as uid of the group where uid is not root.
    std::vector<std::string> Wrapper(const char *seconds, uid_t uid)
    {
        std::vector<std::string> wrapper = {"/usr/bin/unshare", "-m", "sh", "-c",
                                            "mount --bind \"$0/passwd\" /etc/passwd && "
                                            "mount --bind \"$0/group\" /etc/group && exec \"$@\"",
                                            accounts, "timeout", "-s", "KILL", seconds};
        if (uid != 0)
            wrapper.insert(wrapper.end(), {"setpriv", "--reuid=" + std::to_string(uid),
                                           "--regid=" + std::to_string(kGroup), "--groups=" + std::to_string(kGroup)});
        return wrapper;
    }
    void TearDown() override
    {
        if (!work.empty())
            TreeRemove(work);
    }

    // A set by the writer (root when asWriter is false), held at point while
    // change runs; change must have run when the set ends.
    ProcessResult SetPausedAt(const char *point, const std::function<void()> &change, bool asWriter = true,
                              const char *fault = "")
    {
        std::string pause = work + "/pause";
        std::atomic<bool> ran(false), ended(false);
        std::thread changer([&] {
            // Until the set pauses, or ends without pausing.
            while (!ended && !fs::exists(pause + "/paused"))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!fs::exists(pause + "/paused"))
                return;
            change();
            ran = true;
            FileWrite(pause + "/go", "");
        });
        std::vector<std::string> wrapper = Wrapper("90", asWriter ? kWriterUid : 0);
        // The interposer for the tool alone: a sanitized build's needs the
        // sanitizers' runtime, which only the tool has, and that runtime
        // would refuse to come after it.
        wrapper.insert(wrapper.end(), {"/usr/bin/env", "LD_PRELOAD=" + work + "/bin/libncmfault.so"});
        ProcessResult result =
            ToolRunWrapped(wrapper, work + "/bin/ncmtool", {"-u", "SAMPLE"}, work,
                           {"DBCLIENT_INSTANCE=inst", "ASAN_OPTIONS=verify_asan_link_order=0",
                            std::string("NCMFAULT_PAUSE=") + point + ":" + pause,
                            *fault ? std::string("NCMFAULT=") + fault : "NCMFAULT"});
        ended = true;
        changer.join();
        EXPECT_TRUE(ran) << "the set never reached " << point;
        result.out = Unwrapped(result.out);
        return result;
    }

    // Entries of the instance besides SAMPLE.cfg and the listed ones.
    std::vector<std::string> Extra(const std::vector<std::string> &known = {})
    {
        std::vector<std::string> extra;
        for (const std::string &name : DirList(inst))
            if (name != "SAMPLE.cfg" && std::find(known.begin(), known.end(), name) == known.end())
                extra.push_back(name);
        return extra;
    }

    std::string work, inst, cfg, accounts;
};

// What the file holds and how it may be used after the set.
struct After {
    std::string text;
    uid_t uid;
    mode_t mode;
};

// The owner (or an editor) changes the file just before the rename, after
// the set's last check. A change of access that the set could have been
// made under is carried to the new file; anything else is reported, never
// plain success with the change undone.
struct LateCase {
    const char *name;
    const char *command; // run as root, with the file's path appended
    std::string out;     // the tool's whole output, unwrapped
    After after;
    const char *aclHas; // an entry getfacl must show afterwards, or ""
    const char *prepare = ""; // run as root on the file before the set, or ""
};

const LateCase kLate[] = {
    {"ModeNarrowed", "chmod 640", ChangedMeanwhile("mode 0660 to 0640"), {kNew, kWriterUid, 0660}, ""},
    // Still writable by the writer, but under 0460 the set would give the
    // old owner write and take it from the writer: judged as the file now is.
    {"ModeOwnerReadOnly", "chmod 460", ChangedMeanwhile("mode 0660 to 0460"), {kNew, kWriterUid, 0660}, ""},
    {"ModeWidened", "chmod 664", Unwrapped(kSetOk), {kNew, kWriterUid, 0664}, ""},
    {"NamedUserAdded", "setfacl -m u:1005:r", Unwrapped(kSetOk), {kNew, kWriterUid, 0660}, "user:1005:r--"},
    {"UserAttributeAdded", "setfattr -n user.site -v late", Unwrapped(kSetOk), {kNew, kWriterUid, 0660}, ""},
    {"UserAttributeRemoved", "setfattr -x user.site", Unwrapped(kSetOk), {kNew, kWriterUid, 0660}, "",
     "setfattr -n user.site -v early"},
    {"EditedInPlace", "sh -c 'printf \"USER_VALUE = 7\\n\" >> \"$0\"'", ChangedMeanwhile("contents"),
     {kNew, kWriterUid, 0660}, ""},
    {"LinkedElsewhere", "sh -c 'ln \"$0\" \"$0.keep\"'", ChangedMeanwhile("other names 0 to 1"),
     {kNew, kWriterUid, 0660}, ""},
};

class LateChangeTest : public RealStoreTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateChangeTest, IsKeptOrReported)
{
    const LateCase &c = GetParam();
    if (system("command -v setfacl >/dev/null && command -v setfattr >/dev/null") != 0)
        GTEST_SKIP() << "setfacl and setfattr (packages acl, attr) are needed";
    if (*c.prepare) {
        ASSERT_EQ(system((std::string(c.prepare) + " '" + cfg + "'").c_str()), 0) << c.prepare;
    }
    ProcessResult result = SetPausedAt("rename", [&] {
        ASSERT_EQ(system((std::string(c.command) + " '" + cfg + "'").c_str()), 0) << c.command;
    });
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.out == Unwrapped(kSetOk) ? 0 : 1);
    struct stat st = StatOf(cfg);
    EXPECT_EQ(FileRead(cfg), c.after.text);
    EXPECT_EQ(st.st_uid, c.after.uid);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, c.after.mode) << std::oct << (st.st_mode & 07777);
    if (*c.aclHas) {
        EXPECT_NE(Acl(cfg).find(c.aclHas), std::string::npos) << Acl(cfg);
    }
    if (std::string(c.name) == "UserAttributeAdded") {
        char value[16] = "";
        EXPECT_EQ(getxattr(cfg.c_str(), "user.site", value, sizeof value), 4);
        EXPECT_STREQ(value, "late");
    }
    if (std::string(c.name) == "UserAttributeRemoved") {
        EXPECT_LT(getxattr(cfg.c_str(), "user.site", nullptr, 0), 0) << "the removed attribute came back";
    }
    EXPECT_EQ(Extra({"SAMPLE.cfg.keep"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(RealStore, LateChangeTest, ::testing::ValuesIn(kLate),
                         [](const ::testing::TestParamInfo<LateCase> &param) {
                             return std::string(param.param.name);
                         });

// The races the protocol refuses before it replaces anything, each at the
// step where it is met; the same branches as the in-memory store's tests.
struct EarlyCase {
    const char *name;
    const char *point;
    const char *command; // run as root, in the instance
    std::string out;
    const char *text;    // SAMPLE.cfg afterwards
    std::vector<std::string> left;
    const char *fault = ""; // NCMFAULT, where the case needs one
};

const EarlyCase kEarly[] = {
    // Another file put at the temporary name: it never becomes the
    // configuration, and is not ours to remove.
    {"TemporaryFileSwapped", "fsync", "printf 'NCHAR_MAPPING = 7\\n' > planted && mv planted SAMPLE.cfg.0.new",
     kMovedMeanwhile, kOld, {"SAMPLE.cfg.0.new"}},
    // An editor that saves in place after the read.
    {"EditedInPlace", "fsync", "printf 'USER_VALUE = 7\\n' >> SAMPLE.cfg", kChangedInPlace,
     "# site\nNCHAR_MAPPING = 1\nUSER_VALUE = 7\n", {}},
    // An editor that saves by replacing the file.
    {"Replaced", "fsync", "printf '# theirs\\nNCHAR_MAPPING = 1\\n' > other && mv other SAMPLE.cfg",
     kMovedMeanwhile, "# theirs\nNCHAR_MAPPING = 1\n", {}},
    // Another file put at the name just after the replace: the set cannot
    // undo that, and says so rather than report plain success.
    {"ReplacedAfterTheRename", "renamed", "printf '# theirs\\nNCHAR_MAPPING = 1\\n' > other && mv other SAMPLE.cfg",
     kReplacedByOther, "# theirs\nNCHAR_MAPPING = 1\n", {}},
    // Another writer's replace lands between the open and the lock: the set
    // starts again on that writer's file and keeps its change.
    {"ReplacedBeforeTheLock", "flock", "printf '# theirs\\nNCHAR_MAPPING = 1\\n' > other && mv other SAMPLE.cfg",
     Unwrapped(kSetOk), "# theirs\nNCHAR_MAPPING = 0\n", {}},
    // The same on NFS, where the lock is taken through a second open of the
    // name for writing: that writer's replace lands between the two opens.
    {"ReplacedBeforeTheLockOnNfs", "flockro",
     "printf '# theirs\\nNCHAR_MAPPING = 1\\n' > other && mv other SAMPLE.cfg", Unwrapped(kSetOk),
     "# theirs\nNCHAR_MAPPING = 0\n", {}, "flockro:9"},
    // A link put at the name between those two opens is reported as one, as
    // where the lock needs one open.
    {"LinkedBeforeTheLockOnNfs", "flockro", "printf 'NCHAR_MAPPING = 7\\n' > x && ln -sf x SAMPLE.cfg",
     SetError(-1006,
              "Changing the configuration file \"inst/SAMPLE.cfg\" failed: the file is a symbolic link. The stored "
              "configuration is unchanged.",
              "58002: A system input or output operation failed."),
     "NCHAR_MAPPING = 7\n", {"x"}, "flockro:9"},
    // Made read-only while the set held the lock: checked again.
    {"MadeReadOnly", "flock", "chmod 444 SAMPLE.cfg",
     SetError(-1005, "Changing the configuration file \"inst/SAMPLE.cfg\" is not permitted: Permission denied.",
              "42000: Access rule violation."),
     kOld, {}},
};

class EarlyRaceTest : public RealStoreTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyRaceTest, ChangesNothingOrStartsAgain)
{
    const EarlyCase &c = GetParam();
    ProcessResult result = SetPausedAt(
        c.point,
        [&] { ASSERT_EQ(system(("cd '" + inst + "' && " + c.command).c_str()), 0) << c.command; },
        false, c.fault);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.out == Unwrapped(kSetOk) ? 0 : 1);
    EXPECT_EQ(FileRead(cfg), c.text);
    EXPECT_EQ(Extra(), c.left);
    if (!c.left.empty()) {
        EXPECT_EQ(FileRead(inst + "/" + c.left[0]), "NCHAR_MAPPING = 7\n");
    }
}

INSTANTIATE_TEST_SUITE_P(RealStore, EarlyRaceTest, ::testing::ValuesIn(kEarly),
                         [](const ::testing::TestParamInfo<EarlyCase> &param) {
                             return std::string(param.param.name);
                         });

// A file with another name: a replace would leave the old text at that
// name, so the set is refused before anything is made, for root, the
// owner and a member alike, and both names keep their text.
TEST_F(RealStoreTest, AFileWithOtherNamesIsNeverSeparatedFromThem)
{
    std::string elsewhere = work + "/kept.cfg";
    ASSERT_EQ(link(cfg.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(link(cfg.c_str(), (inst + "/OTHER.cfg").c_str()), 0);
    const std::string refused =
        SetError(-1005,
                 "The configuration file \"inst/SAMPLE.cfg\" has 3 names (hard links); a set would separate them, "
                 "so nothing was changed.",
                 "42000: Access rule violation.");
    for (uid_t uid : {static_cast<uid_t>(0), kOwnerUid, kWriterUid}) {
        SCOPED_TRACE("uid " + std::to_string(uid));
        std::vector<std::string> wrapper = Wrapper("30", uid);
        ProcessResult result =
            ToolRunWrapped(wrapper, work + "/bin/ncmtool", {"-u", "SAMPLE"}, work, {"DBCLIENT_INSTANCE=inst"});
        EXPECT_EQ(Unwrapped(result.out), refused);
        EXPECT_EQ(result.status, 1);
        struct stat st = StatOf(cfg);
        EXPECT_EQ(st.st_nlink, 3u);
        EXPECT_EQ(st.st_uid, kOwnerUid);
        EXPECT_EQ(FileRead(cfg), kOld);
        EXPECT_EQ(FileRead(elsewhere), kOld);
        EXPECT_EQ(Extra({"OTHER.cfg"}), std::vector<std::string>{});
    }
}

} // namespace
