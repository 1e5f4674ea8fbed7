/*
 * Starts child programs with fork and execv and reports how they ended. ProcessRun redirects the
 * child's three standard streams, collects both outputs until they end, and only then waits for
 * the exit status. ProcessStart returns at once, and its child is later passed to ProcessWait,
 * after ProcessKill if it has to be stopped.
 */
#include "process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Called only in a forked child. _exit skips the exit handlers and the flushing of stdio buffers
// that the child copied from the test program, which would otherwise run or print twice.
[[noreturn]] static void ChildFail(const char *what)
{
    // Stands out in a test's expected output; 127 as a shell would.
    fprintf(stderr, "test harness: %s: %s\n", what, strerror(errno));
    _exit(127);
}

ProcessResult ProcessRun(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
                         const std::vector<std::string> &env, StdoutTo to)
{
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        throw std::runtime_error("pipe failed");
    if (to == StdoutTo::ClosedPipe) {
        // Gone before the child starts, so its first write fails for sure.
        close(outPipe[0]);
        // Stands in for the closed read end: the loop below finds end of file at once, and
        // result.out stays empty.
        outPipe[0] = open("/dev/null", O_RDONLY);
    } else if (to == StdoutTo::FullDevice) {
        close(outPipe[1]);
        // The pipe has lost its write end here, so reading it also gives end of file at once.
        outPipe[1] = open("/dev/full", O_WRONLY);
    }
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0)
            ChildFail("redirect");
        // This comes before execv, so a relative program path is looked up from cwd. An empty cwd
        // keeps ours.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            ChildFail("chdir");
        for (const std::string &change : env) {
            // Only the first = separates: A=b=c sets A to b=c, and A= sets it to an empty value.
            size_t eq = change.find('=');
            if (eq == std::string::npos)
                unsetenv(change.c_str());
            else
                setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
        }
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        ChildFail("exec");
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other, full one.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; i++) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
            // pipe counts as finished only when read returns no bytes.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors.
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string TempDirMake()
{
    const char *base = getenv("TMPDIR");
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ncmtool-test-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void EnvSet(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ProcessChild ProcessStart(const std::string &program, const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        execv(program.c_str(), args.data());
        ChildFail("exec");
    }
    return {pid};
}

// The killed child still has to be collected with ProcessWait, which then returns 137.
void ProcessKill(ProcessChild child)
{
    kill(static_cast<pid_t>(child.handle), SIGKILL);
}

int ProcessWait(ProcessChild child)
{
    int status;
    while (waitpid(static_cast<pid_t>(child.handle), &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ProcessSelf()
{
    char path[4096];
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw std::runtime_error("cannot find the running program");
    return std::string(path, static_cast<size_t>(n));
}
