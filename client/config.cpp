#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Failed(ConfigFailure &failure, int err, ConfigOp op, const char *path, const char *detail = "")
{
    failure.err = err;
    failure.op = op;
    failure.path = path;
    snprintf(failure.detail, sizeof failure.detail, "%s", detail);
    return -1;
}

// Ends what the lock loop holds: the lock, and cfg where it is not the lock.
void Release(StoreHandle cfg, StoreHandle lock)
{
    if (lock != kStoreNone)
        StoreUnlock(lock);
    if (cfg != kStoreNone && cfg != lock)
        StoreClose(cfg);
}

// Opens the file and takes the writers' lock on it, waiting up to the
// bound. A file replaced by the writer before us is opened and locked again.
int LockTake(const ConfigFiles &files, StoreHandle &cfg, StoreHandle &lock, ConfigFailure &failure)
{
    unsigned waitSeconds = ConfigLockWaitSeconds();
    uint64_t deadline = StoreNowMs() + waitSeconds * 1000ull;
    unsigned pause = 1;
    for (;;) {
        lock = kStoreNone;
        int err = StoreOpen(files.cfgPath, cfg);
        if (err)
            return Failed(failure, err, kOpChange, files.cfgPath);
        err = StoreLockTry(cfg, files.lockPath, lock);
        if (!err && StoreLockCurrent(cfg, files.cfgPath, lock, files.lockPath))
            return 0;
        if (err)
            lock = kStoreNone;
        Release(cfg, lock);
        cfg = lock = kStoreNone;
        const char *lockFile = StoreLockFile(files.cfgPath, files.lockPath);
        if (err && err != kStoreBusy)
            return Failed(failure, err, kOpLock, lockFile);
        if (err == kStoreBusy && StoreNowMs() >= deadline) {
            char waited[32];
            snprintf(waited, sizeof waited, "%u second%s", waitSeconds, waitSeconds == 1 ? "" : "s");
            return Failed(failure, kStoreBusy, kOpLock, lockFile, waited);
        }
        if (err == kStoreBusy) {
            StoreSleepMs(pause);
            pause = pause < 32 ? pause * 2 : 50;
        }
    }
}

// Creates this writer's temporary file. A leftover of a crashed writer at
// its name is removed first; where an entry cannot be removed (someone
// else's, or a directory that is not empty) another name is tried.
int TempCreate(const char *cfgPath, char *tempPath, StoreHandle &temp)
{
    int err = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        if ((err = StoreTempPath(tempPath, cfgPath, attempt)) != 0)
            return err;
        StoreRemove(tempPath);
        err = StoreTempCreate(tempPath, temp);
        if (err != EEXIST)
            return err;
    }
    return err;
}

// Gives the temporary file its metadata and text; op says which step failed.
int TempFill(StoreHandle cfg, StoreHandle temp, const char *text, size_t size, ConfigOp &op)
{
    op = kOpChange;
    if (int err = StoreMetaCopy(cfg, temp))
        return err;
    op = kOpTempWrite;
    if (int err = StoreWrite(temp, text, size))
        return err;
    op = kOpTempFlush;
    return StoreSync(temp);
}

// The steps after the lock, reading from cfg, with text and changed each
// kCfgTextMax + 1 bytes. The caller releases the lock.
int ChangeLocked(ConfigFiles &files, StoreHandle cfg, StoreHandle lock, const CfgChange *changes, size_t count,
                 char *text, char *changed, ConfigFailure &failure)
{
    const char *path = files.cfgPath;
    // Checked again under the lock: permissions may have changed meanwhile.
    int err = StoreWritable(path);
    if (err)
        return Failed(failure, err, kOpChange, path);
    size_t size = 0, changedSize = 0;
    if ((err = StoreReadAll(cfg, text, size)) != 0)
        return Failed(failure, err, kOpRead, path);
    // Never write what a reader would refuse.
    char detail[kCfgDetailMax];
    int refused = CfgTextChange(text, size, changes, count, changed, changedSize, detail);
    if (refused == kCfgRefusedTooLarge)
        return Failed(failure, kConfigTooLarge, kOpChange, path);
    if (refused)
        return Failed(failure, kConfigBroken, kOpRead, path, detail);

    char *tempPath = files.tempPath;
    StoreHandle temp;
    if ((err = TempCreate(path, tempPath, temp)) != 0)
        return Failed(failure, err, kOpTempCreate, tempPath);
    ConfigOp op;
    StoreId tempId = {};
    err = TempFill(cfg, temp, changed, changedSize, op);
    if (!err)
        err = StoreIdOf(temp, tempId);
    // Someone else's hand on either file since we began: give up, change nothing.
    if (!err && !StoreSame(tempPath, temp)) {
        op = kOpTempWrite;
        err = kStoreMoved;
    }
    if (!err && !StoreLockCurrent(cfg, path, lock, files.lockPath)) {
        op = kOpChange;
        err = kStoreMoved;
    }
    if (!kStoreReplaceOpen) {
        int closeErr = StoreCloseChecked(temp);
        if (!err && closeErr) {
            op = kOpTempWrite;
            err = closeErr;
        }
    }
    if (!err && (err = StoreReplace(tempPath, tempId, path)) != 0)
        op = kOpReplace;
    // Its data were flushed before the replace; closing now only ends its lock.
    if (kStoreReplaceOpen)
        StoreClose(temp);
    if (err) {
        StoreRemove(tempPath);
        return Failed(failure, err, op, op == kOpChange || op == kOpReplace ? path : tempPath);
    }
    if ((err = StoreDirSync(path)) != 0)
        return Failed(failure, err, kOpDirFlush, path);
    return 0;
}

} // namespace

unsigned ConfigLockWaitSeconds()
{
    const char *text = getenv("DBCLIENT_LOCK_TIMEOUT");
    if (!text || !*text)
        return kConfigLockWaitDefault;
    unsigned seconds = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || p - text >= 4)
            return kConfigLockWaitDefault;
        seconds = seconds * 10 + static_cast<unsigned>(*p - '0');
    }
    return seconds <= 3600 ? seconds : kConfigLockWaitDefault;
}

int ConfigRead(const ConfigFiles &files, uint16_t *values, ConfigFailure &failure)
{
    char *text = static_cast<char *>(malloc(kCfgTextMax + 1));
    if (!text)
        return Failed(failure, ENOMEM, kOpRead, files.cfgPath);
    StoreHandle shared;
    StoreReadLock(files.lockPath, shared);
    StoreHandle file;
    size_t size = 0;
    int err = StoreOpen(files.cfgPath, file);
    if (!err) {
        err = StoreReadAll(file, text, size);
        StoreClose(file);
    }
    if (shared != kStoreNone)
        StoreUnlock(shared);
    char detail[kCfgDetailMax];
    int result = 0;
    if (err)
        result = Failed(failure, err, kOpRead, files.cfgPath);
    else if (CfgTextParse(text, size, values, detail) != 0)
        result = Failed(failure, kConfigBroken, kOpRead, files.cfgPath, detail);
    free(text);
    return result;
}

int ConfigChange(ConfigFiles &files, const CfgChange *changes, size_t count, ConfigFailure &failure)
{
    files.tempPath[0] = '\0';
    char *texts = static_cast<char *>(malloc(2 * (kCfgTextMax + 1)));
    if (!texts)
        return Failed(failure, ENOMEM, kOpChange, files.cfgPath);
    StoreHandle cfg, lock;
    int result = LockTake(files, cfg, lock, failure);
    if (result == 0) {
        result = ChangeLocked(files, cfg, lock, changes, count, texts, texts + kCfgTextMax + 1, failure);
        Release(cfg, lock);
    }
    free(texts);
    return result;
}
