#include <cerrno>
#include <cstring>

#include "store.h"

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
