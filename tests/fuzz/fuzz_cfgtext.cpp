// Parser and updater of configuration files: never crash, and every change
// the store would accept fits the limit and parses back to the new value
// with the other parameters kept.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cfgtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    uint16_t values[kCfgParamCount];
    char detail[kCfgDetailMax];
    if (CfgTextParse(text, size, values, detail) != 0) {
        if (detail[0] == '\0')
            abort();
        return 0;
    }
    const CfgChange change = {size % kCfgParamCount, static_cast<uint16_t>(size * 7919)};
    std::vector<char> changed(kCfgTextMax);
    size_t changedSize = 0;
    int refused = CfgTextChange(text, size, &change, 1, changed.data(), changedSize, detail);
    if (refused == kCfgRefusedTooLarge)
        return 0;
    uint16_t after[kCfgParamCount];
    if (refused != 0 || changedSize > kCfgTextMax || CfgTextParse(changed.data(), changedSize, after, detail) != 0)
        abort();
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (after[i] != (i == change.index ? change.value : values[i]))
            abort();
    return 0;
}
