#ifndef TESTS_TOOL_H
#define TESTS_TOOL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

// Which build of the tool runs: the real one ($NCMTOOL) or its copy beside
// the scripted double ($NCMTOOL_DOUBLE).
enum class ToolBuild { Real, Double };

// Runs the tool as "ncmtool" with args in directory cwd. POSIXLY_CORRECT is
// removed first; env then changes the environment as ProcessRun's does.
// With NCMTOOL_VALGRIND set, the run goes through that valgrind's memcheck,
// whose errors and leaks show as status 99 and text on standard error.
ProcessResult ToolRun(const std::vector<std::string> &args, const std::string &cwd,
                      const std::vector<std::string> &env, ToolBuild build = ToolBuild::Real,
                      StdoutTo to = StdoutTo::Capture);

// The same run through wrapper, a command that ends by running the rest of
// its arguments (timeout, setpriv, unshare ...), with the tool at tool: for
// runs as another user or in a namespace of their own.
ProcessResult ToolRunWrapped(const std::vector<std::string> &wrapper, const std::string &tool,
                             const std::vector<std::string> &args, const std::string &cwd,
                             const std::vector<std::string> &env);

// Standard output, standard error and status compared together, so that a
// failure shows all three.
::testing::AssertionResult ResultMatch(const ProcessResult &result, const std::string &out, const std::string &err,
                                       int status);

#define EXPECT_RESULT(result, out, err, status) EXPECT_TRUE(ResultMatch((result), (out), (err), (status)))

#endif
