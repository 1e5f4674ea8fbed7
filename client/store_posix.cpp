#include "store.h"

#include "ownership.h"
#include "store_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int KindCheck(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return kStoreLink;
    return S_ISREG(st.st_mode) ? 0 : kStoreNotRegular;
}

StoreId IdOf(const struct stat &st)
{
    // Every write and every change of metadata moves the change time.
    const uint64_t parts[] = {static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec),
                              static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec)};
    uint64_t version = static_cast<uint64_t>(st.st_size);
    for (uint64_t part : parts)
        version = version * 1000003u ^ part;
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), version};
}

// Whether the entry name is the file id; with unchanged, also as it was.
bool IdAt(const StoreDir &dir, const char *name, const StoreId &id, bool unchanged = false)
{
    struct stat st;
    if (fstatat(dir.handle, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    StoreId found = IdOf(st);
    return found.volume == id.volume && found.index == id.index && (!unchanged || found.version == id.version);
}

// One attempt of StoreFileOpen; kStoreMoved when the entry changed between
// the check and the open.
int OpenChecked(int dir, const char *name, int &fd, StoreId &id)
{
    struct stat before, st;
    if (fstatat(dir, name, &before, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (int err = KindCheck(before))
        return err;
    // O_NONBLOCK: should a FIFO take the file's place after the check, the
    // open still returns at once and fstat refuses it.
    fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ELOOP ? kStoreLink : errno;
    int err = 0;
    if (OsFdStat(fd, st) != 0)
        err = errno;
    else if ((err = KindCheck(st)) == 0 && (st.st_dev != before.st_dev || st.st_ino != before.st_ino))
        err = kStoreMoved;
    if (err)
        close(fd);
    else
        id = IdOf(st);
    return err;
}

// Opens the entry name itself for reading; a writer's rename between the
// check and the open is no failure. fd is set only on success.
int OpenAt(int dir, const char *name, int &fd, StoreId &id)
{
    int opened = -1, err = kStoreMoved;
    for (int attempt = 0; attempt < 8 && err == kStoreMoved; attempt++)
        err = OpenChecked(dir, name, opened, id);
    if (!err)
        fd = opened;
    return err;
}

// The account of uid, its strings in buffer (the caller frees it): 0 with
// found null when the account is not known here, or the lookup's error.
int AccountFind(uid_t uid, struct passwd &entry, char *&buffer, struct passwd *&found)
{
    found = nullptr;
    ssize_t used = OsGrown(buffer, [&](char *room, size_t size) -> ssize_t {
        int err = getpwuid_r(uid, &entry, room, size, &found);
        errno = err;
        return err ? -1 : 0;
    });
    if (used >= 0 || errno == ENOENT || errno == ESRCH)
        return 0;
    return errno ? errno : ENOMEM;
}

// Every group of an account, or none (count 0) when the account is not known here.
int AccountGroups(uid_t uid, gid_t *&groups, int &count)
{
    groups = nullptr;
    count = 0;
    char *buffer = nullptr;
    struct passwd entry, *found;
    int err = AccountFind(uid, entry, buffer, found);
    if (!err && found) {
        int room = 64;
        for (;;) {
            gid_t *bigger = static_cast<gid_t *>(realloc(groups, sizeof(gid_t) * static_cast<size_t>(room)));
            if (!bigger) {
                free(groups);
                groups = nullptr;
                err = ENOMEM;
                break;
            }
            groups = bigger;
            int want = room;
            if (OsGroupList(found->pw_name, found->pw_gid, groups, want) >= 0) {
                count = want;
                break;
            }
            room = want > room ? want : room * 2;
        }
    }
    free(buffer);
    return err;
}

static_assert(sizeof(gid_t) == sizeof(uint32_t) && sizeof(uid_t) == sizeof(uint32_t), "ids are 32 bits");

// The account database for the ownership rule; the groups of the last
// account asked for stay in groups until the next call.
struct Accounts {
    gid_t *groups;
};

int AccountLookup(void *context, uint32_t uid, OwnCreds &creds, bool &known)
{
    Accounts &accounts = *static_cast<Accounts *>(context);
    free(accounts.groups);
    int count = 0;
    int err = AccountGroups(uid, accounts.groups, count);
    known = !err && count > 0;
    if (known)
        creds = {uid, accounts.groups[0], reinterpret_cast<const uint32_t *>(accounts.groups),
                 static_cast<size_t>(count)};
    return err;
}

// The file's owner, group, mode and access control list, and this
// process's credentials, judged by the ownership rule.
int OwnershipJudged(const OwnFile &file)
{
    int err = 0, count = getgroups(0, nullptr);
    gid_t *groups = count > 0 ? static_cast<gid_t *>(malloc(sizeof(gid_t) * static_cast<size_t>(count))) : nullptr;
    if (count < 0)
        err = errno;
    else if (count > 0 && !groups)
        err = ENOMEM;
    else if (count > 0 && (count = getgroups(count, groups)) < 0)
        err = errno;
    if (!err) {
        OwnCreds writer = {geteuid(), getegid(), reinterpret_cast<const uint32_t *>(groups),
                           static_cast<size_t>(count)};
        Accounts accounts = {nullptr};
        err = OwnershipCheck(file, writer, {AccountLookup, &accounts});
        free(accounts.groups);
    }
    free(groups);
    return err;
}

// Whether the file or the directory is append-only or immutable: the
// replace would fail after the temporary file was made, and in such a
// directory that file could never be removed.
int Protected(int fd)
{
    return OsFileProtected(fd) ? kStoreProtected : 0;
}

// Whether this process may replace the file fd, whose state is st, in the
// directory dir: write access as the kernel grants it to this process
// (asked of the entry name, or through fd where name is null: the old file
// after the rename has no name left), no protection, and the ownership rule.
int MayReplaceAs(int dir, int fd, const struct stat &st, const char *name)
{
    // No write permission at all: root honours that too.
    if ((st.st_mode & 0222) == 0)
        return EACCES;
    if (int err = name ? OsAccessAt(dir, name, W_OK) : OsAccessThrough(fd, W_OK))
        return err;
    if (int err = Protected(fd))
        return err;
    if (int err = Protected(dir))
        return err;
    uid_t self = geteuid();
    if (self == 0 || st.st_uid == self)
        return 0;
    struct stat dirSt;
    if (OsFdStat(dir, dirSt) != 0)
        return errno;
    if ((dirSt.st_mode & S_ISVTX) && dirSt.st_uid != self)
        return kStoreSticky;
    OwnFile file = {st.st_uid, st.st_gid, st.st_mode & 0777, (st.st_mode >> 3) & 7, 7, nullptr, 0};
    OwnAclEntry *named = nullptr;
    int err = OsAclRead(fd, file, named);
    if (!err)
        err = OwnershipJudged(file);
    free(named);
    return err;
}

int Remove(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT)
        return 0;
    // unlink refuses a directory; only an empty one is removed.
    if ((errno == EISDIR || errno == EPERM) && unlinkat(dir, name, AT_REMOVEDIR) == 0)
        return 0;
    return errno;
}

// This writer's temporary name: per user, so that no user's leftover stands
// in another's way (writers of one user are serialised by the lock); after
// that a name nobody can guess and make beforehand.
int TempName(char *out, const char *cfgName, int attempt)
{
    unsigned long uid = geteuid();
    if (attempt > 0) {
        unsigned long long nonce = 0;
        if (!OsRandom(&nonce, sizeof nonce))
            nonce = (static_cast<unsigned long long>(getpid()) << 32) ^ StoreNowMs();
        int length = snprintf(out, kStoreNameMax, "%s.%lu.%016llx.new", cfgName, uid, nonce);
        return length >= 0 && static_cast<size_t>(length) < kStoreNameMax ? 0 : ENAMETOOLONG;
    }
    // Copied, not formatted: a set that succeeds then runs none of the C
    // library's formatting code, which is cold in a new process.
    char digits[24];
    size_t start = sizeof digits;
    do {
        digits[--start] = static_cast<char>('0' + uid % 10);
        uid /= 10;
    } while (uid != 0);
    size_t nameLength = strlen(cfgName), uidLength = sizeof digits - start;
    if (nameLength + 1 + uidLength + sizeof ".new" > kStoreNameMax)
        return ENAMETOOLONG;
    memcpy(out, cfgName, nameLength);
    out[nameLength] = '.';
    memcpy(out + nameLength + 1, digits + start, uidLength);
    memcpy(out + nameLength + 1 + uidLength, ".new", sizeof ".new");
    return 0;
}

int TempMake(int dir, const char *name, int &fd, StoreId &id)
{
    fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return errno;
    // Locked while still private, before anyone else may open it: once it
    // has replaced the old file, the next writer, who locks it there, waits
    // until this one is done with it.
    struct stat st;
    int err = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || OsFdStat(fd, st) != 0)
        err = errno;
    if (err) {
        close(fd);
        unlinkat(dir, name, 0);
        return err;
    }
    id = IdOf(st);
    return 0;
}

bool AttrCopied(const char *name)
{
    return OsAttrKindOf(name) != kOsAttrOther;
}

int AttrCopy(int from, int to, const char *name, char *&value)
{
    bool acl = OsAttrKindOf(name) == kOsAttrAcl;
    ssize_t size =
        OsGrown(value, [from, name](char *buffer, size_t room) { return OsAttrGet(from, name, buffer, room); });
    if (size < 0 || OsAttrSet(to, name, value, static_cast<size_t>(size)) != 0)
        return acl ? kStoreAclLost : kStoreAttrLost;
    return 0;
}

// Whether name is in the list of attribute names (length bytes).
bool NameListed(const char *names, ssize_t length, const char *name)
{
    for (const char *at = names; length > 0 && at < names + length; at += strlen(at) + 1)
        if (strcmp(at, name) == 0)
            return true;
    return false;
}

// The access control list and the user's extended attributes of from, of
// whatever size the file system holds; with prune, to keeps no user
// attribute of its own (a new file has none).
int AttrsCopy(int from, int to, bool prune = false)
{
    char *names = nullptr, *value = nullptr;
    ssize_t length = OsGrown(names, [from](char *buffer, size_t room) { return OsAttrList(from, buffer, room); });
    int err = 0;
    if (length < 0 && errno != ENOTSUP && errno != ENOSYS)
        err = kStoreAttrLost;
    bool aclSeen = false;
    for (const char *name = names; !err && length > 0 && name < names + length; name += strlen(name) + 1) {
        if (!AttrCopied(name))
            continue;
        aclSeen = aclSeen || OsAttrKindOf(name) == kOsAttrAcl;
        err = AttrCopy(from, to, name, value);
    }
    // A default ACL of the directory gave the new file one the old lacks.
    if (!err && !aclSeen && OsAclRemove(to) != 0 && errno != ENODATA && errno != ENOTSUP)
        err = kStoreAclLost;
    // Attributes that were removed from the old file since they were copied.
    char *theirs = nullptr;
    ssize_t theirLength =
        err || !prune ? 0 : OsGrown(theirs, [to](char *buffer, size_t room) { return OsAttrList(to, buffer, room); });
    for (const char *name = theirs; theirLength > 0 && name < theirs + theirLength; name += strlen(name) + 1)
        if (OsAttrKindOf(name) == kOsAttrUser && !NameListed(names, length, name) && OsAttrRemove(to, name) != 0 &&
            errno != ENODATA)
            err = kStoreAttrLost;
    free(theirs);
    free(names);
    free(value);
    return err;
}

// What differs between the ACLs (bit 1) and between the user extended
// attributes (bit 2) of two files; both bits when they cannot be read.
constexpr unsigned kDiffAcl = 1, kDiffAttrs = 2;

unsigned AttrsDiffer(int a, int b)
{
    char *names[2] = {nullptr, nullptr}, *values[2] = {nullptr, nullptr};
    ssize_t lengths[2];
    size_t counts[2][2] = {{0, 0}, {0, 0}}; // per file: ACLs, user attributes
    unsigned diff = 0;
    for (int side = 0; side < 2; side++) {
        int fd = side == 0 ? a : b;
        lengths[side] = OsGrown(names[side], [fd](char *buffer, size_t room) { return OsAttrList(fd, buffer, room); });
        if (lengths[side] < 0 && errno != ENOTSUP && errno != ENOSYS)
            diff = kDiffAcl | kDiffAttrs;
        for (const char *name = names[side]; lengths[side] > 0 && name < names[side] + lengths[side];
             name += strlen(name) + 1)
            if (AttrCopied(name))
                counts[side][OsAttrKindOf(name) == kOsAttrUser ? 1 : 0]++;
    }
    if (counts[0][0] != counts[1][0])
        diff |= kDiffAcl;
    if (counts[0][1] != counts[1][1])
        diff |= kDiffAttrs;
    for (const char *name = names[0]; !diff && lengths[0] > 0 && name < names[0] + lengths[0];
         name += strlen(name) + 1) {
        if (!AttrCopied(name))
            continue;
        ssize_t sizes[2];
        for (int side = 0; side < 2; side++) {
            int fd = side == 0 ? a : b;
            sizes[side] = OsGrown(values[side],
                                  [fd, name](char *buffer, size_t room) { return OsAttrGet(fd, name, buffer, room); });
        }
        if (sizes[0] < 0 || sizes[0] != sizes[1] || memcmp(values[0], values[1], static_cast<size_t>(sizes[0])) != 0)
            diff |= OsAttrKindOf(name) == kOsAttrUser ? kDiffAttrs : kDiffAcl;
    }
    for (int side = 0; side < 2; side++) {
        free(names[side]);
        free(values[side]);
    }
    return diff;
}

// Appends one finding, with the values before and after where it has them,
// to the list of what changed (kStoreChangedMax bytes).
void Changed(char *list, const char *what, unsigned long before = 0, unsigned long after = 0, bool octal = false)
{
    size_t used = strlen(list);
    int length = 0;
    if (before == after)
        length = snprintf(list + used, kStoreChangedMax - used, "%s%s", used ? ", " : "", what);
    else if (octal)
        length = snprintf(list + used, kStoreChangedMax - used, "%s%s %04lo to %04lo", used ? ", " : "", what,
                          before, after);
    else
        length = snprintf(list + used, kStoreChangedMax - used, "%s%s %lu to %lu", used ? ", " : "", what, before,
                          after);
    // A list that would not fit keeps what it had.
    if (length < 0 || used + static_cast<size_t>(length) >= kStoreChangedMax)
        list[used] = '\0';
}

// What the old file (cfg, still open) is, at the last look before the
// rename: whatever the set checked, since its change time has not moved.
struct OldState {
    struct stat st;
    uint64_t flags;
};

// After the rename: whether the old file still is what the set checked. A
// change of its mode, group, ACL or user attributes made meanwhile is given
// to the new file (temp, now at the name) where this writer may still
// replace the file as it is now; any other change, or one the rule no
// longer allows, is kStoreChangedMeanwhile, with temp.changed saying what.
int KeptMeanwhile(int dir, StoreTemp &temp, int old, const OldState &before)
{
    int fresh = temp.handle;
    char *what = temp.changed;
    what[0] = '\0';
    struct stat st;
    if (OsFdStat(old, st) != 0) {
        Changed(what, "state unknown");
        return kStoreChangedMeanwhile;
    }
    const struct stat &was = before.st;
    // The rename itself takes one name from the old file and moves its
    // change time; nothing else.
    bool contents = st.st_size != was.st_size || st.st_mtim.tv_sec != was.st_mtim.tv_sec ||
                    st.st_mtim.tv_nsec != was.st_mtim.tv_nsec;
    bool owner = st.st_uid != was.st_uid, group = st.st_gid != was.st_gid;
    bool mode = (st.st_mode & 07777) != (was.st_mode & 07777);
    bool links = st.st_nlink + 1 != was.st_nlink;
    bool flags = OsFileFlags(old) != before.flags;
    unsigned attrs = AttrsDiffer(old, fresh);
    if (!contents && !owner && !group && !mode && !links && !flags && !attrs)
        return 0;
    if (contents)
        Changed(what, "contents");
    if (owner)
        Changed(what, "owner", was.st_uid, st.st_uid);
    if (group)
        Changed(what, "group", was.st_gid, st.st_gid);
    if (mode)
        Changed(what, "mode", was.st_mode & 07777, st.st_mode & 07777, true);
    if (attrs & kDiffAcl)
        Changed(what, "access control list");
    if (attrs & kDiffAttrs)
        Changed(what, "extended attributes");
    if (flags)
        Changed(what, "file flags");
    // The names it has besides the one the rename took.
    if (links)
        Changed(what, "other names", static_cast<unsigned long>(was.st_nlink) - 1,
                static_cast<unsigned long>(st.st_nlink));
    // Only a change of access can be carried over, and only as the writer
    // might have made the set on the file as it is now. The old file has
    // no name left to ask the access of: its descriptor is asked.
    bool root = geteuid() == 0;
    if (contents || (owner && !root) || links || flags || MayReplaceAs(dir, old, st, nullptr) != 0)
        return kStoreChangedMeanwhile;
    uid_t uid = root ? st.st_uid : static_cast<uid_t>(-1);
    if ((owner || group) && fchown(fresh, uid, st.st_gid) != 0)
        return kStoreChangedMeanwhile;
    // The mode last, as in StoreTempMetaCopy: a change of owner clears set-id bits.
    if ((attrs && AttrsCopy(old, fresh, true) != 0) || fchmod(fresh, st.st_mode & 07777) != 0)
        return kStoreChangedMeanwhile;
    // Changed again while it was carried over: said, not chased.
    struct stat again;
    if (OsFdStat(old, again) != 0 || again.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        again.st_ctim.tv_nsec != st.st_ctim.tv_nsec || AttrsDiffer(old, fresh) != 0)
        return kStoreChangedMeanwhile;
    what[0] = '\0';
    return 0;
}

// flock (how: LOCK_EX or LOCK_SH) until it is had, refused (kStoreBusy) or fails.
int FlockTry(int fd, int how)
{
    while (flock(fd, how | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return kStoreBusy;
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

} // namespace

int StorePath(char *out, const char *dir, const char *name)
{
    int length = snprintf(out, kStorePathMax, "%s/%s", dir, name);
    return length >= 0 && static_cast<size_t>(length) < kStorePathMax ? 0 : ENAMETOOLONG;
}

int StoreEnvGet(const char *name, char *value, size_t room, size_t &length)
{
    const char *text = getenv(name);
    if (!text)
        return ENOENT;
    length = strlen(text);
    if (length >= room) {
        snprintf(value, room, "%.*s...", static_cast<int>(kStoreEnvStartMax), text);
        return ENAMETOOLONG;
    }
    memcpy(value, text, length + 1);
    return 0;
}

int StoreDirOpen(const char *path, StoreDir &dir)
{
    dir = {-1, path};
    int fd = openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory we may search but not list still serves; StoreCommitSync
    // then flushes its file system instead.
    if (fd < 0 && errno == EACCES)
        fd = OsDirOpenSearchOnly(path);
    if (fd < 0)
        return errno;
    // Looking up "." needs the right to search the directory, as every name
    // in it does; a stat is the lookup alone, with no descriptor to close.
    struct stat st;
    if (fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    dir.handle = fd;
    return 0;
}

void StoreDirClose(StoreDir &dir)
{
    if (dir.handle >= 0)
        close(dir.handle);
    dir.handle = -1;
}

int StoreCommitSync(const StoreDir &dir, StoreTemp &temp)
{
    int fd = dir.handle, err = 0;
    if (fsync(fd) != 0)
        err = errno;
    // Opened only for searching: a descriptor that can be flushed, if we may
    // read the directory, else the file system as a whole.
    int readable = err == EBADF ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (err == EBADF && readable < 0)
        err = OsFileSystemSync(temp.handle);
    else if (readable >= 0)
        err = fsync(readable) == 0 ? 0 : errno;
    if (readable >= 0)
        close(readable);
    // Its data were flushed before the replace; closing now only ends its lock.
    close(temp.handle);
    temp.handle = -1;
    return err;
}

bool StoreExists(const StoreDir &dir, const char *name)
{
    struct stat st;
    return fstatat(dir.handle, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int StoreFileOpen(const StoreDir &dir, const char *name, StoreFile &file)
{
    file = {-1, {0, 0, 0}, name};
    int fd = -1, err = OpenAt(dir.handle, name, fd, file.id);
    if (!err)
        file.handle = fd;
    return err;
}

int StoreFileRead(const StoreFile &file, char *text, size_t max, size_t &size)
{
    int fd = file.handle;
    // Room for one byte more than the limit tells a file larger than max.
    size_t used = 0;
    for (;;) {
        ssize_t n = pread(fd, text + used, max + 1 - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used > max)
            return EFBIG;
    }
    size = used;
    return 0;
}

void StoreFileClose(StoreFile &file)
{
    if (file.handle >= 0)
        close(file.handle);
    file.handle = -1;
}

int StoreMayReplace(const StoreDir &dir, const StoreFile &file)
{
    int fd = file.handle;
    struct stat st;
    if (OsFdStat(fd, st) != 0)
        return errno;
    if (int err = KindCheck(st))
        return err;
    // Another name would keep the old text: refused before anything changes.
    if (st.st_nlink > 1)
        return kStoreHardLinked;
    // The entry, not a link in its place: the directory may be searchable only.
    return MayReplaceAs(dir.handle, fd, st, file.name);
}

// The account's name, else its number, for a report.
static void AccountName(uid_t uid, char *name, size_t size)
{
    char *buffer = nullptr;
    struct passwd entry, *found;
    if (AccountFind(uid, entry, buffer, found) == 0 && found)
        snprintf(name, size, "%s", found->pw_name);
    else
        snprintf(name, size, "the user with number %lu", static_cast<unsigned long>(uid));
    free(buffer);
}

int StoreOwnerName(const StoreFile &file, char *name, size_t size)
{
    struct stat st;
    if (OsFdStat(file.handle, st) != 0)
        return errno;
    AccountName(st.st_uid, name, size);
    return 0;
}

int StoreLinkCount(const StoreFile &file, unsigned long &count)
{
    count = 0;
    struct stat st;
    if (OsFdStat(file.handle, st) != 0)
        return errno;
    count = static_cast<unsigned long>(st.st_nlink);
    return 0;
}

int StoreDirOwners(const char *path, char *owner, size_t ownerSize, char *group, size_t groupSize,
                   bool &groupMayUse)
{
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, 0) != 0)
        return errno;
    // The user's own directory: there is nobody else to ask.
    if (st.st_uid == geteuid())
        return EPERM;
    AccountName(st.st_uid, owner, ownerSize);
    char *buffer = nullptr;
    struct group entry, *named = nullptr;
    ssize_t used = OsGrown(buffer, [&](char *room, size_t size) -> ssize_t {
        int err = getgrgid_r(st.st_gid, &entry, room, size, &named);
        errno = err;
        return err ? -1 : 0;
    });
    if (used >= 0 && named)
        snprintf(group, groupSize, "%s", named->gr_name);
    else
        snprintf(group, groupSize, "with number %lu", static_cast<unsigned long>(st.st_gid));
    free(buffer);
    // Listing the directory needs read, opening its files search.
    groupMayUse = (st.st_mode & (S_IRGRP | S_IXGRP)) == (S_IRGRP | S_IXGRP);
    return 0;
}

int StoreLockTry(const StoreDir &dir, const char *name, StoreLockMode mode, bool create, StoreLock &lock)
{
    // A descriptor of the lock's own (released explicitly: a duplicate
    // shares the lock). A file replaced by rename stays locked for whoever
    // holds it, hence StoreLockCurrent.
    lock = {-1, {0, 0, 0}, name};
    int fd = -1, err = OpenAt(dir.handle, name, fd, lock.id);
    if (err == ENOENT && create) {
        fd = openat(dir.handle, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        struct stat st;
        err = fd < 0 ? errno : OsFdStat(fd, st) != 0 ? errno : 0;
        if (!err)
            lock.id = IdOf(st);
        else if (fd >= 0)
            close(fd);
    }
    if (err)
        return err;
    int how = mode == kStoreLockExclusive ? LOCK_EX : LOCK_SH;
    err = FlockTry(fd, how);
    if (err == EBADF) {
        // NFS emulates flock with byte-range locks, and an exclusive one needs
        // write access: the same file, opened again for writing (nothing is written).
        close(fd);
        fd = openat(dir.handle, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        // Refused by another entry put at the name meanwhile (a link, a
        // directory, none): that entry is for the caller's next open to report.
        if (fd < 0)
            return IdAt(dir, name, lock.id) ? EBADF : kStoreMoved;
        struct stat again;
        if (OsFdStat(fd, again) != 0 || IdOf(again).volume != lock.id.volume || IdOf(again).index != lock.id.index)
            err = kStoreMoved;
        else
            err = FlockTry(fd, how);
    }
    if (err) {
        close(fd);
        return err;
    }
    lock.handle = fd;
    return 0;
}

bool StoreLockCurrent(const StoreDir &dir, const StoreFile &cfg, const StoreLock &lock)
{
    return lock.handle >= 0 && IdAt(dir, cfg.name, cfg.id, true) && IdAt(dir, lock.name, lock.id);
}

void StoreLockRelease(StoreLock &lock)
{
    if (lock.handle >= 0) {
        flock(lock.handle, LOCK_UN);
        close(lock.handle);
    }
    lock.handle = -1;
}

int StoreTempCreate(const StoreDir &dir, const StoreFile &cfg, StoreTemp &temp)
{
    temp.handle = -1;
    temp.name[0] = '\0';
    int fd = -1, err = 0;
    // A leftover of this user's crashed writer at the usual name is removed
    // first; where an entry cannot be removed (someone else's, or a
    // directory that is not empty) another name is tried.
    for (int attempt = 0; attempt < 3; attempt++) {
        if ((err = TempName(temp.name, cfg.name, attempt)) != 0)
            return err;
        Remove(dir.handle, temp.name);
        err = TempMake(dir.handle, temp.name, fd, temp.id);
        if (err != EEXIST)
            break;
    }
    if (!err)
        temp.handle = fd;
    return err;
}

int StoreTempMetaCopy(const StoreDir &, StoreTemp &temp, const StoreFile &from)
{
    int to = temp.handle;
    struct stat st, made;
    if (OsFdStat(from.handle, st) != 0 || OsFdStat(to, made) != 0)
        return errno;
    // Owner first: a change of owner clears the set-id bits that fchmod sets.
    // The new file's group is the directory's where that is setgid, so it
    // is compared with what the file got, not with this process's group.
    if (geteuid() == 0) {
        if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && fchown(to, st.st_uid, st.st_gid) != 0)
            return kStoreOwnerLost;
    } else if (made.st_gid != st.st_gid && fchown(to, static_cast<uid_t>(-1), st.st_gid) != 0) {
        return kStoreGroupLost;
    }
    if (int err = AttrsCopy(from.handle, to))
        return err;
    if (fchmod(to, st.st_mode & 07777) != 0)
        return errno;
    return 0;
}

int StoreTempWrite(StoreTemp &temp, const char *text, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(temp.handle, text + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int StoreTempSync(StoreTemp &temp)
{
    return fsync(temp.handle) == 0 ? 0 : errno;
}

int StoreTempCommit(const StoreDir &dir, StoreTemp &temp, const StoreFile &cfg)
{
    // rename goes by name: whoever may write the directory can put another
    // file at either name until the last moment. Such a file is refused
    // before the rename where it can be, and reported after it where it cannot.
    int err = 0;
    OldState before;
    temp.changed[0] = '\0';
    if (!IdAt(dir, temp.name, temp.id))
        err = kStoreMoved;
    else if (OsFdStat(cfg.handle, before.st) != 0)
        err = errno;
    else if (IdOf(before.st).version != cfg.id.version)
        err = kStoreMoved; // changed since it was checked: nothing is replaced
    if (!err) {
        before.flags = OsFileFlags(cfg.handle);
        if (renameat(dir.handle, temp.name, dir.handle, cfg.name) != 0)
            err = errno;
    }
    if (err)
        return StoreTempRollback(dir, temp) == 0 ? err : kStoreLeftover;
    // Checked while its lock still holds off the next writer, whose own
    // replace would otherwise look like someone else's file.
    bool ours = IdAt(dir, cfg.name, temp.id);
    if (ours)
        return KeptMeanwhile(dir.handle, temp, cfg.handle, before);
    close(temp.handle);
    temp.handle = -1;
    return kStoreReplacedByOther;
}

int StoreTempRollback(const StoreDir &dir, StoreTemp &temp)
{
    int err = 0;
    // Only our own file: whatever else stands at the name now is left alone.
    if (IdAt(dir, temp.name, temp.id))
        err = Remove(dir.handle, temp.name);
    if (temp.handle >= 0)
        close(temp.handle);
    temp.handle = -1;
    return err;
}

StoreCaps StoreCapsGet()
{
    // rename replaces a file that readers hold open, and a write clears the
    // set-id bits that the mode gives.
    return {false, false};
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
