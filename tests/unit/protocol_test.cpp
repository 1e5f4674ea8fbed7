// The replace protocol over the in-memory store: each race a set can meet,
// made to happen at one chosen step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "process.h"
#include "store_fake.h"

namespace {

const char kOld[] = "# site\nNCHAR_MAPPING = 1\n";
const char kNew[] = "# site\nNCHAR_MAPPING = 0\n";

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gFake = FakeStore();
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
        EXPECT_EQ(FakeNames(), std::vector<std::string>{"SAMPLE.cfg"});
    }

    StoreDir dir = {-1, "inst"};
    ConfigNames names;
    ConfigFailure failure;
};

TEST_F(ProtocolTest, ASetReplacesTheFile)
{
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kNew);
    EXPECT_EQ(FakeNames(), std::vector<std::string>{"SAMPLE.cfg"});
}

// Another writer replaced the file between our open and our lock: the lock
// we hold is on a file nobody reads any more. The set must start again on
// the new file, or it would write over that writer's change.
TEST_F(ProtocolTest, AFileReplacedBeforeTheLockIsOpenedAndLockedAgain)
{
    gFake.after["StoreLockTry"] = [] { FakePut("SAMPLE.cfg", "# theirs\nNCHAR_MAPPING = 1\n"); };
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), "# theirs\nNCHAR_MAPPING = 0\n");
}

// An editor saved the file while the set was writing its own: replacing it
// now would silently throw the editor's change away.
TEST_F(ProtocolTest, AChangeLandingDuringTheSetIsNeverLost)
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
TEST_F(ProtocolTest, AChangeMadeInPlaceDuringTheSetIsNeverLost)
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
TEST_F(ProtocolTest, AFileRemovedDuringTheSetIsReportedAsSuch)
{
    gFake.after["StoreTempSync"] = [] { gFake.names.erase("SAMPLE.cfg"); };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreMoved);
    EXPECT_EQ(failure.op, kOpReplace);
    EXPECT_EQ(FakeNames(), std::vector<std::string>{});
}

// Someone put another file at the temporary name: it must not become the
// configuration, and it is not ours to remove.
TEST_F(ProtocolTest, ATemporaryFileReplacedBeforeTheRenameIsRefused)
{
    gFake.after["StoreTempSync"] = [] { FakePut("SAMPLE.cfg.new", "NCHAR_MAPPING = 7\n"); };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, kStoreMoved);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kOld);
    EXPECT_EQ(FakeText("SAMPLE.cfg.new"), "NCHAR_MAPPING = 7\n");
}

// The file was made read-only while the set waited for the lock: the
// check before the lock is stale by then.
TEST_F(ProtocolTest, AFileMadeReadOnlyWhileWaitingIsNotWritten)
{
    gFake.busy = 3;
    gFake.after["StoreLockTry"] = [] { gFake.files[gFake.names["SAMPLE.cfg"]].readOnly = true; };
    ASSERT_EQ(Set(), -1);
    EXPECT_EQ(failure.err, EACCES);
    EXPECT_EQ(failure.op, kOpChange);
    ExpectUnchanged();
}

TEST_F(ProtocolTest, ALockHeldForAWhileIsWaitedFor)
{
    gFake.busy = 20;
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), kNew);
    EXPECT_LT(gFake.nowMs, 2000u);
}

// One bound for the whole call: the wait ends at the deadline, however many
// times the file is opened again meanwhile.
TEST_F(ProtocolTest, ALockHeldPastTheWaitEndsTheSetAtItsDeadline)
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
TEST_F(ProtocolTest, TheNewFileIsCompleteAndFlushedBeforeItReplacesTheOld)
{
    ASSERT_EQ(Set(), 0);
    std::vector<std::string> order;
    for (const std::string &call : gFake.calls)
        if (call.rfind("StoreTemp", 0) == 0 || call == "StoreDirSync")
            order.push_back(call);
    EXPECT_EQ(order, (std::vector<std::string>{"StoreTempCreate", "StoreTempWrite", "StoreTempMetaCopy",
                                               "StoreTempSync", "StoreTempCommit", "StoreDirSync"}));
}

// A failure at any step after the temporary file exists removes it and
// says which step and which file; one at the directory flush comes after
// the replace, which stands.
TEST_F(ProtocolTest, AFailedStepLeavesNothingAndNamesItsFile)
{
    const struct {
        const char *call;
        int err;
        ConfigOp op;
        const char *name;
        const char *after;
    } kCases[] = {
        {"StoreMayReplace", EACCES, kOpChange, "SAMPLE.cfg", kOld},
        {"StoreLockTry", ENOLCK, kOpLock, "SAMPLE.cfg", kOld},
        {"StoreFileRead", EIO, kOpRead, "SAMPLE.cfg", kOld},
        {"StoreTempCreate", ENOSPC, kOpTempCreate, "SAMPLE.cfg.new", kOld},
        // Identity that the new file is given at its creation (Windows).
        {"StoreTempCreate", kStoreOwnerLost, kOpChange, "SAMPLE.cfg", kOld},
        {"StoreTempMetaCopy", kStoreAclLost, kOpChange, "SAMPLE.cfg", kOld},
        {"StoreTempWrite", ENOSPC, kOpTempWrite, "SAMPLE.cfg.new", kOld},
        {"StoreTempSync", EIO, kOpTempFlush, "SAMPLE.cfg.new", kOld},
        {"StoreTempCommit", EIO, kOpReplace, "SAMPLE.cfg", kOld},
        {"StoreDirSync", EIO, kOpDirFlush, "SAMPLE.cfg", kNew},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.call);
        SetUp();
        gFake.fail[c.call] = c.err;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, c.err);
        EXPECT_EQ(failure.op, c.op);
        EXPECT_STREQ(failure.name, c.name);
        ExpectUnchanged(c.after);
    }
}

// The old file was changed after the last check in a way the new one could
// not be given: the replace stands, is flushed like any other, and the
// failure says what changed; it outranks a failed flush of the directory.
TEST_F(ProtocolTest, AChangeTheNewFileCouldNotBeGivenIsReportedAfterTheReplace)
{
    for (int dirSync : {0, EIO}) {
        SCOPED_TRACE(dirSync);
        SetUp();
        gFake.calls.clear();
        gFake.changedMeanwhile = "mode 0660 to 0640";
        if (dirSync)
            gFake.fail["StoreDirSync"] = dirSync;
        ASSERT_EQ(Set(), -1);
        EXPECT_EQ(failure.err, kStoreChangedMeanwhile);
        EXPECT_EQ(failure.op, kOpReplace);
        EXPECT_STREQ(failure.name, "SAMPLE.cfg");
        EXPECT_STREQ(failure.detail, "mode 0660 to 0640");
        ExpectUnchanged(kNew);
        auto commit = std::find(gFake.calls.begin(), gFake.calls.end(), "StoreTempCommit");
        EXPECT_NE(std::find(commit, gFake.calls.end(), "StoreDirSync"), gFake.calls.end())
            << "the replace that stands was not flushed";
    }
}

// A file with other names is refused before the lock is even tried, and
// the failure says how many names it has; where the count cannot be had,
// the report still says there are several.
TEST_F(ProtocolTest, AHardLinkedFileIsRefusedWithItsNameCount)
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
TEST_F(ProtocolTest, ATemporaryFileThatCannotBeRemovedIsNamed)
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
TEST_F(ProtocolTest, FilesLargerThanTheUsualRoomAreReadAndChangedWhole)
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
TEST_F(ProtocolTest, AChangeThatOutgrowsTheUsualRoomIsMadeWhole)
{
    const std::string full = "#" + std::string(kConfigTextRoom - 2, 'x') + "\n";
    ASSERT_EQ(full.size(), kConfigTextRoom);
    FakePut("SAMPLE.cfg", full);
    ASSERT_EQ(Set(), 0);
    EXPECT_EQ(FakeText("SAMPLE.cfg"), full + "NCHAR_MAPPING = 0\n");
}

TEST_F(ProtocolTest, AReadSeesTheFileOrSaysWhyNot)
{
    uint16_t values[kCfgParamCount];
    ASSERT_EQ(ConfigRead(dir, names, values, failure), 0);
    EXPECT_EQ(values[CfgParamIndex(10133)], 1);
    gFake.names.clear();
    ASSERT_EQ(ConfigRead(dir, names, values, failure), -1);
    EXPECT_EQ(failure.err, ENOENT);
    EXPECT_STREQ(failure.name, "SAMPLE.cfg");
}

} // namespace
