// Parser and updater of configuration files: never crash, and every change
// the store would accept fits the limit and parses back to the new value
// with the other parameters kept.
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
    const CfgChange change = {size % kCfgParamCount, static_cast<uint16_t>(size * 7919)};
    std::string changed;
    int refused = CfgTextChange(text, &change, 1, changed, detail);
    if (refused == kCfgRefusedTooLarge)
        return 0;
    uint16_t after[kCfgParamCount];
    if (refused != 0 || changed.size() > kCfgTextMax || CfgTextParse(changed, after, detail) != 0)
        abort();
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (after[i] != (i == change.index ? change.value : values[i]))
            abort();
    return 0;
}
