// The tool run with many random command lines: it always ends with one of
// its own exit statuses, and standard error never holds more than the
// option parser's messages (no sanitizer report, no crash).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "tool.h"

namespace {

// Throws seeded random argument lists at the tool and judges each run by its exit status and
// standard error alone. RandomArg builds an argument from fixed pieces, long names or the output
// of RandomBytes, and the test runs the resulting list in one shared instance directory.
// OnlyParserMessages then decides whether standard error is acceptable. A bad run is reported and
// counted, and the loop goes on.
std::string RandomBytes(std::mt19937 &random, size_t length)
{
    std::string bytes;
    // Starts at 1 because an argument ends at its first NUL.
    std::uniform_int_distribution<int> byte(1, 255);
    for (size_t i = 0; i < length; i++)
        bytes += static_cast<char>(byte(random));
    return bytes;
}

std::string RandomArg(std::mt19937 &random)
{
    static const char *const kPieces[] = {"-v", "-u", "-x", "-vu", "-uv", "-vx", "--", "-", "--v", "--help",
                                          "SAMPLE", "sample", "NOPE", "", "..", "CON", "LIVE", "-W", "-:"};
    // Kinds 3 to 9 share the default branch, so about seven arguments in ten are fixed pieces,
    // which reach past option parsing more often than noise does.
    std::uniform_int_distribution<size_t> kind(0, 9);
    switch (kind(random)) {
    case 0:
        return RandomBytes(random, std::uniform_int_distribution<size_t>(0, 40)(random));
    case 1:
        return std::string(std::uniform_int_distribution<size_t>(1, 20000)(random), 'N');
    case 2:
        return "-" + RandomBytes(random, std::uniform_int_distribution<size_t>(1, 4)(random));
    default:
        return kPieces[std::uniform_int_distribution<size_t>(0, sizeof kPieces / sizeof kPieces[0] - 1)(random)];
    }
}

// Each of the option parser's messages names the program and one byte,
// which may itself be a line feed.
bool OnlyParserMessages(const std::string &err)
{
    const std::string prefix = "ncmtool: invalid option -- '";
    size_t begin = 0;
    while (begin < err.size()) {
        // Steps over the named byte without looking at it, so a quote or line feed there does no
        // harm. The prefix has 28 bytes: from begin 0 the byte is at 28, quote is 29 and the next
        // message starts at 31.
        size_t quote = begin + prefix.size() + 1;
        // The length test comes first, so a message cut short fails before the later compare could
        // start beyond the end.
        if (quote + 2 > err.size() || err.compare(begin, prefix.size(), prefix) != 0 ||
            err.compare(quote, 2, "'\n") != 0)
            return false;
        begin = quote + 2;
    }
    return true;
}

TEST(CommandLineFuzzTest, EveryRunEndsWithAKnownStatus)
{
    const char *runsText = getenv("NCMTOOL_CMDLINE_RUNS");
    long runs = runsText ? atol(runsText) : 300;
    // Long runs stop at a time limit too.
    const char *secondsText = getenv("NCMTOOL_CMDLINE_SECONDS");
    std::chrono::duration<double> limit(secondsText ? atof(secondsText) : 0);
    auto start = std::chrono::steady_clock::now();
    // The fixed seed repeats the same sequence of command lines, so a reported run number can be
    // reached again with the same standard library.
    std::mt19937 random(20261215);
    std::string work = TempDirMake();
    InstanceMake(work + "/inst", {{"SAMPLE.cfg", "NCHAR_MAPPING = 1\n", false},
                                  {"LIVE.cfg", "NCHAR_MAPPING = 1\n", false},
                                  {"LIVE.active", "", false}});
    long crashes = 0, run = 0;
    for (; run < runs; run++) {
        // A limit of 0 means none. The clock is read between runs, so the last run may end after
        // the limit.
        if (limit.count() > 0 && std::chrono::steady_clock::now() - start >= limit)
            break;
        std::vector<std::string> args;
        for (size_t n = std::uniform_int_distribution<size_t>(0, 5)(random); n > 0; n--)
            args.push_back(RandomArg(random));
        bool posix = random() % 2;
        ProcessResult result =
            ToolRun(args, work, {"DBCLIENT_INSTANCE=inst", posix ? "POSIXLY_CORRECT=1" : "POSIXLY_CORRECT"});
        bool known = result.status == 0 || result.status == 1 || result.status == 8 || result.status == 9;
        bool clean = OnlyParserMessages(result.err);
        if (!known || !clean) {
            crashes++;
            std::string line;
            // Arguments can be 20000 bytes long, hence the cut to 40; the brackets make empty ones
            // visible.
            for (const std::string &arg : args)
                line += "[" + arg.substr(0, 40) + "] ";
            ADD_FAILURE() << "run " << run << ": status " << result.status << ", command line " << line
                          << "\nstandard error:\n"
                          << result.err;
        }
    }
    // run counts the runs completed, fewer than runs when time ran out.
    printf("command lines: runs=%ld crashes=%ld\n", run, crashes);
    TreeRemove(work);
}

} // namespace
