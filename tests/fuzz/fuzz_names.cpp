// Name validation: whatever it accepts is short, plain, and a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string name(reinterpret_cast<const char *>(data), size);
    std::string upper;
    if (!DbNameCanonical(name.c_str(), upper))
        return 0;
    if (upper.empty() || upper.size() > kDbNameMax)
        abort();
    for (char c : upper)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '#'))
            abort();
    std::string again;
    if (!DbNameCanonical(upper.c_str(), again) || again != upper)
        abort();
    return 0;
}
