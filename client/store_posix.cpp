#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cfgtext.h"

int StorePath(char *out, const char *dir, const char *name)
{
    int length = snprintf(out, kStorePathMax, "%s/%s", dir, name);
    return length >= 0 && static_cast<size_t>(length) < kStorePathMax ? 0 : ENAMETOOLONG;
}

int StoreEnvGet(const char *name, char *value)
{
    const char *text = getenv(name);
    if (!text)
        return ENOENT;
    if (strlen(text) >= kStorePathMax)
        return ENAMETOOLONG;
    strcpy(value, text);
    return 0;
}

int StoreDirCheck(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(dir, X_OK) == 0 ? 0 : errno;
}

static int KindCheck(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return kStoreLink;
    return S_ISREG(st.st_mode) ? 0 : kStoreNotRegular;
}

// One attempt of StoreOpen; kStoreMoved when the entry changed between the
// check and the open.
static int OpenChecked(const char *path, int &fd)
{
    struct stat before, st;
    if (lstat(path, &before) != 0)
        return errno;
    if (int err = KindCheck(before))
        return err;
    // O_NONBLOCK: should a FIFO take the file's place after the check, the
    // open still returns at once and fstat refuses it.
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ELOOP ? kStoreLink : errno;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if ((err = KindCheck(st)) == 0 && (st.st_dev != before.st_dev || st.st_ino != before.st_ino))
        err = kStoreMoved;
    if (err)
        close(fd);
    return err;
}

int StoreOpen(const char *path, StoreHandle &file)
{
    // A writer's rename between the check and the open is no failure.
    int fd = -1, err = kStoreMoved;
    for (int attempt = 0; attempt < 8 && err == kStoreMoved; attempt++)
        err = OpenChecked(path, fd);
    if (!err)
        file = fd;
    return err;
}

int StoreReadAll(StoreHandle file, char *text, size_t &size)
{
    int fd = static_cast<int>(file);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (static_cast<uint64_t>(st.st_size) > kCfgTextMax)
        return EFBIG;
    // Room for one byte more than the limit tells a file that grew since.
    size_t used = 0;
    for (;;) {
        ssize_t n = pread(fd, text + used, kCfgTextMax + 1 - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used > kCfgTextMax)
            return EFBIG;
    }
    size = used;
    return 0;
}

void StoreClose(StoreHandle file)
{
    close(static_cast<int>(file));
}

int StoreWritable(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno;
    if (int err = KindCheck(st))
        return err;
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool StoreExists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// flock until it is had, refused (kStoreBusy) or fails.
static int LockExclusive(int fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return kStoreBusy;
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

int StoreLockTry(StoreHandle cfg, const char *, StoreHandle &lock)
{
    // A read-only descriptor suffices for flock; a file replaced by rename
    // stays locked for whoever holds it, hence StoreLockCurrent.
    int fd = static_cast<int>(cfg);
    int err = LockExclusive(fd);
    if (err != EBADF) {
        lock = cfg;
        return err;
    }
    // NFS emulates flock with byte-range locks, and an exclusive one needs
    // write access: the same file, opened again for writing (nothing is written).
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    int writable = open(self, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (writable < 0)
        return EBADF;
    struct stat held, again;
    if (fstat(fd, &held) != 0 || fstat(writable, &again) != 0 || held.st_dev != again.st_dev ||
        held.st_ino != again.st_ino)
        err = kStoreMoved;
    else
        err = LockExclusive(writable);
    if (err) {
        close(writable);
        return err;
    }
    lock = writable;
    return 0;
}

const char *StoreLockFile(const char *cfgPath, const char *)
{
    return cfgPath;
}

int StoreIdOf(StoreHandle file, StoreId &id)
{
    struct stat st;
    if (fstat(static_cast<int>(file), &st) != 0)
        return errno;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
}

static bool IdAt(const char *path, const StoreId &id)
{
    struct stat st;
    return lstat(path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == id.volume &&
           static_cast<uint64_t>(st.st_ino) == id.index;
}

bool StoreSame(const char *path, StoreHandle file)
{
    StoreId id;
    return StoreIdOf(file, id) == 0 && IdAt(path, id);
}

bool StoreLockCurrent(StoreHandle cfg, const char *cfgPath, StoreHandle, const char *)
{
    return StoreSame(cfgPath, cfg);
}

void StoreUnlock(StoreHandle lock)
{
    // Closing the last descriptor ends the flock.
    close(static_cast<int>(lock));
}

void StoreReadLock(const char *, StoreHandle &lock)
{
    // rename replaces a file that readers hold open.
    lock = kStoreNone;
}

int StoreTempPath(char *out, const char *path, int attempt)
{
    // Per user, so that no user's leftover stands in another's way; writers
    // of one user are serialised by the lock.
    unsigned long uid = geteuid();
    if (attempt == 0) {
        int length = snprintf(out, kStorePathMax, "%s.%lu.new", path, uid);
        return length >= 0 && static_cast<size_t>(length) < kStorePathMax ? 0 : ENAMETOOLONG;
    }
    // Someone else's entry stands at the usual name: a name nobody can guess
    // and make beforehand.
    unsigned long long nonce = 0;
    if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce))
        nonce = (static_cast<unsigned long long>(getpid()) << 32) ^ StoreNowMs();
    int length = snprintf(out, kStorePathMax, "%s.%lu.%016llx.new", path, uid, nonce);
    return length >= 0 && static_cast<size_t>(length) < kStorePathMax ? 0 : ENAMETOOLONG;
}

int StoreRemove(const char *path)
{
    if (unlink(path) == 0 || errno == ENOENT)
        return 0;
    // unlink refuses a directory; only an empty one is removed.
    if ((errno == EISDIR || errno == EPERM) && rmdir(path) == 0)
        return 0;
    return errno;
}

int StoreTempCreate(const char *path, StoreHandle &file)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return errno;
    // Locked while still private, before anyone else may open it: once it
    // has replaced the old file, the next writer, who locks it there, waits
    // until this one is done with it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    file = fd;
    return 0;
}

static bool AttrCopied(const char *name)
{
    return strncmp(name, "user.", 5) == 0 || strcmp(name, "system.posix_acl_access") == 0;
}

// The access control list and the user's extended attributes of from.
static int AttrsCopy(int from, int to)
{
    char names[4096];
    ssize_t length = flistxattr(from, names, sizeof names);
    if (length < 0 && (errno == ENOTSUP || errno == ENOSYS))
        return 0;
    if (length < 0)
        return kStoreAttrLost;
    bool aclSeen = false;
    for (const char *name = names; name < names + length; name += strlen(name) + 1) {
        if (!AttrCopied(name))
            continue;
        bool acl = strcmp(name, "system.posix_acl_access") == 0;
        aclSeen = aclSeen || acl;
        char value[4096];
        ssize_t size = fgetxattr(from, name, value, sizeof value);
        if (size < 0 || fsetxattr(to, name, value, static_cast<size_t>(size), 0) != 0)
            return acl ? kStoreAclLost : kStoreAttrLost;
    }
    // A default ACL of the directory gave the new file one the old lacks.
    if (!aclSeen && fremovexattr(to, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
        return kStoreAclLost;
    return 0;
}

// Whether the user is a member of the group: 1 yes, 0 no, -1 the user is
// not known here.
static int MemberOf(uid_t uid, gid_t gid)
{
    size_t size = 16384;
    char *buffer = static_cast<char *>(malloc(size));
    struct passwd entry, *found = nullptr;
    int member = -1;
    if (buffer && getpwuid_r(uid, &entry, buffer, size, &found) == 0 && found) {
        gid_t groups[256];
        int count = 256;
        member = 0;
        if (getgrouplist(found->pw_name, found->pw_gid, groups, &count) >= 0)
            for (int i = 0; i < count && !member; i++)
                member = groups[i] == gid;
        else
            member = found->pw_gid == gid;
    }
    free(buffer);
    return member;
}

// Only root can give a file away, so a writer who does not own the file
// becomes the new one's owner, and the old owner keeps only what the group
// (if a member) or everyone else may do. A set that would take rights from
// the owner of a known account is refused.
static int OwnerKeepsAccess(const struct stat &st)
{
    if (geteuid() == 0 || st.st_uid == geteuid())
        return 0;
    unsigned had = (st.st_mode >> 6) & 7, keeps = st.st_mode & 7;
    if (!(had & ~keeps))
        return 0;
    int member = MemberOf(st.st_uid, st.st_gid);
    if (member > 0)
        keeps |= (st.st_mode >> 3) & 7;
    return member >= 0 && (had & ~keeps) ? kStoreOwnerLockedOut : 0;
}

int StoreMetaCopy(StoreHandle fromHandle, StoreHandle toHandle)
{
    int from = static_cast<int>(fromHandle), to = static_cast<int>(toHandle);
    struct stat st, made;
    if (fstat(from, &st) != 0 || fstat(to, &made) != 0)
        return errno;
    if (int err = OwnerKeepsAccess(st))
        return err;
    // Owner first: a change of owner clears the set-id bits that fchmod sets.
    // The new file's group is the directory's where that is setgid, so it
    // is compared with what the file got, not with this process's group.
    if (geteuid() == 0) {
        if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && fchown(to, st.st_uid, st.st_gid) != 0)
            return kStoreOwnerLost;
    } else if (made.st_gid != st.st_gid && fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
        return kStoreGroupLost;
    }
    if (int err = AttrsCopy(from, to))
        return err;
    if (fchmod(to, st.st_mode & 07777) != 0)
        return errno;
    return 0;
}

int StoreWrite(StoreHandle file, const char *text, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(static_cast<int>(file), text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int StoreSync(StoreHandle file)
{
    return fsync(static_cast<int>(file)) == 0 ? 0 : errno;
}

int StoreCloseChecked(StoreHandle file)
{
    return close(static_cast<int>(file)) == 0 ? 0 : errno;
}

int StoreReplace(const char *tempPath, const StoreId &tempId, const char *path)
{
    // rename goes by name: whoever may write the directory can put another
    // file at tempPath until the last moment. Such a file is refused before
    // the rename where it can be, and reported after it where it cannot.
    if (!IdAt(tempPath, tempId))
        return kStoreMoved;
    if (rename(tempPath, path) != 0)
        return errno;
    return IdAt(path, tempId) ? 0 : kStoreMoved;
}

int StoreDirSync(const char *path)
{
    char dir[kStorePathMax];
    const char *slash = strrchr(path, '/');
    if (!slash)
        strcpy(dir, ".");
    else if (slash == path)
        strcpy(dir, "/");
    else
        snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

uint64_t StoreNowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void StoreSleepMs(unsigned ms)
{
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

const char *StoreSystemText(int err, char *, size_t)
{
    return strerror(err);
}
