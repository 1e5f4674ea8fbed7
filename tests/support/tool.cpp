/*
 * Starts the tool under test in a child process and compares what it gave. Both run functions
 * build an argument list and a list of environment changes, then hand them to ProcessRun. The
 * ProcessResult that comes back is what ResultMatch checks.
 */
#include "tool.h"

#include <cstdlib>

#include "files.h"

ProcessResult ToolRun(const std::vector<std::string> &args, const std::string &cwd,
                      const std::vector<std::string> &env, ToolBuild build, StdoutTo to)
{
    std::string tool = TestPath(build == ToolBuild::Double ? "NCMTOOL_DOUBLE" : "NCMTOOL");
    std::vector<std::string> argv = {"ncmtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    // This entry comes first, so that a caller's env can still set the variable again.
    std::vector<std::string> fullEnv = {"POSIXLY_CORRECT"};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    const char *valgrind = getenv("NCMTOOL_VALGRIND");
    if (!valgrind || !*valgrind)
        return ProcessRun(tool, argv, cwd, fullEnv, to);
    // Found through PATH, the tool still sees "ncmtool" as its name.
    const char *path = getenv("PATH");
    // valgrind is given the bare name "ncmtool", so the tool's own directory must lead PATH:
    // /b/ncmtool puts /b in front.
    fullEnv.push_back("PATH=" + tool.substr(0, tool.rfind('/')) + ":" + (path ? path : ""));
    argv.insert(argv.begin(), {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                               "--show-leak-kinds=definite,indirect,possible",
                               "--errors-for-leak-kinds=definite,indirect,possible"});
    return ProcessRun(valgrind, argv, cwd, fullEnv, to);
}

ProcessResult ToolRunWrapped(const std::vector<std::string> &wrapper, const std::string &tool,
                             const std::vector<std::string> &args, const std::string &cwd,
                             const std::vector<std::string> &env)
{
    // The wrapper must not be empty: its first word is also the program that is started.
    std::vector<std::string> argv = wrapper;
    argv.push_back(tool);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = {"POSIXLY_CORRECT"};
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return ProcessRun(wrapper.front(), argv, cwd, fullEnv);
}

::testing::AssertionResult ResultMatch(const ProcessResult &result, const std::string &out, const std::string &err,
                                       int status)
{
    if (result.out == out && result.err == err && result.status == status)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (result.status != status)
        failure << "status " << result.status << ", expected " << status << "\n";
    if (result.out != out)
        failure << "standard output:\n[" << result.out << "]\nexpected:\n[" << out << "]\n";
    if (result.err != err)
        failure << "standard error:\n[" << result.err << "]\nexpected:\n[" << err << "]\n";
    return failure;
}
