#ifndef DBCLIENT_STORE_OS_H
#define DBCLIENT_STORE_OS_H

#include "ownership.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>

// What store_posix.cpp needs of one kernel beyond POSIX.1-2008 (and flock):
// a port to another Unix provides these functions in one file of its own
// (store_linux.cpp is Linux's). Descriptors are plain file descriptors.
// Those that return ssize_t or a descriptor, or say they work as a call of
// the C library, answer -1 with errno on failure; the other int functions
// return 0 or an errno value.
// Where the system has no such thing, each says what to answer: the store
// then refuses or reports rather than guess, and never widens access.

// As fstat, also of a directory from OsDirOpenSearchOnly.
int OsFdStat(int fd, struct stat &st);

// Opens the directory at path for looking up names in it alone (search
// without read permission), for the *at calls and OsFdStat; an fsync of it
// may fail with EBADF. -1 with errno; EACCES where the system has no such open.
int OsDirOpenSearchOnly(const char *path);

// The flags the system keeps for a file beside its mode, ACL and attributes
// (append-only, immutable, ...), to compare two looks at it; 0 where it has
// none or cannot tell.
uint64_t OsFileFlags(int fd);
// Whether the file, or the directory, is append-only or immutable, so that
// replacing the file, or removing a name from the directory, fails; false
// where the system has no such flags or cannot tell.
bool OsFileProtected(int fd);

// Makes durable everything written to the file system that holds the open
// file fd: 0 or an errno value. Where the system can only flush all file
// systems, all of them, but only by a call that waits for the disk;
// ENOTSUP where it has none that waits.
int OsFileSystemSync(int fd);

// Fills buffer with size bytes nobody can predict, without waiting for
// the system to gather them; false where it cannot (the caller then makes do).
bool OsRandom(void *buffer, size_t size);

// Whether this process, by its effective ids, has the access mode (W_OK,
// R_OK) to the entry name of the directory dir, never following a link at
// that name (ELOOP where the system can only follow it): 0 or an errno value.
int OsAccessAt(int dir, const char *name, int mode);
// The same for the open file fd, which may have no name left: ENOTSUP where
// the system cannot ask through a descriptor.
int OsAccessThrough(int fd, int mode);

// As getgrouplist: the groups of the account user, whose own group is
// group, into groups (count entries of room); on return count is how many
// it has, or, where they did not fit (-1), the room they need if known.
int OsGroupList(const char *user, gid_t group, gid_t *groups, int &count);

// The open file's access control list in the terms of the ownership rule:
// the owning group's entry and the mask where the list has them (file
// keeps the mode's otherwise), and its named entries into file.named,
// malloc'd as named (the caller frees it, also on failure). A file with no
// list, or a file system that keeps none, is 0 with no named entries. A
// list the rule cannot judge (not POSIX.1e) is ENOTSUP: a set by anyone
// but the owner is then refused.
int OsAclRead(int fd, OwnFile &file, OwnAclEntry *&named);
// Leaves the file no access control list beyond its mode, as the C
// library: ENODATA when it had none, ENOTSUP where the file system keeps none.
int OsAclRemove(int fd);

// A replace carries the old file's access control list and the user's
// extended attributes over to the new file as named byte strings, copied
// and compared, never read: the list is one of the names (a port whose
// system keeps it apart names it as it likes and reads and writes it here).
enum OsAttrKind {
    kOsAttrOther, // the system's own: left alone
    kOsAttrUser,  // an extended attribute of the file's users
    kOsAttrAcl,   // the access control list
};
OsAttrKind OsAttrKindOf(const char *name);
// The names, each ended by a NUL, into names (room bytes): their length;
// ERANGE when they do not fit, ENOTSUP where the file system keeps none.
ssize_t OsAttrList(int fd, char *names, size_t room);
// The value of name into value (room bytes): its size; ERANGE when it does
// not fit, ENODATA when the file has no such name.
ssize_t OsAttrGet(int fd, const char *name, char *value, size_t room);
// As the C library: sets name to value, replacing it.
int OsAttrSet(int fd, const char *name, const char *value, size_t size);
// As the C library: removes name; ENODATA when the file has no such name.
int OsAttrRemove(int fd, const char *name);

// For both sides: a buffer on the heap that grows until a call that fills
// it fits; fill(buffer, size) returns the size used, or -1 with errno
// ERANGE when the buffer is too small.
template <typename Fill> ssize_t OsGrown(char *&buffer, Fill fill)
{
    size_t size = 1024;
    for (;;) {
        char *bigger = static_cast<char *>(realloc(buffer, size));
        if (!bigger)
            return -1;
        buffer = bigger;
        ssize_t used = fill(buffer, size);
        if (used >= 0 || errno != ERANGE || size >= (64u << 20))
            return used;
        size *= 2;
    }
}

#endif
