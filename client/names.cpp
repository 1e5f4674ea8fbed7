#include "names.h"

#include <cstring>

static bool NameCharValid(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '#';
}

static bool NameReserved(const std::string &upper)
{
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *device : kDevices)
        if (upper == device)
            return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

bool DbNameCanonical(const char *name, std::string &upper)
{
    size_t length = strnlen(name, kDbNameMax + 1);
    if (length == 0 || length > kDbNameMax)
        return false;
    upper.assign(name, length);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!NameCharValid(c))
            return false;
    }
    return upper[0] >= 'A' && upper[0] <= 'Z' && !NameReserved(upper);
}
