// Name validation: whatever it accepts is short, plain, and a fixed point.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "names.h"

// Runs DbNameCanonical on the input, then on its own result; any broken check aborts, which the
// fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Adds the terminator that data lacks; an embedded NUL ends the name early, so "AB\0C" tests
    // only "AB".
    std::string name(reinterpret_cast<const char *>(data), size);
    char upper[kDbNameMax + 1];
    if (!DbNameCanonical(name.c_str(), upper))
        return 0;
    size_t length = strlen(upper);
    if (length == 0 || length > kDbNameMax)
        abort();
    for (size_t i = 0; i < length; i++) {
        char c = upper[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '#'))
            abort();
    }
    // Separate from upper, which the comparison still needs intact.
    char again[kDbNameMax + 1];
    if (!DbNameCanonical(upper, again) || strcmp(again, upper) != 0)
        abort();
    return 0;
}
