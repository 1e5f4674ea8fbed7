// The tool on instances as shared machines have them: several users and
// groups, entries planted by someone hostile, a lock held elsewhere, limits.
// Other users are taken with setpriv, which needs root; as another user the
// cases that need it are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <csignal>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <tuple>
#include <vector>

#include "cases.h"
#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kSetOk = Heading(kSet, "SAMPLE") + Value(0);

// A user of the instance: uid, primary group, supplementary groups.
struct User {
    uid_t uid;
    gid_t gid;
    std::string groups; // for setpriv --groups; empty: none
};

const User kOwner = {1001, 1001, ""};
const User kMember = {1002, 3000, "3000"};
const User kOtherMember = {1003, 3000, "3000"};
const User kStranger = {1004, 1004, ""};

bool ValidUtf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 9 || i + extra >= text.size() + (extra == 0))
            return false;
        for (size_t k = 1; k <= extra; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

class SharedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = TempDirMake();
        chmod(work.c_str(), 0755);
        inst = work + "/inst";
        InstanceMake(inst, {{"SAMPLE.cfg", "# demo\nNCHAR_MAPPING = 1\n", false}});
        // A copy of the tool and its library that every user can run,
        // wherever the build tree is.
        std::string tool = TestPath("NCMTOOL");
        fs::create_directories(work + "/bin");
        fs::copy_file(tool, work + "/bin/ncmtool");
        fs::copy_file(fs::path(tool).parent_path() / "libdbclient.so.1", work + "/bin/libdbclient.so.1");
        outside = work + "/outside.cfg";
        FileWrite(outside, "NCHAR_MAPPING = 9\n");
        chmod(outside.c_str(), 0640);
    }
    void TearDown() override { TreeRemove(work); }

    // Runs the tool as root, or as user, bounded so that a hang fails (124).
    ProcessResult Run(const std::vector<std::string> &args, const User *user = nullptr,
                      const std::vector<std::string> &env = {})
    {
        std::vector<std::string> wrapper = {"/usr/bin/timeout", "-s", "KILL", "30"};
        if (!accounts.empty()) {
            // Accounts of the test's own, seen only by this run: its own
            // mount namespace, with the test's passwd and group files.
            wrapper = {"/usr/bin/unshare", "-m", "sh", "-c",
                       "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group && "
                       "exec \"$@\"",
                       accounts, "timeout", "-s", "KILL", "30"};
        }
        if (user) {
            wrapper.insert(wrapper.end(), {"setpriv", "--reuid=" + std::to_string(user->uid),
                                           "--regid=" + std::to_string(user->gid),
                                           user->groups.empty() ? "--clear-groups" : "--groups=" + user->groups});
        }
        std::vector<std::string> fullEnv = {"DBCLIENT_INSTANCE=inst"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        return ToolRunWrapped(wrapper, work + "/bin/ncmtool", args, work, fullEnv);
    }

    // Adds accounts (passwd lines) and groups (group lines) to what the
    // tool's runs see, without touching the machine's own files.
    void AccountsAdd(const std::string &passwd, const std::string &group)
    {
        if (system("unshare -m true 2>/dev/null") != 0)
            GTEST_SKIP() << "no mount namespaces here";
        accounts = work + "/etc";
        fs::create_directories(accounts);
        FileWrite(accounts + "/passwd", FileRead("/etc/passwd") + passwd);
        FileWrite(accounts + "/group", FileRead("/etc/group") + group);
        chmod(accounts.c_str(), 0755);
        chmod((accounts + "/passwd").c_str(), 0644);
        chmod((accounts + "/group").c_str(), 0644);
    }

    void SkipUnlessRoot()
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "taking other users needs root";
    }

    std::string Cfg() { return FileRead(inst + "/SAMPLE.cfg"); }

    // Entries of the instance other than the listed ones.
    std::vector<std::string> Extra(std::vector<std::string> known)
    {
        known.push_back("SAMPLE.cfg");
        std::vector<std::string> extra;
        for (const std::string &name : DirList(inst))
            if (std::find(known.begin(), known.end(), name) == known.end())
                extra.push_back(name);
        return extra;
    }

    std::string work, inst, outside, accounts;
};

// Everything about a file that a refused set must leave as it was.
struct FileState {
    std::string text;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t ino;
    std::string xattrs; // every name with its value
};

FileState FileStateOf(const std::string &path)
{
    struct stat st = StatOf(path);
    FileState state = {FileRead(path), st.st_uid, st.st_gid, st.st_mode, st.st_ino, ""};
    std::vector<char> names(1 << 16), value(1 << 16);
    ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t i = 0; i < length; i += static_cast<ssize_t>(strlen(names.data() + i)) + 1) {
        ssize_t size = lgetxattr(path.c_str(), names.data() + i, value.data(), value.size());
        state.xattrs += std::string(names.data() + i) + "=" + std::string(value.data(), static_cast<size_t>(size > 0 ? size : 0)) + ";";
    }
    return state;
}

bool operator==(const FileState &a, const FileState &b)
{
    return a.text == b.text && a.uid == b.uid && a.gid == b.gid && a.mode == b.mode && a.ino == b.ino &&
           a.xattrs == b.xattrs;
}

std::ostream &operator<<(std::ostream &os, const FileState &s)
{
    return os << "uid " << s.uid << " gid " << s.gid << " mode " << std::oct << s.mode << std::dec << " ino "
              << s.ino << " xattrs " << s.xattrs.size() << " bytes, text \"" << s.text << "\"";
}

// The report of a set refused with reason, on the file inst/SAMPLE.cfg,
// naming its owner where the refusal is about who owns it.
std::string Refusal(const std::string &reason, const std::string &owner = "")
{
    std::string belongs = owner.empty() ? "" : " The file belongs to " + owner + ", who can set it, as can root.";
    return Unwrapped(Heading(kSet, "SAMPLE") +
                     Report(kSet, -1005,
                            "Changing the configuration file \"inst/SAMPLE.cfg\" is not permitted: " + reason + "." +
                                belongs + "\nSQLSTATE 42000: Access rule violation.\n"));
}

const char kLockedOut[] = "a set by another user makes that user the file's owner, and its present owner would "
                          "lose access to it";
const char kNotGroupWriter[] = "a set by another user makes that user the file's owner, which is allowed only to "
                               "a member of its group and only where nobody's access to the file changes by it";

TEST_F(SharedTest, RootSetsThenTheOwnerSets)
{
    SkipUnlessRoot();
    ASSERT_EQ(chown(inst.c_str(), kOwner.uid, kOwner.gid), 0);
    ASSERT_EQ(chown((inst + "/SAMPLE.cfg").c_str(), kOwner.uid, kOwner.gid), 0);
    ProcessResult root = Run({"-u", "SAMPLE"});
    EXPECT_EQ(root.out, kSetOk);
    struct stat st = StatOf(inst + "/SAMPLE.cfg");
    EXPECT_EQ(st.st_uid, kOwner.uid) << "root's set took the file from its owner";
    EXPECT_EQ(st.st_gid, kOwner.gid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ProcessResult owner = Run({"-u", "SAMPLE"}, &kOwner);
    EXPECT_EQ(owner.out, kSetOk);
    EXPECT_EQ(owner.status, 0);
    EXPECT_EQ(Extra({}), std::vector<std::string>{});
}

// The shared instance as the README sets it up: a setgid directory of the
// group and group-writable files.
TEST_F(SharedTest, GroupMembersTakeTurnsAndTheFileKeepsItsGroup)
{
    SkipUnlessRoot();
    ASSERT_EQ(chown(inst.c_str(), 0, 3000), 0);
    ASSERT_EQ(chmod(inst.c_str(), 02775), 0);
    std::string cfg = inst + "/SAMPLE.cfg";
    ASSERT_EQ(chown(cfg.c_str(), kMember.uid, 3000), 0);
    ASSERT_EQ(chmod(cfg.c_str(), 0664), 0);
    for (const User *user : {&kOtherMember, &kMember, &kOtherMember, &kMember}) {
        SCOPED_TRACE("uid " + std::to_string(user->uid));
        ProcessResult result = Run({"-u", "SAMPLE"}, user);
        EXPECT_EQ(result.out, kSetOk);
        EXPECT_EQ(result.status, 0);
        struct stat st = StatOf(cfg);
        EXPECT_EQ(st.st_gid, 3000u);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        EXPECT_EQ(Run({"-v", "SAMPLE"}, user).out, Heading(kGet, "SAMPLE") + Value(0));
    }
    EXPECT_EQ(Extra({}), std::vector<std::string>{});
}

// In a setgid directory a new file takes the directory's group; a set must
// still give it the old file's, even when that is the writer's own group.
TEST_F(SharedTest, ASetgidDirectoryDoesNotChangeTheFilesGroup)
{
    SkipUnlessRoot();
    ASSERT_EQ(chown(inst.c_str(), 0, 3000), 0);
    ASSERT_EQ(chmod(inst.c_str(), 02775), 0);
    std::string cfg = inst + "/SAMPLE.cfg";
    ASSERT_EQ(chown(cfg.c_str(), kOwner.uid, kOwner.gid), 0);
    ASSERT_EQ(chmod(cfg.c_str(), 0660), 0);
    const User owner = {kOwner.uid, kOwner.gid, std::to_string(kOwner.gid) + ",3000"};
    for (const User *user : {static_cast<const User *>(nullptr), &owner}) {
        SCOPED_TRACE(user ? "the owner" : "root");
        EXPECT_EQ(Run({"-u", "SAMPLE"}, user).out, kSetOk);
        struct stat st = StatOf(cfg);
        EXPECT_EQ(st.st_gid, kOwner.gid) << "the file went to the directory's group";
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
}

// Who may replace a file that another user owns. The writer becomes the
// new file's owner (only root can give a file away), so only a member of
// the file's group may, and only when nobody's access changes but the
// writer's own gain. Accounts of the test's own: alice, bob
// and dave are in admins, carol and erin in ops, dave in 300 more groups
// ahead of admins.
struct OwnerCase {
    const char *label;
    const char *owner; // of the file, whose group is admins
    mode_t mode;
    const char *acl;   // for setfacl -m, or ""
    mode_t dirMode;
    const char *writer; // "root" or an account
    const char *refusal; // the reason, or null when the set succeeds
    const char *ownerAfter;
};

const OwnerCase kOwnerCases[] = {
    {"root keeps the owner", "alice", 0660, "", 0777, "root", nullptr, "alice"},
    {"the owner sets", "alice", 0600, "", 0777, "alice", nullptr, "alice"},
    {"a member sets a file root made", "root", 0664, "", 0777, "bob", nullptr, "bob"},
    {"a member sets, the owner keeps rw through the group", "alice", 0660, "", 0777, "bob", nullptr, "bob"},
    {"a member sets, the owner would lose execute", "alice", 0760, "", 0777, "bob", kLockedOut, "alice"},
    {"a member with a named entry of its own, the owner would keep only read", "alice", 0660, "u:61002:rw,g::r", 0777,
     "bob", kLockedOut, "alice"},
    {"a member with a named entry of its own, the owner keeps rw by its own", "alice", 0660,
     "u:61001:rw,u:61002:rw,g::r", 0777, "bob", nullptr, "bob"},
    {"the owner would gain write through the group", "alice", 0460, "", 0777, "bob", kNotGroupWriter, "alice"},
    {"an outsider with a named entry", "alice", 0660, "u:61003:rw", 0777, "carol", kNotGroupWriter, "alice"},
    {"an outsider through the others' bits", "alice", 0666, "", 0777, "carol", kNotGroupWriter, "alice"},
    {"the owner keeps rw through the group under a mask", "alice", 0660, "u:61005:r", 0777, "bob", nullptr, "bob"},
    {"the owner would keep only a named group's read", "carol", 0660, "g:63001:r", 0777, "bob", kLockedOut, "carol"},
    {"the owner is in 300 groups", "dave", 0660, "", 0777, "bob", nullptr, "bob"},
    {"set-user-ID and set-group-ID bits are kept", "alice", 06770, "", 0777, "bob", nullptr, "bob"},
    {"a sticky directory", "alice", 0660, "", 01777, "bob",
     "the instance directory is sticky (chmod +t), which lets only a file's owner replace it", "alice"},
};

std::ostream &operator<<(std::ostream &os, const OwnerCase &c)
{
    return os << c.label;
}

class OwnerTest : public SharedTest, public ::testing::WithParamInterface<OwnerCase> {
protected:
    // uid, then groups for setpriv, of each account.
    const std::vector<std::tuple<std::string, uid_t, std::string>> kAccounts = {
        {"alice", 61001, "61001,63000"}, {"bob", 61002, "61002,63000"}, {"carol", 61003, "61003,63001"},
        {"dave", 61004, "61004,63000"},  {"erin", 61005, "61005,63001"},
    };

    void AccountsMake()
    {
        std::string passwd, group, daveGroups;
        for (const auto &[name, uid, groups] : kAccounts) {
            passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/nonexistent:/bin/false\n";
            group += name + ":x:" + std::to_string(uid) + ":\n";
        }
        for (int i = 1; i <= 300; i++)
            group += "many" + std::to_string(i) + ":x:" + std::to_string(64000 + i) + ":dave\n";
        group += "admins:x:63000:alice,bob,dave\nops:x:63001:carol,erin\n";
        AccountsAdd(passwd, group);
    }

    uid_t Uid(const std::string &name)
    {
        for (const auto &[account, uid, groups] : kAccounts)
            if (account == name)
                return uid;
        return 0;
    }
};

TEST_P(OwnerTest, ASetChangesNobodysAccess)
{
    SkipUnlessRoot();
    AccountsMake();
    if (IsSkipped())
        return;
    const OwnerCase &c = GetParam();
    std::string cfg = inst + "/SAMPLE.cfg";
    ASSERT_EQ(chmod(inst.c_str(), c.dirMode), 0);
    ASSERT_EQ(chown(cfg.c_str(), Uid(c.owner), 63000), 0);
    ASSERT_EQ(chmod(cfg.c_str(), c.mode), 0);
    ASSERT_EQ(setxattr(cfg.c_str(), "user.origin", "site", 4, 0), 0);
    if (*c.acl) {
        ASSERT_EQ(system(("setfacl -m " + std::string(c.acl) + " " + cfg).c_str()), 0) << "setfacl (package acl)";
    }
    FileState before = FileStateOf(cfg);

    User writer = {0, 0, ""};
    for (const auto &[name, uid, groups] : kAccounts)
        if (name == c.writer)
            writer = {uid, uid, groups};
    ProcessResult result = Run({"-u", "SAMPLE"}, writer.uid ? &writer : nullptr);
    FileState after = FileStateOf(cfg);
    if (c.refusal) {
        EXPECT_EQ(Unwrapped(result.out), Refusal(c.refusal, c.owner));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(after, before);
    } else {
        EXPECT_EQ(result.out, kSetOk);
        EXPECT_EQ(after.text, "# demo\nNCHAR_MAPPING = 0\n");
        EXPECT_EQ(after.uid, Uid(c.ownerAfter));
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.xattrs, before.xattrs) << "the ACL or the attributes changed";
    }
    EXPECT_EQ(Extra({}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Owners, OwnerTest, ::testing::ValuesIn(kOwnerCases), CaseName<OwnerCase>);

// A user who owns a directory above the instance swaps a link in the
// instance path between the instance and a directory only root may write,
// as fast as they can, while root sets again and again. Each set works in
// the one directory it opened: nothing lands in the other.
TEST_F(SharedTest, ALinkSwappedInThePathNeverSteersASet)
{
    SkipUnlessRoot();
    const uid_t mallory = 61010;
    std::string home = work + "/home", real = work + "/real", rootOnly = work + "/rootonly";
    fs::create_directories(home);
    InstanceMake(real, {{"DB1.cfg", "NCHAR_MAPPING = 1\n", false}});
    InstanceMake(rootOnly, {{"OTHER.cfg", "NCHAR_MAPPING = 5\n", false}});
    ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), mallory, mallory), 0);
    std::string link = home + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), mallory, mallory), 0);
    FileState other = FileStateOf(rootOnly + "/OTHER.cfg");

    pid_t flipper = fork();
    ASSERT_GE(flipper, 0);
    if (flipper == 0) {
        if (setgid(mallory) != 0 || setuid(mallory) != 0)
            _exit(1);
        std::string next = home + "/next";
        for (unsigned long i = 0;; i++) {
            if (symlink(i % 2 ? real.c_str() : rootOnly.c_str(), next.c_str()) != 0 ||
                rename(next.c_str(), link.c_str()) != 0)
                _exit(2);
        }
    }
    const std::string setOk = Heading(kSet, "DB1") + Value(0);
    int changed = 0, refused = 0;
    for (int i = 0; i < 1500; i++) {
        FileWrite(real + "/DB1.cfg", "NCHAR_MAPPING = 1\n");
        ProcessResult result = Run({"-u", "DB1"}, nullptr, {"DBCLIENT_INSTANCE=" + link});
        std::string after = FileRead(real + "/DB1.cfg");
        if (result.out == setOk) {
            changed++;
            ASSERT_EQ(after, "NCHAR_MAPPING = 0\n") << "set " << i << " said it changed the file";
        } else {
            refused++;
            ASSERT_EQ(result.status, 1) << result.out;
            ASSERT_EQ(after, "NCHAR_MAPPING = 1\n") << "set " << i << " failed but changed the file: " << result.out;
        }
        ASSERT_EQ(DirList(rootOnly), std::vector<std::string>{"OTHER.cfg"}) << "set " << i << ": " << result.out;
        ASSERT_EQ(FileStateOf(rootOnly + "/OTHER.cfg"), other);
        ASSERT_EQ(DirList(real), std::vector<std::string>{"DB1.cfg"}) << "set " << i;
    }
    kill(flipper, SIGKILL);
    int status = 0;
    waitpid(flipper, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the link stopped changing";
    printf("path swap: %d sets changed the instance, %d reported the other directory\n", changed, refused);
    EXPECT_GT(changed, 0);
}

// Attributes and access control lists of any size the file system holds
// are kept (tmpfs takes larger ones than ext4). A private mount namespace
// keeps the tmpfs from the rest of the machine.
TEST_F(SharedTest, LargeAttributesAndAclsAreKept)
{
    SkipUnlessRoot();
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespaces here: " << strerror(errno);
    std::string mounted = work + "/tmpfs";
    fs::create_directories(mounted);
    if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "no tmpfs mounts here: " << strerror(errno);
    std::string dir = mounted + "/inst", cfg = dir + "/SAMPLE.cfg";
    InstanceMake(dir, {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    std::string big(5000, 'v');
    if (setxattr(cfg.c_str(), "user.big", big.data(), big.size(), 0) != 0)
        GTEST_SKIP() << "no user attributes on tmpfs here: " << strerror(errno);
    std::string entries;
    for (int i = 1; i <= 600; i++)
        entries += "u:" + std::to_string(70000 + i) + ":r\n";
    FileWrite(work + "/acl", entries);
    ASSERT_EQ(system(("setfacl -M " + work + "/acl " + cfg).c_str()), 0);
    FileState before = FileStateOf(cfg);
    ASSERT_GT(before.xattrs.size(), 9000u);

    EXPECT_EQ(Run({"-u", "SAMPLE"}, nullptr, {"DBCLIENT_INSTANCE=" + dir}).out, kSetOk);
    FileState after = FileStateOf(cfg);
    EXPECT_EQ(after.text, "NCHAR_MAPPING = 0\n");
    EXPECT_EQ(after.xattrs, before.xattrs);
    EXPECT_EQ(after.mode, before.mode);
    umount(mounted.c_str());
}

// An append-only directory takes new files but lets none be renamed or
// removed: a set there is refused before it makes anything, also by a
// member who may search the directory but not list it.
TEST_F(SharedTest, AnAppendOnlyDirectoryIsRefusedAndLeftAsItWas)
{
    SkipUnlessRoot();
    ASSERT_EQ(chown((inst + "/SAMPLE.cfg").c_str(), kMember.uid, 3000), 0);
    ASSERT_EQ(chown(inst.c_str(), 0, 3000), 0);
    for (mode_t mode : {mode_t{0755}, mode_t{02730}}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(inst.c_str(), mode), 0);
        if (system(("chattr +a " + inst + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "no chattr on this file system";
        FileState before = FileStateOf(inst + "/SAMPLE.cfg");
        ProcessResult result = Run({"-u", "SAMPLE"}, mode == 0755 ? nullptr : &kMember);
        EXPECT_EQ(system(("chattr -a " + inst).c_str()), 0);
        EXPECT_EQ(Unwrapped(result.out), Refusal("the file or the instance directory is marked append-only or "
                                                 "immutable (chattr +a or +i)"));
        EXPECT_EQ(FileStateOf(inst + "/SAMPLE.cfg"), before);
        EXPECT_EQ(Extra({}), std::vector<std::string>{});
    }
}

// A directory its members may search and write but not list: a set works
// and says so (the file system is flushed in place of the directory).
TEST_F(SharedTest, ADirectoryThatCannotBeListedStillTakesASet)
{
    SkipUnlessRoot();
    ASSERT_EQ(chown((inst + "/SAMPLE.cfg").c_str(), kMember.uid, 3000), 0);
    ASSERT_EQ(chown(inst.c_str(), 0, 3000), 0);
    ASSERT_EQ(chmod(inst.c_str(), 02730), 0);
    EXPECT_RESULT(Run({"-u", "SAMPLE"}, &kMember), kSetOk, "", 0);
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 0\n");
    EXPECT_RESULT(Run({"-v", "SAMPLE"}, &kMember), Heading(kGet, "SAMPLE") + Value(0), "", 0);
    EXPECT_EQ(Extra({}), std::vector<std::string>{});
}

// An instance directory the user may not use is someone else's: the report
// names it, where it came from, and whom to ask for access (no other
// instance would help).
TEST_F(SharedTest, AnInstanceThatCannotBeUsedNamesWhomToAsk)
{
    SkipUnlessRoot();
    const struct {
        gid_t group;
        mode_t mode;
        const char *advice;
    } cases[] = {
        // Readable, not searchable; the group may use it.
        {0, 0754, "It is shared by the members of the group root: ask root, who owns it, or an administrator to "
                  "add you to that group, then log in again to get it."},
        {3000, 02770, "It is shared by the members of the group with number 3000: ask root, who owns it, or an "
                      "administrator to add you to that group, then log in again to get it."},
        // The group may only search it: membership would not help.
        {3000, 0710, "Its group with number 3000 may not use it either: ask root, who owns it, or an "
                     "administrator for access."},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(inst.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(inst.c_str(), c.mode), 0);
        for (const char *option : {"-v", "-u"}) {
            ProcessResult result = Run({option, "NOSUCH"}, &kStranger);
            std::string verb = option[1] == 'v' ? kGet : kSet;
            EXPECT_EQ(Unwrapped(result.out),
                      Unwrapped(Heading(verb, "NOSUCH") +
                                Report(verb, -1001,
                                       "The instance directory \"inst\" (from DBCLIENT_INSTANCE) cannot be used: "
                                       "Permission denied. " + std::string(c.advice) +
                                       "\nSQLSTATE 08001: The client cannot reach the database instance.\n")))
                << std::oct << c.mode;
        }
    }
    // The user's own directory, not searchable: nobody else to ask.
    ASSERT_EQ(chown(inst.c_str(), kStranger.uid, 0), 0);
    ASSERT_EQ(chmod(inst.c_str(), 0600), 0);
    EXPECT_EQ(Unwrapped(Run({"-v", "NOSUCH"}, &kStranger).out),
              Unwrapped(Heading(kGet, "NOSUCH") +
                        Report(kGet, -1001,
                               "The instance directory \"inst\" (from DBCLIENT_INSTANCE) cannot be used: Permission "
                               "denied. Set the environment variable DBCLIENT_INSTANCE to the directory that holds "
                               "the databases.\nSQLSTATE 08001: The client cannot reach the database instance.\n")));
}

TEST_F(SharedTest, AclAndUserAttributesAreKept)
{
    SkipUnlessRoot();
    std::string cfg = inst + "/SAMPLE.cfg";
    if (setxattr(cfg.c_str(), "user.origin", "site", 4, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    ASSERT_EQ(system(("setfacl -m u:1005:rw,g:3000:r " + cfg).c_str()), 0) << "setfacl (package acl) is needed";
    char before[512], after[512];
    ssize_t beforeSize = getxattr(cfg.c_str(), "system.posix_acl_access", before, sizeof before);
    ASSERT_GT(beforeSize, 0);
    mode_t mode = StatOf(cfg).st_mode;

    EXPECT_EQ(Run({"-u", "SAMPLE"}).out, kSetOk);
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 0\n");
    ssize_t afterSize = getxattr(cfg.c_str(), "system.posix_acl_access", after, sizeof after);
    ASSERT_EQ(afterSize, beforeSize) << "the access control list was lost";
    EXPECT_EQ(memcmp(before, after, static_cast<size_t>(afterSize)), 0);
    char value[16] = "";
    EXPECT_EQ(getxattr(cfg.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "site");
    EXPECT_EQ(StatOf(cfg).st_mode, mode);
}

// A default ACL on the directory must not give a file without an ACL one.
TEST_F(SharedTest, ADirectoryDefaultAclDoesNotWidenAccess)
{
    SkipUnlessRoot();
    if (system(("setfacl -d -m u:1005:rw " + inst + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no default ACLs here";
    std::string cfg = inst + "/SAMPLE.cfg";
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    EXPECT_EQ(Run({"-u", "SAMPLE"}).out, kSetOk);
    char acl[512];
    EXPECT_LT(getxattr(cfg.c_str(), "system.posix_acl_access", acl, sizeof acl), 0) << "the file gained an ACL";
    EXPECT_EQ(StatOf(cfg).st_mode & 07777, 0600u);
}

// Another user's leftover (in a sticky directory nobody may remove it) never
// stands in the way, and the writer's own leftover does not pile up.
TEST_F(SharedTest, LeftoversOfKilledWritersNeverBlock)
{
    SkipUnlessRoot();
    ASSERT_EQ(chmod(inst.c_str(), 01777), 0);
    std::string cfg = inst + "/SAMPLE.cfg";
    ASSERT_EQ(chown(cfg.c_str(), kOwner.uid, kOwner.gid), 0);
    std::string theirs = inst + "/SAMPLE.cfg." + std::to_string(kStranger.uid) + ".new";
    std::string own = inst + "/SAMPLE.cfg." + std::to_string(kOwner.uid) + ".new";
    FileWrite(theirs, "NCHAR_MAP");
    ASSERT_EQ(chown(theirs.c_str(), kStranger.uid, kStranger.gid), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
    FileWrite(own, "NCHAR_");
    ASSERT_EQ(chown(own.c_str(), kOwner.uid, kOwner.gid), 0);
    ProcessResult result = Run({"-u", "SAMPLE"}, &kOwner);
    EXPECT_EQ(result.out, kSetOk);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 0\n");
    EXPECT_EQ(FileRead(theirs), "NCHAR_MAP") << "another user's file was touched";
    EXPECT_EQ(Extra({}), std::vector<std::string>{"SAMPLE.cfg." + std::to_string(kStranger.uid) + ".new"});
}

// In a sticky directory nobody may remove another user's entry. With the
// writer's usual temporary name taken, and names for the next process ids
// made beforehand, the writer still finds a name of its own.
TEST_F(SharedTest, TemporaryNamesCannotBeTakenBeforehand)
{
    SkipUnlessRoot();
    ASSERT_EQ(chmod(inst.c_str(), 01777), 0);
    ASSERT_EQ(chown((inst + "/SAMPLE.cfg").c_str(), kOwner.uid, kOwner.gid), 0);
    std::string prefix = inst + "/SAMPLE.cfg." + std::to_string(kOwner.uid);
    std::vector<std::string> planted = {prefix + ".new"};
    long next = std::stol(FileRead("/proc/sys/kernel/ns_last_pid"));
    for (long pid = next; pid < next + 100; pid++)
        for (int attempt = 1; attempt <= 2; attempt++)
            planted.push_back(prefix + "." + std::to_string(pid) + "-" + std::to_string(attempt) + ".new");
    for (const std::string &path : planted) {
        FileWrite(path, "theirs");
        ASSERT_EQ(chown(path.c_str(), kStranger.uid, kStranger.gid), 0);
    }
    ProcessResult result = Run({"-u", "SAMPLE"}, &kOwner);
    EXPECT_EQ(result.out, kSetOk);
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 0\n");
    for (const std::string &path : planted)
        EXPECT_EQ(FileRead(path), "theirs");
    EXPECT_EQ(Extra({}).size(), planted.size()) << "the writer left a file behind";
}

// Something planted at one of the names the library uses.
enum class Plant { HardLink, SymLink, Fifo, Directory, OthersFile };

struct HostileCase {
    const char *label;
    const char *where; // "temp", "lock" (the name older versions locked) or "cfg"
    Plant plant;
    int setStatus;
    const char *setMessage; // in the set's report; empty: the set succeeds
    const char *getMessage; // in the get's report; empty: the get succeeds
};

std::ostream &operator<<(std::ostream &os, const HostileCase &c)
{
    return os << c.label;
}

const char kNotRegularSet[] = "Changing the configuration file \"inst/SAMPLE.cfg\" failed: not a regular file.";
const char kNotRegularGet[] = "Reading the configuration file \"inst/SAMPLE.cfg\" failed: not a regular file.";
const char kLinkSet[] = "Changing the configuration file \"inst/SAMPLE.cfg\" failed: the file is a symbolic link.";
const char kLinkGet[] = "Reading the configuration file \"inst/SAMPLE.cfg\" failed: the file is a symbolic link.";
// A replace would leave the file outside with the old text: refused (-1005).
const char kHardLinkedSet[] = "The configuration file \"inst/SAMPLE.cfg\" has 2 names (hard links); a set would "
                              "separate them, so nothing was changed.";

// The whole output of a get or set that failed with -1006 and message.
std::string IoFailure(const char *verb, const std::string &message)
{
    return Unwrapped(Heading(verb, "SAMPLE") +
                     Report(verb, -1006,
                            message + " The stored configuration is unchanged.\nSQLSTATE 58002: A system input or "
                                      "output operation failed.\n"));
}

const HostileCase kHostile[] = {
    {"temp is a hard link outside", "temp", Plant::HardLink, 0, "", ""},
    {"temp is a symbolic link outside", "temp", Plant::SymLink, 0, "", ""},
    {"temp is a FIFO", "temp", Plant::Fifo, 0, "", ""},
    {"temp is a directory", "temp", Plant::Directory, 0, "", ""},
    {"temp is another user's file", "temp", Plant::OthersFile, 0, "", ""},
    {"lock is a hard link outside", "lock", Plant::HardLink, 0, "", ""},
    {"lock is a symbolic link outside", "lock", Plant::SymLink, 0, "", ""},
    {"lock is a FIFO", "lock", Plant::Fifo, 0, "", ""},
    {"lock is a directory", "lock", Plant::Directory, 0, "", ""},
    {"lock is another user's file", "lock", Plant::OthersFile, 0, "", ""},
    {"cfg is a hard link outside", "cfg", Plant::HardLink, 1, kHardLinkedSet, ""},
    {"cfg is a symbolic link outside", "cfg", Plant::SymLink, 1, kLinkSet, kLinkGet},
    {"cfg is a FIFO", "cfg", Plant::Fifo, 1, kNotRegularSet, kNotRegularGet},
    {"cfg is a directory", "cfg", Plant::Directory, 1, kNotRegularSet, kNotRegularGet},
    {"cfg is another user's file", "cfg", Plant::OthersFile, 0, "", ""},
};

class HostileTest : public SharedTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTest, NothingOutsideChangesNothingHangsTheNextSetWorks)
{
    const HostileCase &c = GetParam();
    if (c.plant == Plant::OthersFile)
        SkipUnlessRoot();
    std::string name = std::string(c.where) == "temp"   ? "SAMPLE.cfg." + std::to_string(geteuid()) + ".new"
                       : std::string(c.where) == "lock" ? "SAMPLE.lock"
                                                        : "SAMPLE.cfg";
    std::string at = inst + "/" + name;
    // Temporary names: this version's and the one that older versions used.
    std::vector<std::string> targets = {at};
    if (std::string(c.where) == "temp")
        targets.push_back(inst + "/SAMPLE.cfg.new");
    for (const std::string &target : targets) {
        unlink(target.c_str());
        switch (c.plant) {
        case Plant::HardLink:
            ASSERT_EQ(link(outside.c_str(), target.c_str()), 0);
            break;
        case Plant::SymLink:
            ASSERT_EQ(symlink(outside.c_str(), target.c_str()), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
            break;
        case Plant::Directory:
            InstanceMake(target, {{"inside", "kept", false}});
            break;
        case Plant::OthersFile:
            FileWrite(target, name == "SAMPLE.cfg" ? "NCHAR_MAPPING = 1\n" : "junk");
            ASSERT_EQ(chown(target.c_str(), kOwner.uid, kOwner.gid), 0);
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
            break;
        }
    }
    struct stat outsideBefore = StatOf(outside);

    ProcessResult get = Run({"-v", "SAMPLE"});
    ProcessResult set = Run({"-u", "SAMPLE"});
    EXPECT_NE(get.status, 124) << "the get hung";
    EXPECT_NE(set.status, 124) << "the set hung";
    EXPECT_EQ(set.status, c.setStatus) << set.out;
    if (c.setMessage == kHardLinkedSet) {
        EXPECT_EQ(Unwrapped(set.out),
                  Unwrapped(Heading(kSet, "SAMPLE") +
                            Report(kSet, -1005,
                                   std::string(kHardLinkedSet) + "\nSQLSTATE 42000: Access rule violation.\n")));
    } else if (*c.setMessage) {
        EXPECT_EQ(Unwrapped(set.out), IoFailure(kSet, c.setMessage));
    } else {
        EXPECT_EQ(set.out, kSetOk);
    }
    if (*c.getMessage) {
        EXPECT_EQ(Unwrapped(get.out), IoFailure(kGet, c.getMessage));
    } else {
        // A hard link is the file itself: it is read, and a set, which
        // would replace only the name in the instance, is refused.
        bool linked = c.plant == Plant::HardLink && name == "SAMPLE.cfg";
        EXPECT_EQ(get.out, Heading(kGet, "SAMPLE") + Value(linked ? 9 : 1));
    }

    EXPECT_EQ(FileRead(outside), "NCHAR_MAPPING = 9\n") << "a file outside the instance changed";
    struct stat outsideAfter = StatOf(outside);
    EXPECT_EQ(outsideAfter.st_mode, outsideBefore.st_mode);
    EXPECT_EQ(outsideAfter.st_uid, outsideBefore.st_uid);
    if (c.plant == Plant::Directory) {
        EXPECT_EQ(FileRead(at + "/inside"), "kept");
    }
    if (c.plant == Plant::OthersFile && name == "SAMPLE.cfg") {
        EXPECT_EQ(StatOf(at).st_uid, kOwner.uid) << "root's set took the file from its owner";
    }

    // Once a refused entry is put right, the next set works.
    if (c.setStatus != 0) {
        TreeRemove(at);
        unlink(at.c_str());
        FileWrite(at, "NCHAR_MAPPING = 1\n");
    }
    EXPECT_EQ(Run({"-u", "SAMPLE"}).out, kSetOk);
    // A planted configuration held one line; the instance's own, two.
    EXPECT_EQ(Cfg(), name == "SAMPLE.cfg" ? "NCHAR_MAPPING = 0\n" : "# demo\nNCHAR_MAPPING = 0\n");
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileTest, ::testing::ValuesIn(kHostile), CaseName<HostileCase>);

// A process holds the configuration file locked (flock from util-linux).
TEST_F(SharedTest, ALockHeldElsewhereEndsTheSetWithinTheWait)
{
    std::string cfg = inst + "/SAMPLE.cfg";
    ProcessChild holder = ProcessStart("/usr/bin/flock", {"flock", "--no-fork", cfg, "sleep", "60"});
    // Wait until the holder has it.
    int probe = open(cfg.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    for (int i = 0; i < 500 && flock(probe, LOCK_EX | LOCK_NB) == 0; i++) {
        flock(probe, LOCK_UN);
        usleep(10000);
    }
    close(probe);

    ProcessResult set = Run({"-u", "SAMPLE"}, nullptr, {"DBCLIENT_LOCK_TIMEOUT=1"});
    ProcessResult get = Run({"-v", "SAMPLE"});
    ProcessKill(holder);
    ProcessWait(holder);
    EXPECT_EQ(set.out, Heading(kSet, "SAMPLE") +
                           Report(kSet, -1008,
                                  "The file \"inst/SAMPLE.cfg\" is in use by another program (it is locked or held\n"
                                  "open); after waiting 1 second, nothing was changed.\n"
                                  "SQLSTATE 55006: The object is in use by another process.\n"));
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 1\n");
    EXPECT_EQ(get.out, Heading(kGet, "SAMPLE") + Value(1)) << "readers take no lock";
    EXPECT_EQ(Extra({}), std::vector<std::string>{});
}

// People delete "stale" lock files. The holder here locks both the file that
// older versions locked and the configuration; with the lock file deleted,
// a set must still wait, not slip in beside the holder.
TEST_F(SharedTest, ALockCannotBeBrokenByDeletingFiles)
{
    std::string cfg = inst + "/SAMPLE.cfg", lockFile = inst + "/SAMPLE.lock";
    FileWrite(lockFile, "");
    ProcessChild holder = ProcessStart("/usr/bin/flock", {"flock", "--no-fork", cfg, "/usr/bin/flock", "--no-fork",
                                                          lockFile, "sleep", "60"});
    int probe = open(lockFile.c_str(), O_RDONLY);
    ASSERT_GE(probe, 0);
    for (int i = 0; i < 500 && flock(probe, LOCK_EX | LOCK_NB) == 0; i++) {
        flock(probe, LOCK_UN);
        usleep(10000);
    }
    close(probe);
    ASSERT_EQ(unlink(lockFile.c_str()), 0);

    ProcessResult set = Run({"-u", "SAMPLE"}, nullptr, {"DBCLIENT_LOCK_TIMEOUT=1"});
    ProcessKill(holder);
    ProcessWait(holder);
    EXPECT_EQ(set.status, 1) << set.out;
    EXPECT_EQ(Unwrapped(set.out), Unwrapped(Heading(kSet, "SAMPLE") +
                                            Report(kSet, -1008,
                                                   "The file \"inst/SAMPLE.cfg\" is in use by another program (it is "
                                                   "locked or held open); after waiting 1 second, nothing was "
                                                   "changed.\nSQLSTATE 55006: The object is in use by another "
                                                   "process.\n")));
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 1\n");
}

// Another user who locks the writer's temporary file whenever they can open
// it must not make a set fail: the file is locked while it is still private.
TEST_F(SharedTest, AReaderCannotLockTheTemporaryFile)
{
    SkipUnlessRoot();
    std::string temp = inst + "/SAMPLE.cfg." + std::to_string(geteuid()) + ".new";
    pid_t grabber = fork();
    ASSERT_GE(grabber, 0);
    if (grabber == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kStranger.gid, kStranger.gid, kStranger.gid) != 0 ||
            setresuid(kStranger.uid, kStranger.uid, kStranger.uid) != 0)
            _exit(1);
        for (int i = 0; i < 2000000; i++) {
            int fd = open(temp.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0)
                usleep(20000);
            if (fd >= 0)
                close(fd);
        }
        _exit(0);
    }
    int failed = 0;
    for (int i = 0; i < 40; i++) {
        ProcessResult set = Run({"-u", "SAMPLE"});
        failed += set.status != 0;
        EXPECT_EQ(set.out, kSetOk) << "set " << i;
        FileWrite(inst + "/SAMPLE.cfg", "# demo\nNCHAR_MAPPING = 1\n");
    }
    kill(grabber, SIGKILL);
    waitpid(grabber, nullptr, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(SharedTest, ALockReleasedWithinTheWaitIsWaitedFor)
{
    ProcessChild holder = ProcessStart("/usr/bin/flock", {"flock", "--no-fork", inst + "/SAMPLE.cfg", "sleep", "1"});
    usleep(200000);
    ProcessResult set = Run({"-u", "SAMPLE"});
    ProcessWait(holder);
    EXPECT_EQ(set.out, kSetOk);
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 0\n");
}

// A change that would make the file larger than a reader accepts is refused
// and the file stays byte for byte.
TEST_F(SharedTest, ASetThatWouldPassTheSizeLimitIsRefused)
{
    const std::string head = "NCHAR_MAPPING=1\n";
    const struct {
        const char *label;
        std::string text;
        bool accepted;
    } cases[] = {
        {"rewritten line grows", head + "#" + std::string(65536 - head.size() - 2, 'x') + "\n", false},
        {"appended line", "#" + std::string(65536 - 10, 'x') + "\n", false},
        {"same size at the limit", "NCHAR_MAPPING = 1\n#" + std::string(65536 - 20, 'x') + "\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        FileWrite(inst + "/SAMPLE.cfg", c.text);
        ProcessResult set = Run({"-u", "SAMPLE"});
        if (c.accepted) {
            EXPECT_EQ(set.out, kSetOk);
            EXPECT_EQ(Cfg().size(), c.text.size());
            continue;
        }
        EXPECT_EQ(set.out, Heading(kSet, "SAMPLE") +
                               Report(kSet, -1009,
                                      "Changing the configuration file \"inst/SAMPLE.cfg\" was refused: it would grow\n"
                                      "past 64 KiB. Nothing was changed.\n"
                                      "SQLSTATE 54000: A limit of the stored configuration would be exceeded.\n"));
        EXPECT_EQ(set.status, 1);
        EXPECT_TRUE(Cfg() == c.text) << "the file changed";
        EXPECT_EQ(Run({"-v", "SAMPLE"}).status, 0);
        EXPECT_EQ(Extra({}), std::vector<std::string>{});
    }
}

// Under a file size limit the write fails and is reported, not a signal.
TEST_F(SharedTest, AFileSizeLimitIsAReport)
{
    ProcessResult set = ToolRunWrapped({"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\""}, work + "/bin/ncmtool",
                                       {"-u", "SAMPLE"}, work, {"DBCLIENT_INSTANCE=inst"});
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(Unwrapped(set.out), IoFailure(kSet, "Writing the temporary file \"inst/SAMPLE.cfg." +
                                                      std::to_string(geteuid()) + ".new\" failed: File too large."));
    EXPECT_EQ(Cfg(), "# demo\nNCHAR_MAPPING = 1\n");
    EXPECT_EQ(Extra({}), std::vector<std::string>{});
}

// A long instance path in another script: each report stays valid UTF-8,
// keeps its verb and reason, and names the file by its whole path.
TEST_F(SharedTest, ReportsOnALongNonAsciiPathNameTheFile)
{
    std::string deep = work;
    for (int i = 0; i < 6; i++)
        deep += "/日本語のインスタンス" + std::to_string(i);
    InstanceMake(deep, {{"BROKEN.cfg", "NCHAR_MAPING = 1\n", false}});
    ASSERT_EQ(mkfifo((deep + "/PIPE.cfg").c_str(), 0644), 0);
    InstanceMake(deep + "/DIR.cfg", {});
    const struct {
        const char *option;
        const char *db;
        const char *before; // text ahead of the path
        const char *after;  // text after it
    } cases[] = {
        {"-v", "BROKEN", "The configuration file \"", "/BROKEN.cfg\" cannot be parsed: line 1: unknown parameter \"NCHAR_MAPING\" (the "
         "parameters are NCHAR_MAPPING and USER_VALUE)."},
        {"-u", "PIPE", "Changing the configuration file \"",
         "/PIPE.cfg\" failed: not a regular file. The stored configuration is unchanged."},
        {"-v", "PIPE", "Reading the configuration file \"", "/PIPE.cfg\" failed: not a regular file."},
        {"-u", "DIR", "Changing the configuration file \"",
         "/DIR.cfg\" failed: not a regular file. The stored configuration is unchanged."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.db);
        ProcessResult result = Run({c.option, c.db}, nullptr, {"DBCLIENT_INSTANCE=" + deep});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(ValidUtf8(result.out)) << result.out;
        EXPECT_NE(Bare(result.out).find(Bare(c.before + deep + c.after)), std::string::npos) << result.out;
    }
}

} // namespace
