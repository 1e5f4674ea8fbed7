// store_os.h for Linux.
#include "store_os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Where the kernel keeps a file's access control list: a version, then
// (tag, permissions, id) entries.
constexpr char kAclName[] = "system.posix_acl_access";

// The list also has entries for the owner and the others, but the mode already holds those
// permissions, so OsAclRead passes over their tags.
enum AclTag : uint16_t {
    kAclUser = 0x02,
    kAclGroupObj = 0x04,
    kAclGroup = 0x08,
    kAclMask = 0x10,
};

struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};

// The flags of chattr that statx shows; it answers also for a directory
// opened only for searching.
uint64_t Attributes(int fd)
{
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH, 0, &st) != 0)
        return 0;
    // A bit outside the mask is one the file system does not report, so it reads as 0 here.
    return st.stx_attributes & st.stx_attributes_mask;
}

} // namespace

// What the C library's fstat does; called as such, it spares the loader one
// symbol to resolve at every start.
int OsFdStat(int fd, struct stat &st)
{
    // The empty path with AT_EMPTY_PATH means fd itself, which may be an O_PATH descriptor.
    return fstatat(fd, "", &st, AT_EMPTY_PATH);
}

int OsDirOpenSearchOnly(const char *path)
{
    return openat(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

uint64_t OsFileFlags(int fd)
{
    return Attributes(fd);
}

bool OsFileProtected(int fd)
{
    return (Attributes(fd) & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

int OsFileSystemSync(int fd)
{
    return syncfs(fd) == 0 ? 0 : errno;
}

bool OsRandom(void *buffer, size_t size)
{
    // Before the kernel's generator is ready the call fails instead of waiting; that -1, like a
    // short count, differs from size and gives false.
    return getrandom(buffer, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
}

int OsAccessAt(int dir, const char *name, int mode)
{
    return faccessat(dir, name, mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int OsAccessThrough(int fd, int mode)
{
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // Here the link must be followed: the /proc entry leads to the open file itself, even when its
    // name is gone.
    return faccessat(AT_FDCWD, self, mode, AT_EACCESS) == 0 ? 0 : errno;
}

int OsGroupList(const char *user, gid_t group, gid_t *groups, int &count)
{
    return getgrouplist(user, group, groups, &count);
}

int OsAclRead(int fd, OwnFile &file, OwnAclEntry *&named)
{
    named = nullptr;
    char *raw = nullptr;
    ssize_t size = OsGrown(raw, [fd](char *buffer, size_t room) { return fgetxattr(fd, kAclName, buffer, room); });
    // A version of 4 bytes precedes entries of 8 bytes each: a size of 28 gives (28 - 4) / 8 = 3
    // entries. A failed read gives 0.
    size_t count = size >= 4 ? (static_cast<size_t>(size) - 4) / sizeof(AclEntry) : 0;
    if (size < 0) {
        int err = errno;
        free(raw);
        // Having no list is not an error: the group permissions and mask that the caller put in
        // file then stand.
        if (err != ENODATA && err != ENOTSUP)
            return err;
        // Cleared because the common path below frees raw again.
        raw = nullptr;
    }
    // The extra element keeps the request above zero bytes, for which malloc may return null and
    // look like ENOMEM.
    named = static_cast<OwnAclEntry *>(malloc(sizeof(OwnAclEntry) * (count + 1)));
    if (!named) {
        free(raw);
        return ENOMEM;
    }
    file.named = named;
    file.namedCount = 0;
    for (size_t i = 0; i < count; i++) {
        AclEntry entry;
        memcpy(&entry, raw + 4 + i * sizeof entry, sizeof entry);
        if (entry.tag == kAclMask)
            file.mask = entry.perm & 7;
        else if (entry.tag == kAclGroupObj)
            file.groupPerm = entry.perm & 7;
        else if (entry.tag == kAclUser || entry.tag == kAclGroup)
            named[file.namedCount++] = {entry.tag == kAclGroup, entry.id, entry.perm & 7u};
    }
    free(raw);
    return 0;
}

int OsAclRemove(int fd)
{
    return fremovexattr(fd, kAclName);
}

OsAttrKind OsAttrKindOf(const char *name)
{
    if (strncmp(name, "user.", 5) == 0)
        return kOsAttrUser;
    // On Linux the access control list is itself an extended attribute, so the OsAttr functions
    // copy it as they do a user attribute.
    return strcmp(name, kAclName) == 0 ? kOsAttrAcl : kOsAttrOther;
}

ssize_t OsAttrList(int fd, char *names, size_t room)
{
    return flistxattr(fd, names, room);
}

ssize_t OsAttrGet(int fd, const char *name, char *value, size_t room)
{
    return fgetxattr(fd, name, value, room);
}

int OsAttrSet(int fd, const char *name, const char *value, size_t size)
{
    // Flags of 0 create the attribute or replace an existing one.
    return fsetxattr(fd, name, value, size, 0);
}

int OsAttrRemove(int fd, const char *name)
{
    return fremovexattr(fd, name);
}
