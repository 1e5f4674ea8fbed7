#include <cerrno>

#include "store.h"

int StoreInstanceDir(std::string &dir)
{
    if (StoreEnvGet("DBCLIENT_INSTANCE", dir) && !dir.empty())
        return 0;
    std::string home;
    bool found = StoreEnvGet("HOME", home) && !home.empty();
#ifdef _WIN32
    if (!found)
        found = StoreEnvGet("USERPROFILE", home) && !home.empty();
#endif
    if (!found) {
        dir = "$HOME/dbclient";
        return kStoreNoHome;
    }
    dir = StorePath(home, "dbclient");
    return 0;
}

std::string StoreErrorText(int err)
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
    default:
        return StoreSystemText(err);
    }
}
