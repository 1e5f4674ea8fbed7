#ifndef TESTS_PROCESS_H
#define TESTS_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    int status; // exit status, or 128 + signal number
};

// Where the child's standard output goes: captured, a device that is always
// full (POSIX only), or a pipe whose reader is gone.
enum class StdoutTo { Capture, FullDevice, ClosedPipe };

// Runs program with argv (argv[0] included) in directory cwd, with the
// environment changed by env: "NAME=value" sets, "NAME" removes.
ProcessResult ProcessRun(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
                         const std::vector<std::string> &env, StdoutTo to = StdoutTo::Capture);

// A child started without waiting for it; its output goes where ours goes.
struct ProcessChild {
    intptr_t handle;
};
ProcessChild ProcessStart(const std::string &program, const std::vector<std::string> &argv);
// Ends the child at once, giving it no chance to clean up.
void ProcessKill(ProcessChild child);
// The child's exit status, or 128 + signal number.
int ProcessWait(ProcessChild child);

// The running program's own path.
std::string ProcessSelf();

// A fresh directory under the system's temporary directory.
std::string TempDirMake();

// Sets (value non-null) or removes a variable of this process's environment.
void EnvSet(const char *name, const char *value);


#endif
