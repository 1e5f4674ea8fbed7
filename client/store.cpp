#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store.h"

static bool Unset(int err, const char *value)
{
    return err == ENOENT || (!err && !*value);
}

int StoreInstanceDir(char *dir)
{
    dir[0] = '\0';
    int err = StoreEnvGet("DBCLIENT_INSTANCE", dir);
    if (!Unset(err, dir))
        return err;
    char *home = static_cast<char *>(malloc(kStorePathMax));
    if (!home)
        return ENOMEM;
    err = StoreEnvGet("HOME", home);
#ifdef _WIN32
    if (Unset(err, home))
        err = StoreEnvGet("USERPROFILE", home);
#endif
    if (Unset(err, home)) {
        strcpy(dir, "$HOME/dbclient");
        err = kStoreNoHome;
    } else if (!err) {
        err = StorePath(dir, home, "dbclient");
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
        return "its owner cannot be kept";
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
        return "its owner would lose access to it";
    default:
        return StoreSystemText(err, scratch, size);
    }
}
