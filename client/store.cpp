/*
 * Finds the instance directory by asking environment variables in order of precedence, with source
 * set before each query so that a failure names the variable it came from.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store.h"

// An overlong value is not unset: it ends the search with its error instead of falling through to
// the next variable.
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
        // For an overlong value, home holds its shortened start, which dir passes on.
        memcpy(dir, home, strlen(home) + 1);
    }
    free(home);
    return err;
}
