// Loaded with LD_PRELOAD: fails one kind of file-system call that the
// client library makes while changing a configuration, chosen by
// NCMFAULT="CALL:ERRNO[,CALL:ERRNO...]". CALL is one of
//   open write shortwrite fsync fchmod fchown close rename unlink   on the temporary file (*.new)
//   dirsync                                                  fsync of a directory
//   flock read flistxattr                                    NAME.cfg
//   flockro           an exclusive flock on NAME.cfg open read-only (as NFS)
// shortwrite writes half of the first buffer, then fails. Every fault that
// fires is appended, as "CALL\n", to the file NCMFAULT_LOG names, so that a
// test can tell a fault that never fired from one that changed nothing.
//
// NCMFAULT_PAUSE="POINT:DIR" holds the set once at POINT, so that a test
// can change the instance at that moment: it makes DIR/paused, then waits
// until DIR/go exists (at most 60 s). POINT is one of
//   flock    after the exclusive lock on NAME.cfg is taken
//   flockro  when the planned flockro fault is about to fail that flock
//   fsync    after the temporary file is flushed
//   rename   just before the temporary file is renamed over NAME.cfg
//   renamed  just after that rename
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

// fcntl.h's struct flock shares the name of the function we replace.
#pragma GCC diagnostic ignored "-Wshadow"
#include <unistd.h>

namespace {

template <typename F> F Real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Record(const char *call)
{
    const char *log = getenv("NCMFAULT_LOG");
    if (!log)
        return;
    int fd = Real<int (*)(const char *, int, ...)>("open")(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[64];
    int length = snprintf(line, sizeof line, "%s\n", call);
    if (Real<ssize_t (*)(int, const void *, size_t)>("write")(fd, line, static_cast<size_t>(length)) < 0)
        perror("NCMFAULT_LOG");
    Real<int (*)(int)>("close")(fd);
}

// The errno planned for call, recorded as fired; 0 when none is planned.
int Planned(const char *call)
{
    const char *plan = getenv("NCMFAULT");
    size_t length = strlen(call);
    for (const char *p = plan; p && *p; p = strchr(p, ',') ? strchr(p, ',') + 1 : nullptr)
        if (strncmp(p, call, length) == 0 && p[length] == ':') {
            Record(call);
            return atoi(p + length + 1);
        }
    return 0;
}

// Holds the process at point, once, as NCMFAULT_PAUSE asks.
void Pause(const char *point)
{
    static bool paused;
    const char *plan = getenv("NCMFAULT_PAUSE");
    size_t length = strlen(point);
    if (paused || !plan || strncmp(plan, point, length) != 0 || plan[length] != ':')
        return;
    paused = true;
    char marker[4096];
    snprintf(marker, sizeof marker, "%s/paused", plan + length + 1);
    int fd = Real<int (*)(const char *, int, ...)>("open")(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        perror("NCMFAULT_PAUSE");
        return;
    }
    Real<int (*)(int)>("close")(fd);
    snprintf(marker, sizeof marker, "%s/go", plan + length + 1);
    struct stat st;
    struct timespec tick = {0, 1000000};
    for (int waited = 0; stat(marker, &st) != 0 && waited < 60000; waited++)
        nanosleep(&tick, nullptr);
}

// Descriptors of temporary files, which keep their role after the rename
// gives them another name.
bool gTemp[1024];

bool TempFd(int fd)
{
    return fd >= 0 && fd < 1024 && gTemp[fd];
}

bool EndsWith(const char *text, const char *suffix)
{
    size_t a = strlen(text), b = strlen(suffix);
    return a >= b && strcmp(text + a - b, suffix) == 0;
}

bool FdEndsWith(int fd, const char *suffix)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return EndsWith(target, suffix);
}

int Fail(int err)
{
    errno = err;
    return -1;
}

// open and open64 take the same arguments and fail alike.
int OpenThrough(const char *name, const char *path, int flags, va_list args)
{
    mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    if (EndsWith(path, ".new"))
        if (int err = Planned("open"))
            return Fail(err);
    return Real<int (*)(const char *, int, ...)>(name)(path, flags, mode);
}

int OpenAtThrough(const char *name, int dir, const char *path, int flags, va_list args)
{
    mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    bool temp = EndsWith(path, ".new");
    if (temp)
        if (int err = Planned("open"))
            return Fail(err);
    int fd = Real<int (*)(int, const char *, int, ...)>(name)(dir, path, flags, mode);
    if (fd >= 0 && fd < 1024)
        gTemp[fd] = temp;
    return fd;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = OpenThrough("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = OpenThrough("open64", path, flags, args);
    va_end(args);
    return fd;
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = OpenAtThrough("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = OpenAtThrough("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static bool shortened;
    auto real = Real<ssize_t (*)(int, const void *, size_t)>("write");
    if (FdEndsWith(fd, ".new")) {
        if (int err = Planned("write"))
            return Fail(err);
        if (int err = Planned("shortwrite")) {
            if (shortened || count < 2)
                return Fail(err);
            shortened = true;
            return real(fd, buffer, count / 2);
        }
    }
    return real(fd, buffer, count);
}

ssize_t read(int fd, void *buffer, size_t count)
{
    if (FdEndsWith(fd, ".cfg"))
        if (int err = Planned("read"))
            return Fail(err);
    return Real<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    if (FdEndsWith(fd, ".cfg"))
        if (int err = Planned("read"))
            return Fail(err);
    return Real<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset)
{
    if (FdEndsWith(fd, ".cfg"))
        if (int err = Planned("read"))
            return Fail(err);
    return Real<ssize_t (*)(int, void *, size_t, off_t)>("pread64")(fd, buffer, count, offset);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    if (FdEndsWith(fd, ".new"))
        if (int err = Planned("fchown"))
            return Fail(err);
    return Real<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

ssize_t flistxattr(int fd, char *list, size_t size)
{
    if (FdEndsWith(fd, ".cfg"))
        if (int err = Planned("flistxattr"))
            return Fail(err);
    return Real<ssize_t (*)(int, char *, size_t)>("flistxattr")(fd, list, size);
}

int fsync(int fd)
{
    struct stat st;
    bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    bool temp = !dir && FdEndsWith(fd, ".new");
    if (int err = dir ? Planned("dirsync") : temp ? Planned("fsync") : 0)
        return Fail(err);
    int result = Real<int (*)(int)>("fsync")(fd);
    if (temp && result == 0)
        Pause("fsync");
    return result;
}

int fchmod(int fd, mode_t mode)
{
    if (FdEndsWith(fd, ".new"))
        if (int err = Planned("fchmod"))
            return Fail(err);
    return Real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int close(int fd)
{
    int err = TempFd(fd) ? Planned("close") : 0;
    if (fd >= 0 && fd < 1024)
        gTemp[fd] = false;
    int result = Real<int (*)(int)>("close")(fd);
    return err ? Fail(err) : result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    if (EndsWith(from, ".new")) {
        if (int err = Planned("rename"))
            return Fail(err);
        Pause("rename");
    }
    int result = Real<int (*)(int, const char *, int, const char *)>("renameat")(fromDir, from, toDir, to);
    if (result == 0 && EndsWith(from, ".new"))
        Pause("renamed");
    return result;
}

int unlinkat(int dir, const char *path, int flags)
{
    if (EndsWith(path, ".new"))
        if (int err = Planned("unlink"))
            return Fail(err);
    return Real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

int flock(int fd, int operation)
{
    if (int err = FdEndsWith(fd, ".cfg") ? Planned("flock") : 0)
        return Fail(err);
    // As NFS does: no exclusive lock on a descriptor without write access.
    bool readOnly = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY;
    if (int err = FdEndsWith(fd, ".cfg") && readOnly && (operation & LOCK_EX) ? Planned("flockro") : 0) {
        Pause("flockro");
        return Fail(err);
    }
    int result = Real<int (*)(int, int)>("flock")(fd, operation);
    if (result == 0 && (operation & LOCK_EX) && FdEndsWith(fd, ".cfg"))
        Pause("flock");
    return result;
}

} // extern "C"
