#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store.h"

static bool Unset(int err, const char *value)
{
    return err == ENOENT || (!err && !*value);
}

int StoreInstanceDir(char *dir, StoreSource &source)
{
    dir[0] = '\0';
    source = {"DBCLIENT_INSTANCE", 0};
    int err = StoreEnvGet(source.variable, dir, kStorePathMax, source.length);
    if (!Unset(err, dir))
        return err;
    char *home = static_cast<char *>(malloc(kStorePathMax));
    if (!home)
        return ENOMEM;
    source = {"HOME", 0};
    err = StoreEnvGet(source.variable, home, kStorePathMax, source.length);
#ifdef _WIN32
    if (Unset(err, home)) {
        source = {"USERPROFILE", 0};
        err = StoreEnvGet(source.variable, home, kStorePathMax, source.length);
    }
#endif
    if (Unset(err, home)) {
        memcpy(dir, "$HOME/dbclient", sizeof "$HOME/dbclient");
        source = {"HOME", 0};
        err = kStoreNoHome;
    } else if (!err) {
        err = StorePath(dir, home, "dbclient");
    } else {
        memcpy(dir, home, strlen(home) + 1);
    }
    free(home);
    return err;
}

const char *StoreErrorText(int err, char *scratch, size_t size)
{
    switch (err) {
    case kStoreNoHome:
        return "no home directory is set";
    case kStoreBusy:
        return "in use by another program";
    case kStoreMoved:
        return "another process replaced or removed the file meanwhile";
    case kStoreOwnerLost:
#ifdef _WIN32
        // Met only where the writer's account lacks the privilege.
        return "its owner cannot be kept, since giving the new file to another account takes the privilege to restore "
               "files (SeRestorePrivilege), which an administrator holds and this account does not";
#else
        return "its owner cannot be kept";
#endif
    case kStoreGroupLost:
        return "its group cannot be kept";
    case kStoreAclLost:
        return "its access control list cannot be kept";
    case kStoreAttrLost:
        return "its extended attributes cannot be kept";
    case kStoreNotRegular:
        return "not a regular file";
    case kStoreLink:
        return "the file is a symbolic link";
    case kStoreOwnerLockedOut:
        return "a set by another user makes that user the file's owner, and its present owner would lose "
               "access to it";
    case kStoreNotGroupWriter:
        return "a set by another user makes that user the file's owner, which is allowed only to a member of "
               "its group and only where nobody's access to the file changes by it";
    case kStoreSticky:
        return "the instance directory is sticky (chmod +t), which lets only a file's owner replace it";
    case kStoreProtected:
        return "the file or the instance directory is marked append-only or immutable (chattr +a or +i)";
    case kStoreReadOnly:
        return "the file has the read-only attribute, which keeps it from being changed (attrib -r clears it)";
    case kStoreHardLinked:
        return "the file has other names (hard links), which a set would separate from it";
    case kStoreNotUnicode:
        return "its name is not valid Unicode (it holds half of a surrogate pair, shown as U+FFFD)";
    case kStoreLeftover:
        return "the set failed and this file could not be removed; it stays";
    case kStoreChangedMeanwhile:
        return "another process changed the file while the set ran, and the new file could not be given that "
               "change";
    case kStoreReplacedByOther:
        return "another process put a file of its own in its place during the replace; check the file";
    default:
        return StoreSystemText(err, scratch, size);
    }
}
