// Who may replace a file another user owns, enumerated: every mode, a set
// of ACL shapes and every membership of the users concerned, judged by
// OwnershipCheck and by a model of the kernel's access check written here
// apart from it, which must agree case by case. A sample of the same cases
// then runs against the kernel itself: users of the test's own (a mount
// namespace with its own passwd and group files), a real file, each user's
// access probed before and after a real set by the writer through the tool.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ownership.h"
#include "store.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"
#endif

namespace {

// The people of every case. The file belongs to kOld and its group kGroup;
// kWriter sets it. kThird is in kGroup, kOther in kGroup2, kBoth in both,
// kNamed only in a named entry of some shapes, kOutsider in nothing.
constexpr uint32_t kOld = 71001, kWriter = 71002, kThird = 71003, kOther = 71004, kOutsider = 71005,
                   kNamed = 71006, kBoth = 71007;
constexpr uint32_t kGroup = 72000, kGroup2 = 72001;

struct Named {
    char tag; // 'u' or 'g'
    uint32_t id;
    unsigned perm;
};

struct Shape {
    const char *label;
    std::vector<Named> named;
    int mask; // -1: as setfacl computes it, the union of the group class
};

const std::vector<Shape> kShapes = {
    {"no ACL", {}, -1},
    {"u:old:rw", {{'u', kOld, 6}}, -1},
    {"u:old:r", {{'u', kOld, 4}}, -1},
    {"g:group2:rw", {{'g', kGroup2, 6}}, -1},
    {"g:group2:r", {{'g', kGroup2, 4}}, -1},
    {"u:old:rw under mask r", {{'u', kOld, 6}}, 4},
    {"u:writer:rw", {{'u', kWriter, 6}}, -1},
    {"u:writer:r", {{'u', kWriter, 4}}, -1},
    {"u:named:rw", {{'u', kNamed, 6}}, -1},
    {"u:old:rw,u:writer:rw,u:named:r", {{'u', kOld, 6}, {'u', kWriter, 6}, {'u', kNamed, 4}}, -1},
};

struct Memberships {
    bool writerInGroup, oldInGroup, oldInGroup2, writerInGroup2, oldKnown;
};

// One case: the file's mode (permission bits, the group's being the owning
// group's entry) and ACL shape, and who is in which group.
struct Case {
    unsigned mode;
    size_t shape;
    Memberships in;
};

std::string CaseText(const Case &c)
{
    char text[200];
    snprintf(text, sizeof text, "mode %03o, %s, writer %sin group, old owner %sin group, %sin group2, writer %sin "
             "group2%s", c.mode, kShapes[c.shape].label, c.in.writerInGroup ? "" : "not ",
             c.in.oldInGroup ? "" : "not ", c.in.oldInGroup2 ? "" : "not ", c.in.writerInGroup2 ? "" : "not ",
             c.in.oldKnown ? "" : ", old owner has no account");
    return text;
}

// --- The model: the kernel's check as POSIX.1e describes it. ---

struct ModelUser {
    uint32_t uid;
    std::vector<uint32_t> groups; // primary first
};

// Everyone the case knows: each with a group of its own, then its memberships.
std::vector<ModelUser> People(const Memberships &in)
{
    std::vector<ModelUser> people;
    auto add = [&people](uint32_t uid, bool g1, bool g2) {
        ModelUser user = {uid, {uid}};
        if (g1)
            user.groups.push_back(kGroup);
        if (g2)
            user.groups.push_back(kGroup2);
        people.push_back(user);
    };
    if (in.oldKnown)
        add(kOld, in.oldInGroup, in.oldInGroup2);
    add(kWriter, in.writerInGroup, in.writerInGroup2);
    add(kThird, true, false);
    add(kOther, false, true);
    add(kOutsider, false, false);
    add(kNamed, false, false);
    add(kBoth, true, true);
    return people;
}

enum Tag { kUserObj, kUser, kGroupObj, kNamedGroup, kMask, kOtherObj };

struct Entry {
    Tag tag;
    uint32_t id;
    unsigned perm;
};

// The full list in the kernel's order.
std::vector<Entry> Entries(const Case &c)
{
    const Shape &shape = kShapes[c.shape];
    std::vector<Entry> list = {{kUserObj, 0, (c.mode >> 6) & 7}};
    for (const Named &n : shape.named)
        if (n.tag == 'u')
            list.push_back({kUser, n.id, n.perm});
    list.push_back({kGroupObj, 0, (c.mode >> 3) & 7});
    unsigned groupClass = (c.mode >> 3) & 7;
    for (const Named &n : shape.named) {
        groupClass |= n.perm;
        if (n.tag == 'g')
            list.push_back({kNamedGroup, n.id, n.perm});
    }
    if (!shape.named.empty())
        list.push_back({kMask, 0, shape.mask < 0 ? groupClass : static_cast<unsigned>(shape.mask)});
    list.push_back({kOtherObj, 0, c.mode & 7});
    return list;
}

bool Member(const ModelUser &user, uint32_t gid)
{
    for (uint32_t g : user.groups)
        if (g == gid)
            return true;
    return false;
}

// May user have want (r 4, w 2, x 1) of the file owned by owner?
bool May(const std::vector<Entry> &acl, uint32_t owner, const ModelUser &user, unsigned want)
{
    unsigned mask = 7;
    for (const Entry &e : acl)
        if (e.tag == kMask)
            mask = e.perm;
    bool found = false;
    for (const Entry &e : acl) {
        switch (e.tag) {
        case kUserObj:
            if (user.uid == owner)
                return (e.perm & want) == want;
            break;
        case kUser:
            if (user.uid == e.id)
                return (e.perm & mask & want) == want;
            break;
        case kGroupObj:
        case kNamedGroup:
            if (Member(user, e.tag == kGroupObj ? kGroup : e.id)) {
                found = true;
                if ((e.perm & mask & want) == want)
                    return true;
            }
            break;
        case kMask:
            break;
        case kOtherObj:
            return !found && (e.perm & want) == want;
        }
    }
    return false;
}

// The seven requests that can be made, as a word of answers.
unsigned Answers(const std::vector<Entry> &acl, uint32_t owner, const ModelUser &user)
{
    unsigned answers = 0;
    for (unsigned want = 1; want < 8; want++)
        if (May(acl, owner, user, want))
            answers |= 1u << want;
    return answers;
}

// What a set by the writer must give: 0, or the refusal.
int Expected(const Case &c)
{
    std::vector<Entry> acl = Entries(c);
    if (!c.in.writerInGroup)
        return kStoreNotGroupWriter;
    int refusal = 0;
    for (const ModelUser &user : People(c.in)) {
        unsigned before = Answers(acl, kOld, user), after = Answers(acl, kWriter, user);
        if (user.uid == kOld && (before & ~after))
            return kStoreOwnerLockedOut;
        bool wrong = user.uid == kWriter ? (before & ~after) != 0 : before != after;
        if (wrong)
            refusal = kStoreNotGroupWriter;
    }
    return refusal;
}

// --- The code under test, given the same case as plain records. ---

struct Directory {
    std::map<uint32_t, std::vector<uint32_t>> groups;
    int calls;
};

int DirectoryLookup(void *context, uint32_t uid, OwnCreds &creds, bool &known)
{
    Directory &directory = *static_cast<Directory *>(context);
    directory.calls++;
    auto found = directory.groups.find(uid);
    known = found != directory.groups.end();
    if (known)
        creds = {uid, found->second[0], found->second.data(), found->second.size()};
    return 0;
}

int Judged(const Case &c)
{
    const Shape &shape = kShapes[c.shape];
    std::vector<OwnAclEntry> named;
    unsigned mask = 7;
    if (!shape.named.empty()) {
        mask = (c.mode >> 3) & 7;
        for (const Named &n : shape.named) {
            named.push_back({n.tag == 'g', n.id, n.perm});
            mask |= n.perm;
        }
        if (shape.mask >= 0)
            mask = static_cast<unsigned>(shape.mask);
    }
    OwnFile file = {kOld, kGroup, c.mode, (c.mode >> 3) & 7, mask, named.data(), named.size()};
    Directory directory = {{}, 0};
    for (const ModelUser &user : People(c.in))
        directory.groups[user.uid] = user.groups;
    const std::vector<uint32_t> &own = directory.groups[kWriter];
    OwnCreds writer = {kWriter, own[0], own.data(), own.size()};
    return OwnershipCheck(file, writer, {DirectoryLookup, &directory});
}

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (unsigned mode = 0; mode < 01000; mode++)
        for (size_t shape = 0; shape < kShapes.size(); shape++)
            for (unsigned bits = 0; bits < 32; bits++) {
                Memberships in = {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                                  (bits & 16) != 0};
                cases.push_back({mode, shape, in});
            }
    return cases;
}

const char *CodeName(int code)
{
    return code == 0 ? "allowed" : code == kStoreOwnerLockedOut ? "old owner locked out"
                                 : code == kStoreNotGroupWriter ? "not a group writer" : "other";
}

TEST(OwnershipRule, AgreesWithTheKernelModelInEveryCase)
{
    std::vector<Case> cases = AllCases();
    std::map<int, int> outcomes;
    int wrong = 0;
    for (const Case &c : cases) {
        int want = Expected(c), got = Judged(c);
        outcomes[want]++;
        if (got != want && ++wrong <= 20)
            ADD_FAILURE() << CaseText(c) << ": judged " << CodeName(got) << ", the model says " << CodeName(want);
    }
    EXPECT_EQ(wrong, 0) << "of " << cases.size() << " cases";
    // The enumeration reaches every outcome, so none of them goes unchecked.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[kStoreOwnerLockedOut], 0);
    EXPECT_GT(outcomes[kStoreNotGroupWriter], 0);
    printf("%zu cases: %d allowed, %d old owner locked out, %d not a group writer\n", cases.size(), outcomes[0],
           outcomes[kStoreOwnerLockedOut], outcomes[kStoreNotGroupWriter]);
}

// The examples: owner kOld, set by kWriter, a member of the group.
TEST(OwnershipRule, ASetThatWouldChangeSomeonesAccessIsRefused)
{
    const Memberships member = {true, true, false, false, true};
    const Memberships oldInGroup2 = {true, false, true, false, true};
    struct {
        const char *label;
        Case c;
        int want;
    } examples[] = {
        // The old owner would gain write through the group; the writer lose it.
        {"0460", {0460, 0, member}, kStoreNotGroupWriter},
        {"0060", {0060, 0, member}, kStoreNotGroupWriter},
        {"0066", {0066, 0, member}, kStoreNotGroupWriter},
        {"0460 u:old:rw", {0460, 1, member}, kStoreNotGroupWriter},
        // The old owner keeps r through group2's entry and would gain w.
        {"0460 g:group2:rw, old owner in group2", {0460, 3, oldInGroup2}, kStoreNotGroupWriter},
        // Nobody's access changes: the old owner keeps rw through the group.
        {"0660", {0660, 0, {true, true, false, false, true}}, 0},
        // The old owner would keep only read through the group.
        {"0640, old owner in group", {0640, 0, {true, true, false, false, true}}, kStoreOwnerLockedOut},
        // An old owner without an account: nobody to lock out, and the
        // writer keeps its rw.
        {"0660, old owner gone", {0660, 0, {true, false, false, false, false}}, 0},
    };
    for (const auto &e : examples) {
        EXPECT_EQ(Judged(e.c), e.want) << e.label;
        EXPECT_EQ(Expected(e.c), e.want) << e.label << " (the model)";
    }
}

TEST(OwnershipRule, RootAndTheOwnerNeedNoLookup)
{
    OwnFile file = {kOld, kGroup, 0400, 0, 7, nullptr, 0};
    Directory directory = {{}, 0};
    for (uint32_t uid : {0u, kOld}) {
        OwnCreds writer = {uid, uid, nullptr, 0};
        EXPECT_EQ(OwnershipCheck(file, writer, {DirectoryLookup, &directory}), 0) << uid;
    }
    EXPECT_EQ(directory.calls, 0);
}

// A writer whose process holds the group its account does not list (newgrp,
// or a group since left): its other sessions would lose the others' x.
TEST(OwnershipRule, TheWritersOtherSessionsKeepTheirRights)
{
    OwnFile file = {kOld, kGroup, 0661, 6, 7, nullptr, 0};
    uint32_t held[] = {kGroup};
    OwnCreds writer = {kWriter, kWriter, held, 1};
    for (bool listed : {false, true}) {
        Directory directory = {{{kOld, {kOld, kGroup}}, {kWriter, {kWriter}}}, 0};
        if (listed)
            directory.groups[kWriter].push_back(kGroup);
        EXPECT_EQ(OwnershipCheck(file, writer, {DirectoryLookup, &directory}), listed ? 0 : kStoreNotGroupWriter)
            << (listed ? "listed" : "not listed");
    }
}

int FailingLookup(void *, uint32_t, OwnCreds &, bool &)
{
    return EIO;
}

TEST(OwnershipRule, ALookupThatFailsRefuses)
{
    OwnFile file = {kOld, kGroup, 0660, 6, 7, nullptr, 0};
    uint32_t groups[] = {kGroup};
    OwnCreds writer = {kWriter, kWriter, groups, 1};
    EXPECT_EQ(OwnershipCheck(file, writer, {FailingLookup, nullptr}), EIO);
}

#ifndef _WIN32
// --- The same cases against the kernel. ---

namespace fs = std::filesystem;

struct Account {
    const char *name;
    uint32_t uid;
};

const Account kAccounts[] = {{"old", kOld},         {"writer", kWriter}, {"third", kThird}, {"other", kOther},
                             {"outsider", kOutsider}, {"named", kNamed},   {"both", kBoth}};

class OwnershipKernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running as other users needs root";
        if (system("unshare -m true 2>/dev/null") != 0 || system("setfacl --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs mount namespaces and setfacl";
        work = TempDirMake();
        chmod(work.c_str(), 0755);
        std::string tool = TestPath("NCMTOOL");
        fs::create_directories(work + "/bin");
        fs::copy_file(tool, work + "/bin/ncmtool");
        fs::copy_file(fs::path(tool).parent_path() / "libdbclient.so.1", work + "/bin/libdbclient.so.1");
        fs::create_directories(work + "/etc");
        chmod((work + "/etc").c_str(), 0755);
    }
    void TearDown() override
    {
        if (!work.empty())
            TreeRemove(work);
    }

    // The case's accounts, seen only inside the runs' own mount namespace.
    void AccountsWrite(const Memberships &in)
    {
        std::string passwd = FileRead("/etc/passwd"), group = FileRead("/etc/group");
        std::string members1, members2;
        for (const ModelUser &user : People(in)) {
            std::string name;
            for (const Account &a : kAccounts)
                if (a.uid == user.uid)
                    name = a.name;
            passwd += name + ":x:" + std::to_string(user.uid) + ":" + std::to_string(user.uid) +
                      "::/nonexistent:/bin/false\n";
            group += name + ":x:" + std::to_string(user.uid) + ":\n";
            for (size_t i = 1; i < user.groups.size(); i++) {
                std::string &members = user.groups[i] == kGroup ? members1 : members2;
                members += (members.empty() ? "" : ",") + name;
            }
        }
        group += "group1:x:" + std::to_string(kGroup) + ":" + members1 + "\n";
        group += "group2:x:" + std::to_string(kGroup2) + ":" + members2 + "\n";
        FileWrite(work + "/etc/passwd", passwd);
        FileWrite(work + "/etc/group", group);
        chmod((work + "/etc/passwd").c_str(), 0644);
        chmod((work + "/etc/group").c_str(), 0644);
    }

    // Each person's answers to r, w, x and rw, as the kernel gives them to
    // a process of theirs with the groups their account lists: the shell's
    // test asks faccessat2 with AT_EACCESS, and rw is a real open.
    std::map<uint32_t, std::string> Probe(const Memberships &in)
    {
        std::string script = "mount --bind \"$0/etc/passwd\" /etc/passwd && mount --bind \"$0/etc/group\" /etc/group "
                             "|| exit 1\n";
        for (const ModelUser &user : People(in)) {
            script += "printf '" + std::to_string(user.uid) + " '; setpriv --reuid=" + std::to_string(user.uid) +
                      " --regid=" + std::to_string(user.uid) +
                      " --init-groups sh -c 'a=; for w in r w x; do test -$w \"$0\" && a=$a$w || a=$a-; done; "
                      "(exec 3<>\"$0\") 2>/dev/null && a=${a}b || a=$a-; echo $a' \"$0/inst/SAMPLE.cfg\"\n";
        }
        ProcessResult run = ProcessRun("/usr/bin/unshare", {"unshare", "-m", "sh", "-c", script, work}, work, {});
        std::map<uint32_t, std::string> answers;
        EXPECT_EQ(run.status, 0) << run.err;
        size_t at = 0;
        while (at < run.out.size()) {
            size_t end = run.out.find('\n', at);
            std::string line = run.out.substr(at, end - at);
            at = end == std::string::npos ? run.out.size() : end + 1;
            size_t space = line.find(' ');
            if (space != std::string::npos)
                answers[static_cast<uint32_t>(std::stoul(line.substr(0, space)))] = line.substr(space + 1);
        }
        return answers;
    }

    std::string work;
};

// The model's answers in the probe's form.
std::string ModelAnswers(const Case &c, uint32_t owner, const ModelUser &user)
{
    std::vector<Entry> acl = Entries(c);
    std::string a;
    a += May(acl, owner, user, 4) ? 'r' : '-';
    a += May(acl, owner, user, 2) ? 'w' : '-';
    a += May(acl, owner, user, 1) ? 'x' : '-';
    a += May(acl, owner, user, 6) ? 'b' : '-';
    return a;
}

// A sample spread over every shape and membership, and the examples.
std::vector<Case> KernelCases()
{
    std::vector<Case> cases = {
        {0460, 0, {true, true, false, false, true}}, {0060, 0, {true, true, false, false, true}},
        {0066, 0, {true, true, false, false, true}}, {0460, 1, {true, true, false, false, true}},
        {0460, 3, {true, false, true, false, true}},  {0660, 0, {true, true, false, false, true}},
    };
    const unsigned modes[] = {0660, 0640, 0664, 0460, 0666, 0620, 0760, 0066, 0670, 0600, 0462};
    unsigned step = 0;
    for (size_t shape = 0; shape < kShapes.size(); shape++)
        for (unsigned bits = 0; bits < 16; bits += 3, step++) {
            Memberships in = {(bits & 1) != 0 || bits == 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                              true};
            cases.push_back({modes[step % (sizeof modes / sizeof *modes)], shape, in});
        }
    return cases;
}

// The tool's report of a set refused by the rule (the owner is "old"), or
// for want of write access (EACCES).
std::string Refusal(int code)
{
    if (code == EACCES)
        return Unwrapped(Heading(kSet, "SAMPLE") +
                         Report(kSet, -1005,
                                "Changing the configuration file \"inst/SAMPLE.cfg\" is not permitted: Permission "
                                "denied.\nSQLSTATE 42000: Access rule violation.\n"));
    std::string reason = code == kStoreOwnerLockedOut
                             ? "a set by another user makes that user the file's owner, and its present owner would "
                               "lose access to it"
                             : "a set by another user makes that user the file's owner, which is allowed only to a "
                               "member of its group and only where nobody's access to the file changes by it";
    return Unwrapped(Heading(kSet, "SAMPLE") +
                     Report(kSet, -1005,
                            "Changing the configuration file \"inst/SAMPLE.cfg\" is not permitted: " + reason +
                                ". The file belongs to old, who can set it, as can root.\nSQLSTATE 42000: Access "
                                "rule violation.\n"));
}

TEST_F(OwnershipKernelTest, TheModelTheRuleAndASetAgreeWithTheKernel)
{
    if (IsSkipped())
        return;
    std::string inst = work + "/inst", cfg = inst + "/SAMPLE.cfg";
    int allowed = 0, refused = 0, unwritable = 0;
    for (const Case &c : KernelCases()) {
        SCOPED_TRACE(CaseText(c));
        TreeRemove(inst);
        InstanceMake(inst, {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
        ASSERT_EQ(chmod(inst.c_str(), 0777), 0);
        ASSERT_EQ(chown(cfg.c_str(), kOld, kGroup), 0);
        ASSERT_EQ(chmod(cfg.c_str(), c.mode), 0);
        const Shape &shape = kShapes[c.shape];
        if (!shape.named.empty()) {
            std::string aclText;
            for (const Named &n : shape.named)
                aclText += std::string(aclText.empty() ? "" : ",") + n.tag + ":" + std::to_string(n.id) + ":" +
                        (n.perm & 4 ? "r" : "-") + (n.perm & 2 ? "w" : "-") + (n.perm & 1 ? "x" : "-");
            if (shape.mask >= 0)
                aclText += ",m::" + std::string(shape.mask & 4 ? "r" : "-") + (shape.mask & 2 ? "w" : "-") +
                        (shape.mask & 1 ? "x" : "-");
            ASSERT_EQ(system(("setfacl -m " + aclText + " " + cfg).c_str()), 0) << aclText;
        }
        AccountsWrite(c.in);
        std::map<uint32_t, std::string> before = Probe(c.in);
        for (const ModelUser &user : People(c.in))
            EXPECT_EQ(before[user.uid], ModelAnswers(c, kOld, user)) << "the model, for user " << user.uid;
        int want = Expected(c);
        EXPECT_EQ(Judged(c), want);
        // Who may not read and write the file is refused before the rule is asked.
        if (before[kWriter].compare(0, 2, "rw") != 0)
            want = EACCES;

        std::vector<std::string> wrapper = {
            "/usr/bin/unshare", "-m", "sh", "-c",
            "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group && exec \"$@\"",
            work + "/etc", "timeout", "-s", "KILL", "30", "setpriv", "--reuid=" + std::to_string(kWriter),
            "--regid=" + std::to_string(kWriter), "--init-groups"};
        ProcessResult set =
            ToolRunWrapped(wrapper, work + "/bin/ncmtool", {"-u", "SAMPLE"}, work, {"DBCLIENT_INSTANCE=inst"});
        struct stat st = {};
        stat(cfg.c_str(), &st);
        std::map<uint32_t, std::string> after = Probe(c.in);
        if (want == 0) {
            allowed++;
            EXPECT_EQ(set.out, Heading(kSet, "SAMPLE") + Value(0)) << set.err;
            EXPECT_EQ(st.st_uid, kWriter);
            for (const ModelUser &user : People(c.in)) {
                if (user.uid != kWriter) {
                    EXPECT_EQ(after[user.uid], before[user.uid]) << "user " << user.uid;
                    continue;
                }
                for (size_t i = 0; i < before[user.uid].size(); i++)
                    EXPECT_TRUE(before[user.uid][i] == '-' || after[user.uid][i] != '-')
                        << "the writer lost " << before[user.uid][i];
            }
        } else {
            (want == EACCES ? unwritable : refused)++;
            EXPECT_EQ(Unwrapped(set.out), Refusal(want)) << set.err;
            EXPECT_EQ(st.st_uid, kOld);
            EXPECT_EQ(FileRead(cfg), "NCHAR_MAPPING = 1\n");
            EXPECT_EQ(after, before);
        }
        if (HasFatalFailure())
            return;
    }
    printf("kernel sample: %d sets allowed, %d refused by the rule, %d for want of write access\n", allowed,
           refused, unwritable);
    EXPECT_GT(allowed, 0);
    EXPECT_GT(refused, 0);
}
#endif

} // namespace
