// The tool's set with one file-system call made to fail by the preloaded
// interposer: a clear error, the old value kept, no temporary file left.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
};

std::string Failed(const char *action, const char *reason)
{
    return std::string(action) + " the configuration file \"inst/SAMPLE.cfg\" failed: " + reason +
           ". The stored configuration is unchanged.";
}

std::string Refused(const char *reason)
{
    return std::string("Changing the configuration of database \"SAMPLE\" is not permitted: ") + reason + ".";
}

const FaultCase kFaults[] = {
    {"open:28", "-u", "1", Failed("Writing", "No space left on device")},
    {"open:13", "-u", "1", Refused("Permission denied")},
    {"write:28", "-u", "1", Failed("Writing", "No space left on device")},
    {"write:5", "-u", "1", Failed("Writing", "Input/output error")},
    {"shortwrite:28", "-u", "1", Failed("Writing", "No space left on device")},
    {"fchmod:1", "-u", "1", Refused("Operation not permitted")},
    {"fsync:5", "-u", "1", Failed("Writing", "Input/output error")},
    {"close:122", "-u", "1", Failed("Writing", "Disk quota exceeded")},
    {"rename:5", "-u", "1", Failed("Writing", "Input/output error")},
    {"rename:13", "-u", "1", Refused("Permission denied")},
    {"flock:37", "-u", "1", Failed("Locking", "No locks available")},
    {"read:5", "-u", "1", Failed("Reading", "Input/output error")},
    {"read:5", "-v", "1", Failed("Reading", "Input/output error")},
    // After the rename the change is in place; the report says it may not last.
    {"dirsync:5", "-u", "0",
     "The configuration file \"inst/SAMPLE.cfg\" was replaced, but flushing its directory failed: Input/output "
     "error. The change may not survive a power loss."},
};

// The interposer preloaded, with fault planned (none when null).
std::vector<std::string> FaultEnv(const char *fault)
{
    return {"DBCLIENT_INSTANCE=inst", "LD_PRELOAD=" + TestPath("NCMFAULT_LIBRARY"),
            "ASAN_OPTIONS=verify_asan_link_order=0", fault ? std::string("NCMFAULT=") + fault : "NCMFAULT"};
}

// The report's message lines joined back into one.
std::string Unwrapped(const std::string &text)
{
    std::string joined = text;
    for (char &c : joined)
        if (c == '\n')
            c = ' ';
    return joined;
}

TEST(FaultTest, EveryInjectedFaultIsReportedAndLosesNothing)
{
    long injected = 0, lost = 0, left = 0;
    for (const FaultCase &c : kFaults) {
        std::string work = TempDirMake();
        InstanceMake(work + "/inst", {{"SAMPLE.cfg", "# demo\nNCHAR_MAPPING = 1\n", false}});
        ProcessResult result = ToolRun({c.args, "SAMPLE"}, work, FaultEnv(c.fault));
        injected++;
        SCOPED_TRACE(std::string(c.fault) + " " + c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "");
        EXPECT_NE(Unwrapped(result.out).find(c.message), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("    NCHAR_MAPPING  ="), std::string::npos) << "no value line after a failure";

        std::string expected = std::string("# demo\nNCHAR_MAPPING = ") + c.value + "\n";
        std::string after = FileRead(work + "/inst/SAMPLE.cfg");
        EXPECT_EQ(after, expected);
        lost += after != expected;
        for (const std::string &name : DirList(work + "/inst")) {
            EXPECT_NE(name, "SAMPLE.cfg.new");
            left += name == "SAMPLE.cfg.new";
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
