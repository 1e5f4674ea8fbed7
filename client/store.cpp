#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store.h"

int StoreInstanceDir(char *dir)
{
    const char *env = getenv("DBCLIENT_INSTANCE");
    if (env && *env) {
        if (strlen(env) >= kStorePathMax)
            return ENAMETOOLONG;
        strcpy(dir, env);
        return 0;
    }
    const char *home = getenv("HOME");
#ifdef _WIN32
    if (!home || !*home)
        home = getenv("USERPROFILE");
#endif
    if (!home || !*home) {
        strcpy(dir, "$HOME/dbclient");
        return kStoreNoHome;
    }
    return StorePath(dir, home, "dbclient");
}

const char *StoreErrorText(int err, char *scratch, size_t size)
{
    switch (err) {
    case kStoreNoHome:
        return "no home directory is set";
    case kStoreBusy:
        return "locked by another process";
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
    default:
        return StoreSystemText(err, scratch, size);
    }
}
