// The replace protocol over the in-memory store: each race a set can meet,
// made to happen at one chosen step, in each platform's shape (a file open
// for reading blocks its replace on Windows, and the new file takes its
// metadata before its text there).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "process.h"
#include "store_fake.h"

namespace {

const char kOld[] = "# site\nNCHAR_MAPPING = 1\n";
const char kNew[] = "# site\nNCHAR_MAPPING = 0\n";

class ProtocolTest : public ::testing::TestWithParam<StoreCaps> {
protected:
    void SetUp() override
    {
        gFake = FakeStore();
        gFake.caps = GetParam();
        EnvSet("DBCLIENT_LOCK_TIMEOUT", nullptr);
        FakePut("SAMPLE.cfg", kOld);
        snprintf(names.cfg, sizeof names.cfg, "SAMPLE.cfg");
        snprintf(names.lock, sizeof names.lock, "SAMPLE.lock");
    }

    // Sets NCHAR_MAPPING to 0.
    int Set()
    {
        CfgChange change = {static_cast<size_t>(CfgParamIndex(10133)), 0};
        return ConfigChange(dir, names, &change, 1, failure);
    }

    // What a failed set must leave: the file as it was, nothing else.
    void ExpectUnchanged(const std::string &text = kOld)
    {
        EXPECT_EQ(FakeText("SAMPLE.cfg"), text);
        EXPECT_EQ(FakeNames(), Beside({"SAMPLE.cfg"}));
    }

    // left and, where the platform locks a file of its own, that file,
    // which stays as it does for every writer.
    std::vector<std::string> Beside(std::vector<std::string> left)
    {
        if (GetParam().openBlocksReplace && gFake.names.count("SAMPLE.lock"))
            left.push_back("SAMPLE.lock");
        return left;
    }

    StoreDir dir = {kStoreNoDir, "inst"};
    ConfigNames names;
    ConfigFailure failure;
};

TEST_P(ProtocolTest, ASetReplacesTheFile)
{
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kNew);
    EXPECT_EQ(FakeNames(), Beside({"SAMPLE.cfg"}));
}

// Another writer replaced the file between our open and our lock: the lock
// we hold is on a file nobody reads any more. The set must start again on
// the new file, or it would write over that writer's change.
TEST_P(ProtocolTest, AFileReplacedBeforeTheLockIsOpenedAndLockedAgain)
{
    gFake.after["StoreLockTry"] = [] { FakePut("SAMPLE.cfg", "# theirs\nNCHAR_MAPPING = 1\n"); };
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), "# theirs\nNCHAR_MAPPING = 0\n");
}

// The same replace landing while the lock's own open of the name is made
// (on NFS, the file opened again for writing): that open finds another
// file, and the set starts again on it rather than fail.
TEST_P(ProtocolTest, AFileReplacedWhileOpenedForTheLockIsOpenedAndLockedAgain)
{
    gFake.fail["StoreLockTry"] = kStoreMoved;
    gFake.after["StoreFileOpen"] = [] {
        FakePut("SAMPLE.cfg", "# theirs\nNCHAR_MAPPING = 1\n");
        // By the set's next open the other writer is done.
        gFake.after["StoreFileOpen"] = [] { gFake.fail.erase("StoreLockTry"); };
    };
    ASSERT_EQ(Set(), 0) << failure.err << " " << static_cast<char>(failure.op);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), "# theirs\nNCHAR_MAPPING = 0\n");
    EXPECT_EQ(FakeNames(), Beside({"SAMPLE.cfg"}));
}

// A name that holds another file at every open for the lock ends the set,
// said as such, rather than keep it opening again for ever.
TEST_P(ProtocolTest, ANameThatKeepsChangingUnderTheLockEndsTheSet)
{
    gFake.fail["StoreLockTry"] = kStoreMoved;
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreMoved);
    EXPECT_EQ(failure.op, kOpLock);
    EXPECT_EQ(std::count(gFake.calls.begin(), gFake.calls.end(), "StoreLockTry"), 9);
    ExpectUnchanged();
}

// An editor saved the file while the set was writing its own: replacing it
// now would silently throw the editor's change away.
TEST_P(ProtocolTest, AChangeLandingDuringTheSetIsNeverLost)
{
    const char edited[] = "# edited\nNCHAR_MAPPING = 1\n";
    gFake.after["StoreTempSync"] = [&] { FakePut("SAMPLE.cfg", edited); };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreMoved);
    EXPECT_EQ(failure.op, kOpReplace);
    EXPECT_STREQ(failure.name, "SAMPLE.cfg");
    ExpectUnchanged(edited);
}

// An editor that saves in place, over the same file: the file is still
// the one read, but no longer what was read.
TEST_P(ProtocolTest, AChangeMadeInPlaceDuringTheSetIsNeverLost)
{
    const char edited[] = "# site\nNCHAR_MAPPING = 1\nUSER_VALUE = 7\n";
    gFake.after["StoreTempSync"] = [&] { FakeEdit("SAMPLE.cfg", edited); };
    ASSERT_EQ(Set(), -1);
    // The report says what happened: changed in place, not replaced.
    EXPECT_EQ(failure.err, kConfigChangedInPlace);
    EXPECT_EQ(failure.op, kOpReplace);
    ExpectUnchanged(edited);
}

// A file removed during the set: reported as gone, nothing made in its place.
TEST_P(ProtocolTest, AFileRemovedDuringTheSetIsReportedAsSuch)
{
    gFake.after["StoreTempSync"] = [] { gFake.names.erase("SAMPLE.cfg"); };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreMoved);
    EXPECT_EQ(failure.op, kOpReplace);
    EXPECT_EQ(FakeNames(), Beside({}));
}

// Someone put another file at the temporary name: it must not become the
// configuration, and it is not ours to remove.
TEST_P(ProtocolTest, ATemporaryFileReplacedBeforeTheRenameIsRefused)
{
    gFake.after["StoreTempSync"] = [] { FakePut("SAMPLE.cfg.new", "NCHAR_MAPPING = 7\n"); };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreMoved);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kOld);
    EXPECT_EQ(FakeText("SAMPLE.cfg.new"), "NCHAR_MAPPING = 7\n");
}

// The file was made read-only while the set waited for the lock: the
// check before the lock is stale by then.
TEST_P(ProtocolTest, AFileMadeReadOnlyWhileWaitingIsNotWritten)
{
    gFake.busy = 3;
    gFake.after["StoreLockTry"] = [] { gFake.files[gFake.names["SAMPLE.cfg"]].readOnly = true; };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, EACCES);
    EXPECT_EQ(failure.op, kOpChange);
    ExpectUnchanged();
}

TEST_P(ProtocolTest, ALockHeldForAWhileIsWaitedFor)
{
    gFake.busy = 20;
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kNew);
    EXPECT_LT(gFake.nowMs, 2000u);
}

// One bound for the whole call: the wait ends at the deadline, however many
// times the file is opened again meanwhile.
TEST_P(ProtocolTest, ALockHeldPastTheWaitEndsTheSetAtItsDeadline)
{
    EnvSet("DBCLIENT_LOCK_TIMEOUT", "3");
    gFake.busy = 1 << 30;
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreBusy);
    EXPECT_EQ(failure.op, kOpLock);
    EXPECT_STREQ(failure.detail, "3 seconds");
    EXPECT_GE(gFake.nowMs, 3000u);
    EXPECT_LT(gFake.nowMs, 3000u + 50u);
    ExpectUnchanged();
}

// dbclient(5): whole seconds, 0 tries once, at most 3600, anything else the default.
TEST(LockWait, TakesWholeSecondsUpTo3600AndTheDefaultForAnythingElse)
{
    const struct {
        const char *value;
        unsigned seconds;
    } cases[] = {
        {nullptr, 10}, {"", 10},     {"0", 0},     {"3", 3},      {"3600", 3600}, {"3601", 10}, {"0100", 100},
        {"00100", 10}, {"10000", 10}, {"-1", 10}, {" 5", 10},    {"5s", 10},     {"4294967297", 10},
    };
    for (const auto &c : cases) {
        EnvSet("DBCLIENT_LOCK_TIMEOUT", c.value);
        EXPECT_EQ(ConfigLockWaitSeconds(), c.seconds) << (c.value ? c.value : "(unset)");
    }
    EnvSet("DBCLIENT_LOCK_TIMEOUT", nullptr);
}

// Everything that makes the new file what it is comes before its flush, and
// the flush before the replace; the directory is flushed after it.
TEST_P(ProtocolTest, TheNewFileIsCompleteAndFlushedBeforeItReplacesTheOld)
{
    ASSERT_EQ(Set(), 0);
    std::vector<std::string> order;
    for (const std::string &call : gFake.calls)
        if (call.rfind("StoreTemp", 0) == 0 || call == "StoreCommitSync")
            order.push_back(call);
    std::vector<std::string> expected = {"StoreTempCreate", "StoreTempWrite", "StoreTempMetaCopy",
                                         "StoreTempSync", "StoreTempCommit", "StoreCommitSync"};
    if (GetParam().metaBeforeText)
        std::swap(expected[1], expected[2]);
    EXPECT_EQ(order, expected);
}

// A failure at any step after the temporary file exists removes it and
// says which step and which file; one at the directory flush comes after
// the replace, which stands.
TEST_P(ProtocolTest, AFailedStepLeavesNothingAndNamesItsFile)
{
    const struct {
        const char *call;
        int err;
        ConfigOp op;
        const char *name;
        const char *after;
    } kCases[] = {
        {"StoreMayReplace", EACCES, kOpChange, "SAMPLE.cfg", kOld},
        {"StoreLockTry", ENOLCK, kOpLock, "(the lock's)", kOld},
        {"StoreFileRead", EIO, kOpRead, "SAMPLE.cfg", kOld},
        {"StoreTempCreate", ENOSPC, kOpTempCreate, "SAMPLE.cfg.new", kOld},
        {"StoreTempMetaCopy", kStoreOwnerLost, kOpChange, "SAMPLE.cfg", kOld},
        {"StoreTempMetaCopy", kStoreAclLost, kOpChange, "SAMPLE.cfg", kOld},
        {"StoreTempWrite", ENOSPC, kOpTempWrite, "SAMPLE.cfg.new", kOld},
        {"StoreTempSync", EIO, kOpTempFlush, "SAMPLE.cfg.new", kOld},
        {"StoreTempCommit", EIO, kOpReplace, "SAMPLE.cfg", kOld},
        {"StoreCommitSync", EIO, kOpDirFlush, "SAMPLE.cfg", kNew},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.call);
        SetUp();
        gFake.fail[c.call] = c.err;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, c.err);
        EXPECT_EQ(failure.op, c.op);
        const char *lockName = GetParam().openBlocksReplace ? "SAMPLE.lock" : "SAMPLE.cfg";
        EXPECT_STREQ(failure.name, strcmp(c.name, "(the lock's)") == 0 ? lockName : c.name);
        ExpectUnchanged(c.after);
    }
}

// The old file was changed after the last check in a way the new one could
// not be given: the replace stands, is flushed like any other, and the
// failure says what changed; it outranks a failed flush of the directory.
TEST_P(ProtocolTest, AChangeTheNewFileCouldNotBeGivenIsReportedAfterTheReplace)
{
    for (int dirSync : {0, EIO}) {
        SCOPED_TRACE(dirSync);
        SetUp();
        gFake.calls.clear();
        gFake.changedMeanwhile = "mode 0660 to 0640";
        if (dirSync)
            gFake.fail["StoreCommitSync"] = dirSync;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, kStoreChangedMeanwhile);
        EXPECT_EQ(failure.op, kOpReplace);
        EXPECT_STREQ(failure.name, "SAMPLE.cfg");
        EXPECT_STREQ(failure.detail, "mode 0660 to 0640");
        ExpectUnchanged(kNew);
        auto commit = std::find(gFake.calls.begin(), gFake.calls.end(), "StoreTempCommit");
        EXPECT_NE(std::find(commit, gFake.calls.end(), "StoreCommitSync"), gFake.calls.end())
            << "the replace that stands was not flushed";
    }
}

// A file with other names is refused before the lock is even tried, and
// the failure says how many names it has; where the count cannot be had,
// the report still says there are several.
TEST_P(ProtocolTest, AHardLinkedFileIsRefusedWithItsNameCount)
{
    const struct {
        unsigned long links;
        const char *detail;
    } kCases[] = {{3, "3"}, {0, "several"}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.detail);
        SetUp();
        gFake.links = c.links;
        gFake.fail["StoreMayReplace"] = kStoreHardLinked;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, kStoreHardLinked);
        EXPECT_EQ(failure.op, kOpChange);
        EXPECT_STREQ(failure.name, "SAMPLE.cfg");
        EXPECT_STREQ(failure.detail, c.detail);
        EXPECT_EQ(std::count(gFake.calls.begin(), gFake.calls.end(), "StoreLockTry"), 0);
        ExpectUnchanged();
    }
}

// Where the temporary file cannot be removed, the failure names it.
TEST_P(ProtocolTest, ATemporaryFileThatCannotBeRemovedIsNamed)
{
    gFake.fail["StoreTempWrite"] = ENOSPC;
    gFake.fail["StoreTempRollback"] = EPERM;
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreLeftover);
    EXPECT_EQ(failure.op, kOpTempRemove);
    EXPECT_STREQ(failure.name, "SAMPLE.cfg.new");
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kOld);
}

// Files beyond the room on the stack are read again into room for the
// largest: whole, and changed as any other.
TEST_P(ProtocolTest, FilesLargerThanTheUsualRoomAreReadAndChangedWhole)
{
    const std::string comment = "#" + std::string(kConfigTextRoom, 'x') + "\n";
    FakePut("SAMPLE.cfg", comment + "NCHAR_MAPPING = 0\n");
    uint16_t values[kCfgParamCount];
    ASSERT_EQ(ConfigRead(dir, names, values, failure), 0);
    EXPECT_EQ(values[CfgParamIndex(10133)], 0);

    FakePut("SAMPLE.cfg", comment + "NCHAR_MAPPING = 1\n");
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), comment + "NCHAR_MAPPING = 0\n");
}

// A file that fills the room exactly, whose change does not fit it.
TEST_P(ProtocolTest, AChangeThatOutgrowsTheUsualRoomIsMadeWhole)
{
    const std::string full = "#" + std::string(kConfigTextRoom - 2, 'x') + "\n";
    ASSERT_EQ(full.size(), kConfigTextRoom);
    FakePut("SAMPLE.cfg", full);
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), full + "NCHAR_MAPPING = 0\n");
}

TEST_P(ProtocolTest, AReadSeesTheFileOrSaysWhyNot)
{
    uint16_t values[kCfgParamCount];
    ASSERT_EQ(ConfigRead(dir, names, values, failure), 0);
    EXPECT_EQ(values[CfgParamIndex(10133)], 1);
    gFake.names.clear();
    ASSERT_EQ(ConfigRead(dir, names, values, failure), -1);
    EXPECT_EQ(failure.err, ENOENT);
    EXPECT_STREQ(failure.name, "SAMPLE.cfg");
}

// Another program holding the file (Windows) at open, read or replace is
// waited for like the lock, within the same one wait of the call: held
// briefly, the set goes through; held past the wait, it ends at the
// deadline with nothing left behind, whichever step was held.
TEST_P(ProtocolTest, AFileHeldByAnotherProgramIsWaitedForWithinTheCallsOneWait)
{
    const struct {
        const char *call;
        ConfigOp op;
    } kSteps[] = {{"StoreFileOpen", kOpChange}, {"StoreFileRead", kOpRead}, {"StoreTempCommit", kOpReplace}};
    for (const auto &step : kSteps) {
        SCOPED_TRACE(step.call);
        SetUp();
        gFake.held[step.call] = 12;
        ASSERT_EQ(Set(), 0);
        ExpectUnchanged(kNew);

        SetUp();
        EnvSet("DBCLIENT_LOCK_TIMEOUT", "3");
        gFake.held[step.call] = 1 << 30;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, kStoreBusy);
        EXPECT_EQ(failure.op, step.op);
        EXPECT_STREQ(failure.name, "SAMPLE.cfg");
        EXPECT_STREQ(failure.detail, "3 seconds");
        EXPECT_GE(gFake.nowMs, 3000u);
        EXPECT_LE(gFake.nowMs, 3000u);
        ExpectUnchanged();
    }
}

// A replace refused in a way that may yet be a closing handle's is tried
// again for a moment; a wait that ends meanwhile reports the refusal, not a
// file in use, and one that then meets a hold reports the hold.
TEST_P(ProtocolTest, AWaitEndingOnARefusedReplaceReportsTheRefusal)
{
    const struct {
        const char *seconds;
        int denied;
        int held;
        int err;
    } kCases[] = {{"0", 1 << 30, 0, EACCES}, {"1", 1 << 30, 0, EACCES}, {"1", 3, 1 << 30, kStoreBusy}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.seconds) + " " + std::to_string(c.held));
        SetUp();
        EnvSet("DBCLIENT_LOCK_TIMEOUT", c.seconds);
        gFake.denied = c.denied;
        gFake.held["StoreTempCommit"] = c.held;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, c.err);
        EXPECT_EQ(failure.op, kOpReplace);
        EXPECT_STREQ(failure.name, "SAMPLE.cfg");
        ExpectUnchanged();
    }
}

// The wait is the call's, not each step's: a lock held for two of three
// seconds leaves one for a holder of the file at the replace.
TEST_P(ProtocolTest, TheStepsOfOneCallShareOneWait)
{
    EnvSet("DBCLIENT_LOCK_TIMEOUT", "3");
    gFake.busy = 1 << 30;
    // Re-armed by each try until the lock is free.
    std::function<void()> watch = [&] {
        if (gFake.nowMs >= 2000)
            gFake.busy = 0;
        else
            gFake.after["StoreLockTry"] = watch;
    };
    gFake.after["StoreLockTry"] = watch;
    gFake.held["StoreTempCommit"] = 1 << 30;
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreBusy);
    EXPECT_EQ(failure.op, kOpReplace);
    EXPECT_GE(gFake.nowMs, 3000u);
    EXPECT_LE(gFake.nowMs, 3000u);
    ExpectUnchanged();
}

// Where an open file blocks its replace, the writers lock a file of their
// own and readers hold it shared; elsewhere the lock is on the
// configuration file itself and readers take none. A writer that kept the
// file open to its replace would wait for itself (the fake refuses it).
TEST_P(ProtocolTest, TheLockIsWhereThePlatformNeedsIt)
{
    ASSERT_EQ(Set(), 0);
    uint16_t values[kCfgParamCount];
    ASSERT_EQ(ConfigRead(dir, names, values, failure), 0);
    EXPECT_EQ(values[CfgParamIndex(10133)], 0);
    std::vector<std::string> expected = {"SAMPLE.cfg exclusive"};
    if (GetParam().openBlocksReplace)
        expected = {"SAMPLE.lock exclusive", "SAMPLE.lock shared"};
    EXPECT_EQ(gFake.locks, expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProtocolTest,
                         ::testing::Values(StoreCaps{false, false}, StoreCaps{true, true}),
                         [](const ::testing::TestParamInfo<StoreCaps> &shape) {
                             return std::string(shape.param.openBlocksReplace ? "Windows" : "Posix");
                         });

} // namespace
