#ifndef DBCLIENT_STORE_H
#define DBCLIENT_STORE_H

#include <cstddef>
#include <cstdint>

// The file system under the instance: a few owned objects over one
// directory, one implementation per platform (store_posix.cpp,
// store_win.cpp). The replace protocol that uses them is written once, in
// config.cpp, with the one wait of a call: no primitive here waits for
// another program or takes a deadline; where something is held elsewhere it
// answers kStoreBusy at once, having changed nothing, and may be tried again.
// Where the platforms truly differ, StoreCapsGet says so and config.cpp
// branches on it; every primitive means the same everywhere. Functions
// return 0, an errno value or one of the kStore codes below; they never
// print and never end the process.
//
// Calling sequence
//   StoreDirOpen(path)                    once per call; every later step is
//                                         relative to it, so nobody can steer
//                                         the call to another directory
//   get:  StoreLockTry(shared, where caps.openBlocksReplace), StoreFileOpen,
//         StoreFileRead, StoreFileClose, StoreLockRelease
//   set:  StoreFileOpen(cfg), StoreMayReplace(cfg), then StoreLockTry
//         (kStoreBusy: pause, open again) and StoreLockCurrent (false:
//         release, open again); under the lock StoreMayReplace again,
//         StoreFileRead (then StoreFileClose where caps.openBlocksReplace),
//         StoreTempCreate, StoreTempWrite and StoreTempMetaCopy (in the order
//         of caps.metaBeforeText), StoreTempSync, StoreLockCurrent again, then
//         StoreTempCommit (kStoreBusy: pause, commit again) or
//         StoreTempRollback, then StoreCommitSync; StoreLockRelease,
//         StoreFileClose
//   StoreDirClose
//
// Error handling
//   A failed Open, Create or Try leaves nothing to release. StoreTempCommit
//   consumes the temporary file unless it succeeds (StoreCommitSync then
//   ends it) or answers kStoreBusy (it stays, to be committed again or rolled
//   back); StoreTempRollback consumes it whatever it returns. Consumed on
//   failure, it has been removed, unless the removal itself was refused,
//   which they report as kStoreLeftover with the name kept in the object.

// Codes of our own, below zero so that they never meet an errno value.
constexpr int kStoreNoHome = -1;      // the default instance needs a home directory
constexpr int kStoreBusy = -2;        // another process holds the lock or the file: try again
constexpr int kStoreMoved = -3;       // the file was replaced or removed by someone else meanwhile
constexpr int kStoreOwnerLost = -4;   // the new file could not be given the old one's owner
constexpr int kStoreGroupLost = -5;   // ... its group
constexpr int kStoreAclLost = -6;     // ... its access control list
constexpr int kStoreAttrLost = -7;    // ... its extended attributes
constexpr int kStoreNotRegular = -8;  // a directory, FIFO, device or socket where a file belongs
constexpr int kStoreLink = -9;        // a link where a file belongs; never followed
constexpr int kStoreOwnerLockedOut = -10; // the owner would lose access to the file
constexpr int kStoreNotGroupWriter = -11; // the writer may write but must not become the owner
constexpr int kStoreSticky = -12;         // a sticky directory lets only the owner replace the file
constexpr int kStoreLeftover = -13;       // a temporary file that could not be removed stays
constexpr int kStoreReplacedByOther = -14; // after the replace another file stands at the name
constexpr int kStoreProtected = -15;       // the file or its directory is append-only or immutable
constexpr int kStoreNotUnicode = -16;      // a name holds a lone surrogate (Windows)
constexpr int kStoreHardLinked = -17;      // the file has other names a replace would separate from it
constexpr int kStoreChangedMeanwhile = -18; // the file's owner changed its access while the set ran
constexpr int kStoreReadOnly = -19;        // the file carries the read-only attribute (Windows)
// Windows: this plus a system error code that has no errno equivalent, so
// that the report can give the system's own text for it.
constexpr int kStoreSystemBase = 0x10000;

// Room for a path the library builds, with its NUL; longer is ENAMETOOLONG.
#ifdef _WIN32
constexpr size_t kStorePathMax = 3 * 32768; // the longest wide path, in UTF-8
#else
constexpr size_t kStorePathMax = 4096;
#endif
// Room for a file name inside the instance, temporary names included.
constexpr size_t kStoreNameMax = 96;

// Which file an open file is; stays valid after it is closed. version
// changes with what the file holds (its size and times), so that a change
// made in place by a program that takes no lock still shows.
struct StoreId {
    uint64_t volume;
    uint64_t index;
    uint64_t version;
};

// What the system gives for an open file, and for the open directory.
#ifdef _WIN32
using StoreHandle = void *; // a HANDLE
constexpr StoreHandle kStoreNoHandle = nullptr;
struct StoreWinDir; // the directory's handle, identity and path as the system takes it
using StoreDirHandle = StoreWinDir *;
constexpr StoreDirHandle kStoreNoDir = nullptr;
#else
using StoreHandle = int; // a file descriptor
constexpr StoreHandle kStoreNoHandle = -1;
using StoreDirHandle = int;
constexpr StoreDirHandle kStoreNoDir = -1;
#endif

// The instance directory, open. path is as the user gave it, for reports.
struct StoreDir {
    StoreDirHandle handle;
    const char *path;
};

// An open file of the instance; name is its entry in the directory.
struct StoreFile {
    StoreHandle handle;
    StoreId id;
    const char *name;
};

// A lock held on the file name (for reports), which is the file id.
struct StoreLock {
    StoreHandle handle;
    StoreId id;
    const char *name;
};

// What StoreTempCommit found changed on the old file, for its report.
constexpr size_t kStoreChangedMax = 128;

// A writer's temporary file, from its creation until commit or rollback.
struct StoreTemp {
    StoreHandle handle;
    StoreId id;
    char name[kStoreNameMax];
    char changed[kStoreChangedMax]; // set with kStoreChangedMeanwhile
    // Until when a refused replace is taken for a handle that another
    // program is still closing (Windows), and answered kStoreBusy; denied
    // is then that refusal, what happened should the wait end meanwhile
    // (0 where the busy answer is another program's hold).
    uint64_t graceUntil;
    int denied;
};

// How the platform's files differ where the replace protocol must follow.
struct StoreCaps {
    // A file open for reading keeps it from being replaced (Windows). Then
    // the writers' lock is a file of its own (NAME.lock), readers hold it
    // shared while they read where they can have it at once, and every
    // reader closes the file as soon as it has read it. Elsewhere the lock
    // is on the configuration file itself and readers take none.
    bool openBlocksReplace;
    // The temporary file takes the old one's metadata before its text
    // (Windows: compression and the named streams come best before the
    // data); elsewhere after it, since a write clears the set-id bits.
    bool metaBeforeText;
};
StoreCaps StoreCapsGet();

// dir joined with a file name, with the separator that dir already uses,
// into out (kStorePathMax bytes).
int StorePath(char *out, const char *dir, const char *name);

// The environment variable name, in UTF-8, into value (room bytes), read as
// the system keeps it (on Windows in Unicode, not the C library's ANSI
// copy): 0, ENOENT when unset, ENAMETOOLONG when longer; value then holds
// its start and "..." (cut to room), and length its length in bytes.
constexpr size_t kStoreEnvStartMax = 24;
int StoreEnvGet(const char *name, char *value, size_t room, size_t &length);

// Where the instance is: DBCLIENT_INSTANCE when set and not empty, else
// "dbclient" in the home directory (HOME; on Windows HOME or else
// USERPROFILE), into dir (kStorePathMax bytes). source names the variable
// that gave it; length is that variable's length. Returns kStoreNoHome, with
// dir showing the default's form, when there is no home.
struct StoreSource {
    const char *variable;
    size_t length;
};
int StoreInstanceDir(char *dir, StoreSource &source);

// Opens the directory at path, following the path as it is now.
int StoreDirOpen(const char *path, StoreDir &dir);
void StoreDirClose(StoreDir &dir);
// Whether an entry of that name is in the directory.
bool StoreExists(const StoreDir &dir, const char *name);

// Opens a regular file of the directory for reading. Never follows a link
// and never hangs: a FIFO, device or directory is refused; a file that
// another program holds against opening is kStoreBusy (Windows).
int StoreFileOpen(const StoreDir &dir, const char *name, StoreFile &file);
// Reads all of the file into text (max + 1 bytes): at most max bytes, else
// EFBIG; kStoreBusy where another program's byte-range lock keeps the bytes
// from being read (Windows). Either way the file can be read again.
int StoreFileRead(const StoreFile &file, char *text, size_t max, size_t &size);
// Closes the file; its name and identity stay.
void StoreFileClose(StoreFile &file);

// 0 when this process may replace the open file: it may write it, the file
// is not protected against it, it has no other name that the replace would
// separate from it, and the replace changes nobody's access
// (kStoreNotGroupWriter, kStoreOwnerLockedOut, kStoreSticky, kStoreProtected,
// kStoreReadOnly, kStoreHardLinked, EACCES).
int StoreMayReplace(const StoreDir &dir, const StoreFile &file);

// How many names (hard links) the open file has, for a report.
int StoreLinkCount(const StoreFile &file, unsigned long &count);

// The name of the file's owner (its account, else its number), for a
// report that names who may change the file.
int StoreOwnerName(const StoreFile &file, char *name, size_t size);

// For an instance directory that this process may not use: the names of
// its owner and group (accounts, else their numbers), and whether its group
// may use it, so that a report can say whom to ask. ENOSYS where access is
// not a matter of owner and group (Windows), EPERM where the directory is
// this process's own (nobody else to ask), or the error of looking.
int StoreDirOwners(const char *path, char *owner, size_t ownerSize, char *group, size_t groupSize,
                   bool &groupMayUse);

// Tries once to lock the file at name, never through a link: kStoreBusy
// when another process holds it in a way that excludes this one (shared
// locks exclude only an exclusive one). With create a missing file is made
// (a lock file of its own), never through an entry that is there. kStoreMoved
// when another file came to the name while it was being opened for the lock
// (then open cfg again and try again). lock.name is set even on failure.
enum StoreLockMode { kStoreLockShared, kStoreLockExclusive };
int StoreLockTry(const StoreDir &dir, const char *name, StoreLockMode mode, bool create, StoreLock &lock);
// True while cfg and the lock's file are still the files at their names, and
// cfg unchanged since it was opened: a writer that locked a file that has
// since been replaced must lock again, and one that finds cfg changed must
// not replace it.
bool StoreLockCurrent(const StoreDir &dir, const StoreFile &cfg, const StoreLock &lock);
void StoreLockRelease(StoreLock &lock);

// Creates this writer's temporary file for cfg, private to this user and
// under a name no other writer uses while this one holds the lock; a
// leftover of this user's own at that name is removed first.
int StoreTempCreate(const StoreDir &dir, const StoreFile &cfg, StoreTemp &temp);
// Gives the temporary file the owner, group, mode, access control list,
// attributes and named streams or extended attributes of from, the file at
// from.name in dir, or fails with one of kStore*Lost.
int StoreTempMetaCopy(const StoreDir &dir, StoreTemp &temp, const StoreFile &from);
int StoreTempWrite(StoreTemp &temp, const char *text, size_t size);
int StoreTempSync(StoreTemp &temp);
// Moves the temporary file over cfg.name, atomically where the platform can,
// once it is checked to be the file this writer made and cfg to be as it
// was checked: kStoreMoved when either changed (nothing replaced), or
// kStoreReplacedByOther when another file came to the name in the moment of
// the move. cfg made read-only or given another name meanwhile is
// kStoreReadOnly or kStoreHardLinked, and nothing is replaced. Another
// program that holds cfg is kStoreBusy. Where the old file stays open
// (POSIX), it is then compared with what was checked: a change of its mode,
// group, ACL or attributes made meanwhile is given to the new file when this
// writer may still replace it, else (and for any other change) the replace
// stands and kStoreChangedMeanwhile says what changed, in temp.changed.
int StoreTempCommit(const StoreDir &dir, StoreTemp &temp, const StoreFile &cfg);
// After a commit that replaced the file (0 or kStoreChangedMeanwhile):
// makes the replace durable and ends the temporary file's handle. Flushes
// the directory, or where it cannot be opened for that (we may search it
// but not read it) the file system through the new file; on Windows the
// move is flushed through the moved file.
int StoreCommitSync(const StoreDir &dir, StoreTemp &temp);
// Removes the temporary file.
int StoreTempRollback(const StoreDir &dir, StoreTemp &temp);

// A monotonic clock in milliseconds, and a pause.
uint64_t StoreNowMs();
void StoreSleepMs(unsigned ms);

// The system's text for one of its own errors: a constant text, or one
// written into scratch (size bytes).
const char *StoreSystemText(int err, char *scratch, size_t size);

#endif
