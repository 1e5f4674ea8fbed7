#ifndef DBCLIENT_CFGTEXT_H
#define DBCLIENT_CFGTEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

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

// A leading UTF-8 byte order mark is allowed and kept.
// Reads every parameter of text into values (kCfgParamCount entries, each
// parameter not mentioned keeps its default). Returns 0, or -1 with detail
// set to a short reason such as "line 3: unknown parameter".
int CfgTextParse(const std::string &text, uint16_t *values, std::string &detail);

// Returns text, which must parse, with the parameter at index set to value:
// its line rewritten in place, or a new line appended in the file's own line
// end. Comments, other lines and line ends stay as they were.
std::string CfgTextUpdate(const std::string &text, size_t index, uint16_t value);

// One parameter to set: its index in kCfgParams and its value.
struct CfgChange {
    size_t index;
    uint16_t value;
};

// Why CfgTextChange refused.
constexpr int kCfgRefusedBroken = -1;   // text, or the result, does not parse; detail says why
constexpr int kCfgRefusedTooLarge = -2; // the result would pass kCfgTextMax

// Applies changes to text (later ones win) into changed, and accepts the
// result only if a reader would: it fits kCfgTextMax and parses back to the
// new values with every other parameter kept. Returns 0 or a refusal.
int CfgTextChange(const std::string &text, const CfgChange *changes, size_t count, std::string &changed,
                  std::string &detail);

#endif
