#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store.h"

int StoreInstanceDir(std::string &dir)
{
    const char *env = getenv("DBCLIENT_INSTANCE");
    if (env && *env) {
        dir = env;
        return 0;
    }
    const char *home = getenv("HOME");
#ifdef _WIN32
    if (!home || !*home)
        home = getenv("USERPROFILE");
#endif
    if (!home || !*home) {
        dir = "$HOME/dbclient";
        return kStoreNoHome;
    }
    dir = StorePath(home, "dbclient");
    return 0;
}

std::string StoreErrorText(int err)
{
    if (err == kStoreNoHome)
        return "no home directory is set";
    if (err == ELOOP)
        return "the file is a symbolic link";
    if (err == EISDIR)
        return "not a regular file";
    return strerror(err);
}
