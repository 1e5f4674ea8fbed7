// alternate ROUNDS -- COMMAND [ARG...] [-- COMMAND [ARG...]]...
// Runs the commands in turn, one run of each per round in a shuffled order,
// so that whatever the machine does meanwhile falls on all of them alike.
// Prints one line per command: median wall time in milliseconds, median peak resident set size
// in KiB, median CPU time (user and system) in milliseconds, median minor
// page faults, and the command. A tenth of the rounds, first, only warm up.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Command {
    std::vector<char *> argv;
    std::vector<double> millis;
    std::vector<long> peaks;
    std::vector<double> cpu;
    std::vector<long> faults;
};

double Millis(const struct timeval &t)
{
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool RunOnce(Command &command, bool record)
{
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(command.argv[0], command.argv.data());
        _exit(127);
    }
    int status;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
        return false;
    double elapsed = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    if (record) {
        command.millis.push_back(elapsed);
        command.peaks.push_back(usage.ru_maxrss);
        command.cpu.push_back(Millis(usage.ru_utime) + Millis(usage.ru_stime));
        command.faults.push_back(usage.ru_minflt);
    }
    return true;
}

template <typename T> T Median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4 || strcmp(argv[2], "--") != 0) {
        fprintf(stderr, "usage: alternate ROUNDS -- COMMAND [ARG...] [-- COMMAND [ARG...]]...\n");
        return 2;
    }
    char *end;
    long rounds = strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || rounds <= 0) {
        fprintf(stderr, "alternate: ROUNDS must be a whole number above 0, not '%s'\n", argv[1]);
        return 2;
    }
    std::vector<Command> commands;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            if (!commands.empty())
                commands.back().argv.push_back(nullptr);
            commands.emplace_back();
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    commands.back().argv.push_back(nullptr);
    for (const Command &command : commands)
        if (!command.argv[0]) {
            fprintf(stderr, "alternate: a \"--\" with no command after it\n");
            return 2;
        }

    // Each round runs the commands in a new order, so that no command always
    // runs right after the same other one (say, one that flushes the disk).
    std::vector<size_t> order(commands.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::mt19937 shuffler(12);
    for (long round = -rounds / 10; round < rounds; round++) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (size_t i : order)
            if (!RunOnce(commands[i], round >= 0)) {
                fprintf(stderr, "alternate: %s did not run cleanly\n", commands[i].argv[0]);
                return 1;
            }
    }
    for (const Command &command : commands) {
        std::string line;
        for (char *const *arg = command.argv.data(); *arg; arg++)
            line += std::string(line.empty() ? "" : " ") + *arg;
        printf("%.3f %ld %.3f %ld %s\n", Median(command.millis), Median(command.peaks), Median(command.cpu),
               Median(command.faults), line.c_str());
    }
    return 0;
}
