#include "config.h"

#include <cerrno>
#include <cstdlib>

#include "store.h"

namespace {

int Failed(ConfigFailure &failure, int err, ConfigOp op, const std::string &path, const std::string &detail = "")
{
    failure.err = err;
    failure.op = op;
    failure.path = path;
    failure.detail = detail;
    return -1;
}

int Parse(const std::string &text, const std::string &path, uint16_t *values, ConfigFailure &failure)
{
    char detail[kCfgDetailMax];
    if (CfgTextParse(text.data(), text.size(), values, detail) != 0)
        return Failed(failure, kConfigBroken, kOpRead, path, detail);
    return 0;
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
        if (err && err != kStoreBusy)
            return Failed(failure, err, kOpLock, StoreLockFile(files.cfgPath, files.lockPath));
        if (err == kStoreBusy && StoreNowMs() >= deadline)
            return Failed(failure, kStoreBusy, kOpLock, StoreLockFile(files.cfgPath, files.lockPath),
                          ConfigLockWaitText());
        if (err == kStoreBusy) {
            StoreSleepMs(pause);
            pause = pause < 32 ? pause * 2 : 50;
        }
    }
}

// Creates this writer's temporary file. A leftover of a crashed writer at
// its name is removed first; where an entry cannot be removed (someone
// else's, or a directory that is not empty) another name is tried.
int TempCreate(const std::string &cfgPath, std::string &tempPath, StoreHandle &temp)
{
    int err = 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        tempPath = StoreTempPath(cfgPath, attempt);
        StoreRemove(tempPath);
        err = StoreTempCreate(tempPath, temp);
        if (err != EEXIST)
            return err;
    }
    return err;
}

// Gives the temporary file its metadata and text; op says which step failed.
int TempFill(StoreHandle cfg, StoreHandle temp, const std::string &text, ConfigOp &op)
{
    op = kOpChange;
    if (int err = StoreMetaCopy(cfg, temp))
        return err;
    op = kOpTempWrite;
    if (int err = StoreWrite(temp, text))
        return err;
    op = kOpTempFlush;
    return StoreSync(temp);
}

// The steps after the lock, reading from cfg. The caller releases the lock.
int ChangeLocked(const ConfigFiles &files, StoreHandle cfg, StoreHandle lock, const CfgChange *changes,
                 size_t count, ConfigFailure &failure)
{
    const std::string &path = files.cfgPath;
    // Checked again under the lock: permissions may have changed meanwhile.
    int err = StoreWritable(path);
    if (err)
        return Failed(failure, err, kOpChange, path);
    std::string text;
    if ((err = StoreReadAll(cfg, text)) != 0)
        return Failed(failure, err, kOpRead, path);
    std::string changed(kCfgTextMax, '\0');
    size_t changedSize = 0;
    char detail[kCfgDetailMax];
    int refused = CfgTextChange(text.data(), text.size(), changes, count, &changed[0], changedSize, detail);
    changed.resize(changedSize);
    if (refused == kCfgRefusedTooLarge)
        return Failed(failure, kConfigTooLarge, kOpChange, path);
    if (refused)
        return Failed(failure, kConfigBroken, kOpRead, path, detail);

    std::string tempPath;
    StoreHandle temp;
    if ((err = TempCreate(path, tempPath, temp)) != 0)
        return Failed(failure, err, kOpTempCreate, tempPath);
    ConfigOp op;
    StoreId tempId = {};
    err = TempFill(cfg, temp, changed, op);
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
    int closeErr = StoreCloseChecked(temp);
    if (!err && closeErr) {
        op = kOpTempWrite;
        err = closeErr;
    }
    if (!err && (err = StoreReplace(tempPath, tempId, path)) != 0)
        op = kOpReplace;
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

std::string ConfigLockWaitText()
{
    unsigned seconds = ConfigLockWaitSeconds();
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

int ConfigRead(const ConfigFiles &files, uint16_t *values, ConfigFailure &failure)
{
    StoreHandle shared;
    StoreReadLock(files.lockPath, shared);
    StoreHandle file;
    std::string text;
    int err = StoreOpen(files.cfgPath, file);
    if (!err) {
        err = StoreReadAll(file, text);
        StoreClose(file);
    }
    if (shared != kStoreNone)
        StoreUnlock(shared);
    if (err)
        return Failed(failure, err, kOpRead, files.cfgPath);
    return Parse(text, files.cfgPath, values, failure);
}

int ConfigChange(const ConfigFiles &files, const CfgChange *changes, size_t count, ConfigFailure &failure)
{
    StoreHandle cfg, lock;
    if (LockTake(files, cfg, lock, failure))
        return -1;
    int result = ChangeLocked(files, cfg, lock, changes, count, failure);
    Release(cfg, lock);
    return result;
}
