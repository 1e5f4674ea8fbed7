/*
 * Folds a database name to upper case and validates it in one pass, with the first-letter and
 * device-name tests made on the folded copy, so con is refused just as CON is.
 */
#include "names.h"

#include <cstring>

static bool NameCharValid(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '#';
}

static bool NameReserved(const char *upper, size_t length)
{
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *device : kDevices)
        if (strcmp(upper, device) == 0)
            return true;
    // COM1 to COM9 and LPT1 to LPT9 are refused, while COM0 and COM10 pass.
    return length == 4 && (memcmp(upper, "COM", 3) == 0 || memcmp(upper, "LPT", 3) == 0) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool DbNameCanonical(const char *name, char *upper)
{
    // A longer name counts as 16, without a search for its end.
    size_t length = strnlen(name, kDbNameMax + 1);
    upper[0] = '\0';
    if (length == 0 || length > kDbNameMax)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (!NameCharValid(c))
            return false;
        upper[i] = c;
    }
    upper[length] = '\0';
    return upper[0] >= 'A' && upper[0] <= 'Z' && !NameReserved(upper, length);
}
