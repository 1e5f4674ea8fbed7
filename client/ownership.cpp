#include "ownership.h"

#include "store.h"

namespace {

// A user's rights: bit n set when a request for the permissions n (r 4,
// w 2, x 1, together or not) is granted. A set of requests rather than of
// permissions, because a group entry grants a request only whole: read by
// one group and write by another is no right to open for both.
unsigned Requests(unsigned perm)
{
    unsigned granted = 0;
    for (unsigned want = 0; want < 8; want++)
        if ((want & ~perm) == 0)
            granted |= 1u << want;
    return granted;
}

bool InGroup(const OwnCreds &user, uint32_t gid)
{
    if (user.gid == gid)
        return true;
    for (size_t i = 0; i < user.count; i++)
        if (user.groups[i] == gid)
            return true;
    return false;
}

// The kernel's check of user against file, were owner the file's owner.
unsigned Rights(const OwnFile &file, uint32_t owner, const OwnCreds &user)
{
    if (user.uid == owner)
        return Requests((file.mode >> 6) & 7);
    for (size_t i = 0; i < file.namedCount; i++)
        if (!file.named[i].group && file.named[i].id == user.uid)
            return Requests(file.named[i].perm & file.mask);
    bool matched = false;
    unsigned granted = 0;
    if (InGroup(user, file.gid)) {
        matched = true;
        granted |= Requests(file.groupPerm & file.mask);
    }
    for (size_t i = 0; i < file.namedCount; i++) {
        if (file.named[i].group && InGroup(user, file.named[i].id)) {
            matched = true;
            granted |= Requests(file.named[i].perm & file.mask);
        }
    }
    return matched ? granted : Requests(file.mode & 7);
}

// What becoming the owner does to user: 0, or the refusal.
int Judged(const OwnFile &file, uint32_t writer, const OwnCreds &user)
{
    unsigned before = Rights(file, file.uid, user), after = Rights(file, writer, user);
    if (user.uid == writer)
        return (before & ~after) ? kStoreNotGroupWriter : 0;
    if (user.uid == file.uid && (before & ~after))
        return kStoreOwnerLockedOut;
    return before != after ? kStoreNotGroupWriter : 0;
}

// A user judged by the groups its account lists; one without an account by
// its number alone, except an old owner who is gone: nobody to lock out.
int AccountJudged(const OwnFile &file, uint32_t writer, uint32_t uid, const OwnLookup &lookup)
{
    OwnCreds user = {uid, 0, nullptr, 0};
    bool known = false;
    if (int err = lookup.account(lookup.context, uid, user, known))
        return err;
    user.uid = uid;
    if (!known) {
        if (uid == file.uid)
            return 0;
        // A number without an account still runs processes; no group we know of.
        user = {uid, 0xFFFFFFFFu, nullptr, 0};
    }
    return Judged(file, writer, user);
}

} // namespace

int OwnershipCheck(const OwnFile &file, const OwnCreds &writer, const OwnLookup &lookup)
{
    if (writer.uid == 0 || writer.uid == file.uid)
        return 0;
    if (!InGroup(writer, file.gid))
        return kStoreNotGroupWriter;
    // The old owner first: losing a right is the refusal that says so.
    if (file.uid != 0)
        if (int err = AccountJudged(file, writer.uid, file.uid, lookup))
            return err;
    if (int err = Judged(file, writer.uid, writer))
        return err;
    if (int err = AccountJudged(file, writer.uid, writer.uid, lookup))
        return err;
    for (size_t i = 0; i < file.namedCount; i++) {
        uint32_t id = file.named[i].id;
        if (file.named[i].group || id == 0 || id == file.uid || id == writer.uid)
            continue;
        if (int err = AccountJudged(file, writer.uid, id, lookup))
            return err;
    }
    // Everyone else is matched by group alone: a member of the owning group,
    // of each named group, and nobody's member. (uid_t)-1 is no user.
    const uint32_t nobody = 0xFFFFFFFFu;
    OwnCreds member = {nobody, file.gid, nullptr, 0};
    if (int err = Judged(file, writer.uid, member))
        return err;
    for (size_t i = 0; i < file.namedCount; i++) {
        if (!file.named[i].group)
            continue;
        member = {nobody, file.named[i].id, nullptr, 0};
        if (int err = Judged(file, writer.uid, member))
            return err;
    }
    OwnCreds outsider = {nobody, nobody, nullptr, 0};
    return Judged(file, writer.uid, outsider);
}
