// Parser and updater of configuration files: never crash, and an update of
// a text that parses gives a text that parses to the new value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfgtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    uint16_t values[kCfgParamCount];
    std::string detail;
    if (CfgTextParse(text, values, detail) != 0) {
        if (detail.empty())
            abort();
        return 0;
    }
    size_t index = size % kCfgParamCount;
    uint16_t value = static_cast<uint16_t>(size * 7919);
    std::string updated = CfgTextUpdate(text, index, value);
    uint16_t after[kCfgParamCount];
    if (updated.size() <= kCfgTextMax && (CfgTextParse(updated, after, detail) != 0 || after[index] != value))
        abort();
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (i != index && updated.size() <= kCfgTextMax && after[i] != values[i])
            abort();
    return 0;
}
