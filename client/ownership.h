#ifndef DBCLIENT_OWNERSHIP_H
#define DBCLIENT_OWNERSHIP_H

#include <cstddef>
#include <cstdint>

// Who may replace a file that another user owns. Only root can give a file
// away, so a set by anyone else makes the writer the new file's owner, with
// the old file's group, mode and access control list. That is allowed only
// when nobody's access changes, as the kernel decides it (the owner's entry;
// a named user's entry under the mask; else every group entry that matches,
// under the mask, one of which must grant the whole request; else the
// others' entry), except that the writer, now the owner, keeps at least
// every right it had. Judged here from plain records, with no system call:
// what the account database says comes from the caller's lookup.

// A named entry of the access control list.
struct OwnAclEntry {
    bool group; // a named group, else a named user
    uint32_t id;
    unsigned perm; // r 4, w 2, x 1
};

struct OwnFile {
    uint32_t uid;
    uint32_t gid;
    unsigned mode;      // permission bits: the owner's and the others' entries
    unsigned groupPerm; // the owning group's entry: the ACL's, else the mode's group bits
    unsigned mask;      // the ACL's mask; 7 where there is none
    const OwnAclEntry *named;
    size_t namedCount;
};

// A user as the kernel matches it against the entries: its user and group,
// and its supplementary groups.
struct OwnCreds {
    uint32_t uid;
    uint32_t gid;
    const uint32_t *groups;
    size_t count;
};

// The account database: fills creds (uid set by the caller; groups valid
// until the next call) and known, false when there is no such account.
// Returns 0 or an errno value.
struct OwnLookup {
    int (*account)(void *context, uint32_t uid, OwnCreds &creds, bool &known);
    void *context;
};

// 0 when writer may replace the file as the rule above says: root, the
// owner, or a member of the file's group (the new file must keep that
// group). Otherwise kStoreOwnerLockedOut when the old owner would lose a
// right, kStoreNotGroupWriter when the writer is not of the group or anyone
// else's access would change, or the lookup's error. Judged: the old owner
// and each named user by their accounts (an old owner without an account
// has nobody to lock out), the writer as its process holds its groups and
// as its account lists them, a member of the owning group and of each
// named group, and anyone else.
int OwnershipCheck(const OwnFile &file, const OwnCreds &writer, const OwnLookup &lookup);

#endif
