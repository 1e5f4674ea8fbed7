#include "store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgtext.h"

std::string StorePath(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

int StoreDirCheck(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(dir.c_str(), X_OK) == 0 ? 0 : errno;
}

static int ReadAll(int fd, std::string &text)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EISDIR;
    if (static_cast<uint64_t>(st.st_size) > kCfgTextMax)
        return EFBIG;
    // Room for one byte more than fstat saw tells a file that grew since.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > kCfgTextMax)
                return EFBIG;
            text.resize(kCfgTextMax + 1);
        }
        ssize_t n = read(fd, &text[used], text.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    text.resize(used);
    return 0;
}

int StoreRead(const std::string &path, std::string &text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    int err = ReadAll(fd, text);
    close(fd);
    return err;
}

int StoreWritable(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (!S_ISREG(st.st_mode))
        return EISDIR;
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    return access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

bool StoreExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int StoreLock(const std::string &path, intptr_t &lock)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(fd);
            return err;
        }
    }
    lock = fd;
    return 0;
}

void StoreLockShared(const std::string &, intptr_t &lock)
{
    // rename replaces a file that readers hold open.
    lock = kNoLock;
}

void StoreUnlock(intptr_t lock)
{
    if (lock != kNoLock)
        close(static_cast<int>(lock));
}

static int WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

static int DirSync(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

int StoreReplace(const std::string &path, const std::string &text, bool *renamed)
{
    *renamed = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno;
    std::string temp = path + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    int err = 0;
    if (fchmod(fd, st.st_mode & 07777) != 0)
        err = errno;
    // Root changing a user's file keeps it the user's; failure here is harmless.
    if (!err && (st.st_uid != geteuid() || st.st_gid != getegid()))
        (void)!fchown(fd, st.st_uid, st.st_gid);
    if (!err)
        err = WriteAll(fd, text);
    if (!err && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(temp.c_str());
        return err;
    }
    *renamed = true;
    return DirSync(path);
}
