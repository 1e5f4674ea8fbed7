#ifndef DBCLIENT_CFGTEXT_H
#define DBCLIENT_CFGTEXT_H

#include <cstddef>
#include <cstdint>

// A database's configuration file is plain text, one "NAME = VALUE" per line;
// blank lines and lines starting with '#' are kept but not read. Every
// parameter is a 16-bit unsigned number.
struct CfgParamInfo {
    uint32_t token;
    const char *name;
    uint16_t defaultValue;
};

constexpr size_t kCfgParamCount = 2;
extern const CfgParamInfo kCfgParams[kCfgParamCount];

// Largest configuration file the library reads.
constexpr size_t kCfgTextMax = 64 * 1024;

// Returns the index of token in kCfgParams, or -1.
int CfgParamIndex(uint32_t token);

// Room for the reason of a refusal, such as "line 3: unknown parameter".
constexpr size_t kCfgDetailMax = 160;
// The longest unknown name a reason quotes whole.
constexpr size_t kCfgNameShownMax = 40;

// Reads every parameter of text into values (kCfgParamCount entries, each
// parameter not mentioned keeps its default). A leading UTF-8 byte order
// mark is allowed. Returns 0, or -1 with detail (kCfgDetailMax bytes) set.
int CfgTextParse(const char *text, size_t size, uint16_t *values, char *detail);

// One parameter to set: its index in kCfgParams and its value.
struct CfgChange {
    size_t index;
    uint16_t value;
};

// Why CfgTextChange refused.
constexpr int kCfgRefusedBroken = -1;   // text, or the result, does not parse; detail says why
constexpr int kCfgRefusedTooLarge = -2; // the result would not fit capacity

// Writes text with changes made (later ones win) into out, which holds
// capacity bytes (at most kCfgTextMax), and its length into outSize: each
// parameter's line is rewritten in place, or a line is appended in the
// file's own line end; comments, other lines, line ends and a byte order
// mark stay as they were. The result is accepted only if a reader would
// accept it: it fits capacity and parses back to the new values with every
// other parameter kept. Returns 0 or a refusal.
int CfgTextChange(const char *text, size_t size, const CfgChange *changes, size_t count, char *out,
                  size_t &outSize, char *detail, size_t capacity = kCfgTextMax);

#endif
