// The tool's set with one file-system call made to fail by the preloaded
// interposer: a clear error, the old value kept, no temporary file left;
// or, for a failure that comes too late to matter, the set as usual.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"

namespace {

struct FaultCase {
    const char *fault; // NCMFAULT
    const char *args;  // -u or -v
    const char *value; // NCHAR_MAPPING in the file afterwards
    std::string message;
    std::string left = ""; // the one file besides SAMPLE.cfg that stays
};

const std::string kCfg = "inst/SAMPLE.cfg";
// The temporary file of this user, as the report names it.
const std::string kTemp = kCfg + "." + std::to_string(geteuid()) + ".new";

std::string Failed(const char *action, const std::string &path, const char *reason)
{
    return std::string(action) + " \"" + path + "\" failed: " + reason + ". The stored configuration is unchanged.";
}

std::string Refused(const char *action, const std::string &path, const char *reason)
{
    return std::string(action) + " \"" + path + "\" is not permitted: " + reason + ".";
}

const char kCreating[] = "Creating the temporary file";
const char kWriting[] = "Writing the temporary file";
const char kChanging[] = "Changing the configuration file";

const FaultCase kFaults[] = {
    {"open:28", "-u", "1", Failed(kCreating, kTemp, "No space left on device")},
    {"open:13", "-u", "1", Refused(kCreating, kTemp, "Permission denied")},
    {"write:28", "-u", "1", Failed(kWriting, kTemp, "No space left on device")},
    {"write:5", "-u", "1", Failed(kWriting, kTemp, "Input/output error")},
    {"write:27", "-u", "1", Failed(kWriting, kTemp, "File too large")},
    {"shortwrite:28", "-u", "1", Failed(kWriting, kTemp, "No space left on device")},
    {"fchmod:1", "-u", "1", Refused(kChanging, kCfg, "Operation not permitted")},
    {"flistxattr:5", "-u", "1", Refused(kChanging, kCfg, "its extended attributes cannot be kept")},
    {"fsync:5", "-u", "1", Failed("Flushing the temporary file", kTemp, "Input/output error")},
    // Closed only after it has replaced the old file, its data flushed before:
    // a failed close changes nothing about the set.
    {"close:122", "-u", "0", ""},
    {"rename:5", "-u", "1", Failed("Replacing the configuration file", kCfg, "Input/output error")},
    {"rename:13", "-u", "1", Refused("Replacing the configuration file", kCfg, "Permission denied")},
    // A file system made read-only meanwhile refuses like a permission; an
    // entry gone at the replace is a failed replace, not a missing database.
    {"rename:30", "-u", "1", Refused("Replacing the configuration file", kCfg, "Read-only file system")},
    {"rename:2", "-u", "1", Failed("Replacing the configuration file", kCfg, "No such file or directory")},
    // The temporary file cannot be removed after a failure: the report names it.
    {"rename:5,unlink:1", "-u", "1",
     Failed("Removing the temporary file", kTemp, "the set failed and this file could not be removed; it stays"),
     kTemp.substr(5)},
    {"flock:37", "-u", "1", Failed("Taking the lock on", kCfg, "No locks available")},
    // NFS: the lock is taken on the same file opened again for writing.
    {"flockro:9", "-u", "0", ""},
    {"read:5", "-u", "1", Failed("Reading the configuration file", kCfg, "Input/output error")},
    {"read:5", "-v", "1", Failed("Reading the configuration file", kCfg, "Input/output error")},
    // After the rename the change is in place; the report says it may not last.
    {"dirsync:5", "-u", "0",
     "The configuration file \"inst/SAMPLE.cfg\" was replaced, but flushing its directory failed: Input/output "
     "error. The change may not survive a power loss."},
};

// Only root gives the new file the old one's owner.
const FaultCase kRootFault = {"fchown:1", "-u", "1", Refused(kChanging, kCfg, "its owner cannot be kept")};

// The interposer preloaded, with fault planned (none when null) and the
// faults that fired written to log.
std::vector<std::string> FaultEnv(const char *fault, const std::string &log = "")
{
    return {"DBCLIENT_INSTANCE=inst", "LD_PRELOAD=" + TestPath("NCMFAULT_LIBRARY"),
            "ASAN_OPTIONS=verify_asan_link_order=0", fault ? std::string("NCMFAULT=") + fault : "NCMFAULT",
            log.empty() ? "NCMFAULT_LOG" : "NCMFAULT_LOG=" + log};
}

// Whether every call that fault plans fired.
bool AllFired(const std::string &fault, const std::string &log)
{
    std::string fired = "\n" + FileRead(log);
    for (size_t begin = 0; begin < fault.size();) {
        size_t colon = fault.find(':', begin), comma = fault.find(',', begin);
        if (fired.find("\n" + fault.substr(begin, colon - begin) + "\n") == std::string::npos)
            return false;
        begin = comma == std::string::npos ? fault.size() : comma + 1;
    }
    return true;
}

TEST(FaultTest, EveryInjectedFaultIsReportedAndLosesNothing)
{
    long injected = 0, lost = 0, left = 0;
    std::vector<FaultCase> faults(std::begin(kFaults), std::end(kFaults));
    if (geteuid() == 0)
        faults.push_back(kRootFault);
    for (const FaultCase &c : faults) {
        std::string work = TempDirMake();
        InstanceMake(work + "/inst", {{"SAMPLE.cfg", "# demo\nNCHAR_MAPPING = 1\n", false}});
        // Root gives a new file an owner only when the old one had another.
        if (geteuid() == 0 && &c == &faults.back()) {
            ASSERT_EQ(chown((work + "/inst/SAMPLE.cfg").c_str(), 1001, 1001), 0);
        }
        FileWrite(work + "/fired", "");
        ProcessResult result = ToolRun({c.args, "SAMPLE"}, work, FaultEnv(c.fault, work + "/fired"));
        SCOPED_TRACE(std::string(c.fault) + " " + c.args);
        bool fired = AllFired(c.fault, work + "/fired");
        EXPECT_TRUE(fired) << "the planned fault never fired: the row tests nothing";
        injected += fired;
        if (c.message.empty()) {
            EXPECT_RESULT(result, Heading(kSet, "SAMPLE") + Value(0), "", 0);
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "");
            EXPECT_NE(Unwrapped(result.out).find(c.message), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("    NCHAR_MAPPING  ="), std::string::npos) << "no value line after a failure";
        }

        std::string expected = std::string("# demo\nNCHAR_MAPPING = ") + c.value + "\n";
        std::string after = FileRead(work + "/inst/SAMPLE.cfg");
        EXPECT_EQ(after, expected);
        lost += after != expected;
        for (const std::string &name : DirList(work + "/inst")) {
            bool temporary = name != "SAMPLE.cfg" && name != c.left;
            EXPECT_FALSE(temporary) << name << " left behind";
            left += temporary;
        }
        TreeRemove(work);
    }
    printf("faults: injected=%ld values-lost=%ld temporary-files-left=%ld\n", injected, lost, left);
}

// Without a planned fault the interposer changes nothing.
TEST(FaultTest, InterposerAloneIsHarmless)
{
    std::string work = TempDirMake();
    InstanceMake(work + "/inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false}});
    EXPECT_RESULT(ToolRun({"-u", "SAMPLE"}, work, FaultEnv(nullptr)), Heading(kSet, "SAMPLE") + Value(0), "", 0);
    EXPECT_EQ(FileRead(work + "/inst/SAMPLE.cfg"), "NCHAR_MAPPING = 0\n");
    TreeRemove(work);
}

} // namespace
