#ifndef DBCLIENT_STORE_H
#define DBCLIENT_STORE_H

#include <cstddef>
#include <cstdint>

// The file system under the instance: small primitives, one implementation
// per platform (store_posix.cpp, store_win.cpp). The replace protocol that
// uses them is written once, in config.cpp. Functions return 0, an errno
// value or one of the kStore codes below; they never print.

// Codes of our own, below zero so that they never meet an errno value.
constexpr int kStoreNoHome = -1;      // the default instance needs a home directory
constexpr int kStoreBusy = -2;        // another process holds the lock
constexpr int kStoreMoved = -3;       // the file was replaced or removed by someone else meanwhile
constexpr int kStoreOwnerLost = -4;   // the new file could not be given the old one's owner
constexpr int kStoreGroupLost = -5;   // ... its group
constexpr int kStoreAclLost = -6;     // ... its access control list
constexpr int kStoreAttrLost = -7;    // ... its extended attributes
constexpr int kStoreNotRegular = -8;  // a directory, FIFO, device or socket where a file belongs
constexpr int kStoreLink = -9;        // a link where a file belongs; never followed
constexpr int kStoreOwnerLockedOut = -10; // the owner would lose access to the file
// Windows: this plus a system error code that has no errno equivalent, so
// that the report can give the system's own text for it.
constexpr int kStoreSystemBase = 0x10000;

// An open file, or kStoreNone.
typedef intptr_t StoreHandle;
constexpr StoreHandle kStoreNone = -1;

// Room for a path the library builds, with its NUL; longer is ENAMETOOLONG.
#ifdef _WIN32
constexpr size_t kStorePathMax = 3 * 32768; // the longest wide path, in UTF-8
#else
constexpr size_t kStorePathMax = 4096;
#endif

// dir joined with a file name, with the separator that dir already uses,
// into out (kStorePathMax bytes).
int StorePath(char *out, const char *dir, const char *name);

// The environment variable name, in UTF-8, into value (kStorePathMax
// bytes): 0, ENOENT when unset, ENAMETOOLONG when longer.
int StoreEnvGet(const char *name, char *value);

// DBCLIENT_INSTANCE when set and not empty, else "dbclient" in the home
// directory (HOME; on Windows HOME or else USERPROFILE), into dir
// (kStorePathMax bytes). Returns kStoreNoHome, with dir showing the
// default's form, when there is no home.
int StoreInstanceDir(char *dir);

// 0 when dir is a directory whose entries can be looked up.
int StoreDirCheck(const char *dir);

// Opens a regular file for reading. Never follows a link and never waits:
// a FIFO, device or directory is refused before it is opened for reading.
int StoreOpen(const char *path, StoreHandle &file);
// Reads all of an open file into text (kCfgTextMax + 1 bytes): at most
// kCfgTextMax bytes, else EFBIG.
int StoreReadAll(StoreHandle file, char *text, size_t &size);
void StoreClose(StoreHandle file);

// 0 when path is a regular file that this process may replace; EACCES also
// when the file has no write permission at all, which root honours too.
int StoreWritable(const char *path);
bool StoreExists(const char *path);

// The writers' lock of one configuration file, open as cfg. Where a file
// can be replaced while open (POSIX) the lock is on cfg itself and lock is
// cfg; elsewhere it is on a plain file at lockPath, never made through an
// existing entry. Tries once: kStoreBusy when another process holds it.
int StoreLockTry(StoreHandle cfg, const char *lockPath, StoreHandle &lock);
// The file that the lock is taken on, for reports.
const char *StoreLockFile(const char *cfgPath, const char *lockPath);
// True while cfg (and the lock file) are still the files at their paths: a
// writer that locked a file that has since been replaced must lock again.
bool StoreLockCurrent(StoreHandle cfg, const char *cfgPath, StoreHandle lock, const char *lockPath);
// Ends the lock and closes lock (cfg too, where lock is cfg).
void StoreUnlock(StoreHandle lock);
// Where a file that is open cannot be replaced (Windows), readers hold the
// lock file shared while they read; elsewhere lock is kStoreNone.
void StoreReadLock(const char *lockPath, StoreHandle &lock);

// This writer's temporary file for path, into out (kStorePathMax bytes): a
// name no other writer uses while this one holds the lock. attempt 0 is the
// usual name; later attempts give other names for when an entry at the
// usual one cannot be removed.
int StoreTempPath(char *out, const char *path, int attempt);
// Removes the entry at path itself (never what a link points to); 0 also
// when there is none.
int StoreRemove(const char *path);
// Creates path exclusively, private to this user, for writing.
int StoreTempCreate(const char *path, StoreHandle &file);
// Whether a file can be moved while open. Where it can (POSIX), the
// temporary file stays open, and locked, until it has replaced the old one;
// elsewhere it is closed first.
#ifdef _WIN32
constexpr bool kStoreReplaceOpen = false;
#else
constexpr bool kStoreReplaceOpen = true;
#endif
// Gives to the file the owner, group, mode, access control list and user
// extended attributes of from, or fails with one of kStore*Lost.
int StoreMetaCopy(StoreHandle from, StoreHandle to);
int StoreWrite(StoreHandle file, const char *text, size_t size);
int StoreSync(StoreHandle file);
// Closes file; a failure means its data may not have been written.
int StoreCloseChecked(StoreHandle file);
// True while path names the open file.
bool StoreSame(const char *path, StoreHandle file);
// Which file an open file is; stays valid after it is closed.
struct StoreId {
    uint64_t volume;
    uint64_t index;
};
int StoreIdOf(StoreHandle file, StoreId &id);
// Moves the temporary file tempId, at tempPath, over path: atomically where
// the platform can. kStoreMoved when another file stands at tempPath
// (refused) or came to path (found after the move).
int StoreReplace(const char *tempPath, const StoreId &tempId, const char *path);
// Flushes the directory holding path, so that a rename survives a crash.
int StoreDirSync(const char *path);

// A monotonic clock in milliseconds, and a pause.
uint64_t StoreNowMs();
void StoreSleepMs(unsigned ms);

// A short reason for an error of the functions above: a constant text, or
// one written into scratch (size bytes).
const char *StoreErrorText(int err, char *scratch, size_t size);
// The system's text for one of its own errors, likewise.
const char *StoreSystemText(int err, char *scratch, size_t size);

#endif
