// maxrss RUNS COMMAND [ARG...]: runs the command RUNS times, its output
// discarded, and prints the median of its peak resident set size in KiB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: maxrss RUNS COMMAND [ARG...]\n");
        return 2;
    }
    long runs = atol(argv[1]);
    std::vector<long> peaks;
    for (long i = 0; i < runs; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        int status;
        struct rusage usage;
        if (pid < 0 || wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "maxrss: %s did not run cleanly\n", argv[2]);
            return 1;
        }
        peaks.push_back(usage.ru_maxrss);
    }
    std::sort(peaks.begin(), peaks.end());
    printf("%ld\n", peaks[peaks.size() / 2]);
    return 0;
}
