#ifndef DBCLIENT_CONFIG_H
#define DBCLIENT_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "cfgtext.h"
#include "store.h"

// Reading and changing one database's configuration file: the replace
// protocol, written once over the primitives of store.h.

struct ConfigFiles {
    char cfgPath[kStorePathMax];  // NAME.cfg
    char lockPath[kStorePathMax]; // NAME.lock, where the platform locks a file of its own
    char tempPath[kStorePathMax]; // the writer's temporary file, once made
};

// What a failure was about, for the report: the operation, the file, and
// why (an error of store.h or one of the codes below).
enum ConfigOp : char {
    kOpRead = 'R',       // reading the configuration file
    kOpChange = 'C',     // changing the configuration file
    kOpLock = 'L',       // locking the configuration (on StoreLockFile)
    kOpTempCreate = 'T', // creating the temporary file
    kOpTempWrite = 'W',  // writing the temporary file
    kOpTempFlush = 'F',  // flushing the temporary file
    kOpReplace = 'P',    // replacing the configuration file with the temporary one
    kOpDirFlush = 'D',   // flushing the directory after the replace
};

constexpr int kConfigBroken = -20;   // the text does not parse; detail says why
constexpr int kConfigTooLarge = -21; // the change would pass kCfgTextMax

struct ConfigFailure {
    int err;
    ConfigOp op;
    const char *path;           // one of the ConfigFiles paths
    char detail[kCfgDetailMax]; // kConfigBroken: the parser's reason; kStoreBusy: the time waited
};

// Reads and parses the file. Returns 0, or -1 with failure filled in.
int ConfigRead(const ConfigFiles &files, uint16_t *values, ConfigFailure &failure);

// Sets changes (later ones win) in the file: under the writers' lock, read
// again, update, check, write a new file with the old one's metadata, flush,
// replace, flush the directory. Returns 0, or -1 with failure filled in; the
// file is then as it was, except for kOpDirFlush (replaced, maybe not
// durably).
int ConfigChange(ConfigFiles &files, const CfgChange *changes, size_t count, ConfigFailure &failure);

// How long a writer waits for the lock: DBCLIENT_LOCK_TIMEOUT in whole
// seconds (0 to 3600), else kConfigLockWaitDefault.
constexpr unsigned kConfigLockWaitDefault = 10;
unsigned ConfigLockWaitSeconds();

#endif
