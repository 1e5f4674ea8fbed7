// The tool's set with one file-system call made to fail by the preloaded
// interposer: a clear error, the old value kept, no temporary file left.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files.h"
#include "process.h"
#include "report.h"

namespace {

struct FaultCase {
    const char *fault; // NCMFAULT
    const char *args;  // -u or -v
    int status;
    const char *value; // NCHAR_MAPPING in the file afterwards
    const char *message;
};

const FaultCase kFaults[] = {
    {"open:28", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: No space left on device. The stored "
     "configuration is unchanged."},
    {"open:13", "-u", 1, "1",
     "Changing the configuration of database \"SAMPLE\" is not permitted: Permission denied."},
    {"write:28", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: No space left on device. The stored "
     "configuration is unchanged."},
    {"write:5", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: Input/output error. The stored configuration "
     "is unchanged."},
    {"shortwrite:28", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: No space left on device. The stored "
     "configuration is unchanged."},
    {"fchmod:1", "-u", 1, "1",
     "Changing the configuration of database \"SAMPLE\" is not permitted: Operation not permitted."},
    {"fsync:5", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: Input/output error. The stored configuration "
     "is unchanged."},
    {"close:122", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: Disk quota exceeded. The stored configuration "
     "is unchanged."},
    {"rename:5", "-u", 1, "1",
     "Writing the configuration file \"inst/SAMPLE.cfg\" failed: Input/output error. The stored configuration "
     "is unchanged."},
    {"rename:13", "-u", 1, "1",
     "Changing the configuration of database \"SAMPLE\" is not permitted: Permission denied."},
    {"flock:37", "-u", 1, "1",
     "Locking the configuration file \"inst/SAMPLE.cfg\" failed: No locks available. The stored configuration "
     "is unchanged."},
    {"read:5", "-u", 1, "1",
     "Reading the configuration file \"inst/SAMPLE.cfg\" failed: Input/output error. The stored configuration "
     "is unchanged."},
    {"read:5", "-v", 1, "1",
     "Reading the configuration file \"inst/SAMPLE.cfg\" failed: Input/output error. The stored configuration "
     "is unchanged."},
    // After the rename the change is in place; the report says it may not last.
    {"dirsync:5", "-u", 1, "0",
     "The configuration file \"inst/SAMPLE.cfg\" was replaced, but flushing its directory failed: Input/output "
     "error. The change may not survive a power loss."},
};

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
        ProcessResult result =
            ProcessRun(TestPath("NCMTOOL"), {"ncmtool", c.args, "SAMPLE"}, work,
                       {"DBCLIENT_INSTANCE=inst", "LD_PRELOAD=" + TestPath("NCMFAULT_LIBRARY"),
                        "ASAN_OPTIONS=verify_asan_link_order=0", std::string("NCMFAULT=") + c.fault});
        injected++;
        SCOPED_TRACE(std::string(c.fault) + " " + c.args);
        EXPECT_EQ(result.status, c.status);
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
    ProcessResult result = ProcessRun(TestPath("NCMTOOL"), {"ncmtool", "-u", "SAMPLE"}, work,
                                      {"DBCLIENT_INSTANCE=inst", "LD_PRELOAD=" + TestPath("NCMFAULT_LIBRARY"),
                                       "ASAN_OPTIONS=verify_asan_link_order=0", "NCMFAULT"});
    EXPECT_EQ(result.out, Heading(kSet, "SAMPLE") + Value(0));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(FileRead(work + "/inst/SAMPLE.cfg"), "NCHAR_MAPPING = 0\n");
    TreeRemove(work);
}

} // namespace
