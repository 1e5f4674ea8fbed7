#ifndef DBCLIENT_STORE_H
#define DBCLIENT_STORE_H

#include <cstdint>
#include <string>

// The file system under the instance, one implementation per platform.
// Functions return 0 or an errno value; they never print.

// dir joined with a file name, with the separator that dir already uses.
std::string StorePath(const std::string &dir, const std::string &name);

// Not an errno value: the default instance needs a home directory.
constexpr int kStoreNoHome = -1;

// DBCLIENT_INSTANCE when set and not empty, else "dbclient" in the home
// directory (HOME; on Windows HOME or else USERPROFILE). Returns
// kStoreNoHome, with dir showing the default's form, when there is no home.
int StoreInstanceDir(std::string &dir);

// 0 when dir is a directory whose entries can be looked up.
int StoreDirCheck(const std::string &dir);

// Reads a regular file of at most kCfgTextMax bytes (EFBIG when larger).
// A symbolic link is not followed (ELOOP).
int StoreRead(const std::string &path, std::string &text);

// 0 when path is a regular file that may be replaced; EACCES also when the
// file has no write permission at all, which even an administrator honours.
int StoreWritable(const std::string &path);

bool StoreExists(const std::string &path);

// Blocks until this process holds the lock file at path, which is created
// when missing and kept. The lock ends with StoreUnlock or the process.
int StoreLock(const std::string &path, intptr_t &lock);
// Where an open file cannot be replaced (Windows), a reader holds the lock
// file shared while it reads, so that a writer's replace never meets it.
// Elsewhere, or while there is no lock file yet, lock is kNoLock.
constexpr intptr_t kNoLock = -1;
void StoreLockShared(const std::string &path, intptr_t &lock);
void StoreUnlock(intptr_t lock);

// Replaces path with text through path + ".new": written, flushed, renamed
// over path, then the directory flushed. On failure path is as it was and no
// ".new" file is left, except when only the directory flush failed (*renamed
// is then true: the new text is in place but may not survive a power loss).
int StoreReplace(const std::string &path, const std::string &text, bool *renamed);

// A short reason for an error of the functions above.
std::string StoreErrorText(int err);

#endif
