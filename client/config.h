#ifndef DBCLIENT_CONFIG_H
#define DBCLIENT_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "cfgtext.h"
#include "failures.h"
#include "store.h"

// Reading and changing one database's configuration file: the replace
// protocol, written once over the objects of store.h, in the instance
// directory that the caller opened.

struct ConfigNames {
    char cfg[kStoreNameMax];  // NAME.cfg
    char lock[kStoreNameMax]; // NAME.lock, where the platform locks a file of its own
};

// What a failure was about, for the report: the step (failures.h), the
// file (its name in the instance directory), and why (an error of store.h
// or of failures.h).
struct ConfigFailure {
    int err;
    ConfigOp op;
    char name[kStoreNameMax];   // the file, in the instance directory
    char detail[kCfgDetailMax]; // kConfigBroken: the parser's reason; kStoreBusy: the time waited
};

// How long a call waits for the lock and for files that other programs
// hold: DBCLIENT_LOCK_TIMEOUT in whole seconds (0 to 3600), else
// kConfigLockWaitDefault.
constexpr unsigned kConfigLockWaitDefault = 10;
unsigned ConfigLockWaitSeconds();

// Room on the stack for a file of the usual size; a larger one is read
// again into room for the largest, on the heap. So a get does not grow the
// heap by 64 KiB, nor a set map and unmap 128 KiB, for a file of 40 bytes.
constexpr size_t kConfigTextRoom = 4096;

// Reads and parses the file. Returns 0, or -1 with failure filled in.
int ConfigRead(const StoreDir &dir, const ConfigNames &names, uint16_t *values, ConfigFailure &failure);

// Sets changes (later ones win) in the file: under the writers' lock, read
// again, update, check, write a new file with the old one's metadata, flush,
// replace, flush the directory. Returns 0, or -1 with failure filled in; the
// file is then as it was, except for kOpDirFlush (replaced, maybe not
// durably) and kStoreReplacedByOther.
int ConfigChange(const StoreDir &dir, const ConfigNames &names, const CfgChange *changes, size_t count,
                 ConfigFailure &failure);

#endif
