#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Failed(ConfigFailure &failure, int err, ConfigOp op, const char *name, const char *detail = "")
{
    failure.err = err;
    failure.op = op;
    snprintf(failure.name, sizeof failure.name, "%s", name);
    if (err == kStoreBusy) {
        // At whichever step the wait ran out, it was the call's whole wait.
        unsigned seconds = ConfigLockWaitSeconds();
        snprintf(failure.detail, sizeof failure.detail, "%u second%s", seconds, seconds == 1 ? "" : "s");
    } else {
        snprintf(failure.detail, sizeof failure.detail, "%s", detail);
    }
    return -1;
}

// A set refused: for who owns the file, the report names the owner; for
// the file's other names, how many it has.
int Refused(ConfigFailure &failure, int err, const StoreFile &cfg)
{
    char detail[kCfgDetailMax] = "";
    unsigned long links = 0;
    if (err == kStoreOwnerLockedOut || err == kStoreNotGroupWriter || err == kStoreSticky)
        StoreOwnerName(cfg, detail, sizeof detail);
    else if (err == kStoreHardLinked && StoreLinkCount(cfg, links) == 0 && links > 1)
        snprintf(detail, sizeof detail, "%lu", links);
    else if (err == kStoreHardLinked)
        snprintf(detail, sizeof detail, "several");
    return Failed(failure, err, kOpChange, cfg.name, detail);
}

uint64_t Deadline()
{
    return StoreNowMs() + ConfigLockWaitSeconds() * 1000ull;
}

// Takes the writers' lock on cfg, open and checked, waiting up to the
// deadline. A file replaced by the writer before us is opened and locked
// again. On failure cfg is closed.
int LockTake(const StoreDir &dir, const ConfigNames &names, uint64_t deadline, StoreFile &cfg, StoreLock &lock,
             ConfigFailure &failure)
{
    unsigned pause = 1;
    for (;;) {
        int err = StoreLockTry(dir, cfg, names.lock, lock);
        if (!err && StoreLockCurrent(dir, cfg, lock))
            return 0;
        if (!err)
            StoreLockRelease(lock);
        StoreFileClose(cfg);
        if (err && err != kStoreBusy)
            return Failed(failure, err, kOpLock, lock.name);
        if (err == kStoreBusy && StoreNowMs() >= deadline)
            return Failed(failure, kStoreBusy, kOpLock, lock.name);
        if (err == kStoreBusy) {
            StoreSleepMs(pause);
            pause = pause < 32 ? pause * 2 : 50;
        }
        if ((err = StoreFileOpen(dir, names.cfg, deadline, cfg)) != 0)
            return Failed(failure, err, kOpChange, names.cfg);
    }
}

// What another process did to cfg since it was opened, for the report: the
// same file changed in place (written, touched, its permissions changed),
// or another file or none now at its name.
int ChangeSeen(const StoreDir &dir, const StoreFile &cfg)
{
    StoreFile now;
    if (StoreFileOpen(dir, cfg.name, StoreNowMs(), now) != 0)
        return kStoreMoved;
    bool inPlace = now.id.volume == cfg.id.volume && now.id.index == cfg.id.index && now.id.version != cfg.id.version;
    StoreFileClose(now);
    return inPlace ? kConfigChangedInPlace : kStoreMoved;
}

// Writes the new text into a temporary file with the old file's metadata,
// flushed before it replaces the old file.
int TempReplace(const StoreDir &dir, StoreFile &cfg, const StoreLock &lock, const char *text, size_t size,
                uint64_t deadline, ConfigFailure &failure)
{
    StoreTemp temp;
    int err = StoreTempCreate(dir, cfg, temp);
    // What the new file could not be given of the old one's identity (given
    // at creation on Windows) is a refusal to change the configuration file.
    bool lost = err == kStoreOwnerLost || err == kStoreGroupLost || err == kStoreAclLost || err == kStoreAttrLost;
    if (lost)
        return Failed(failure, err, kOpChange, cfg.name);
    if (err)
        return Failed(failure, err, kOpTempCreate, temp.name);
    // The text first, then the metadata: a write by anyone but root clears
    // the set-id bits that the mode would give. Both before the flush.
    ConfigOp op = kOpTempWrite;
    if ((err = StoreTempWrite(temp, text, size)) == 0) {
        op = kOpChange;
        if ((err = StoreTempMetaCopy(temp, cfg)) == 0) {
            op = kOpTempFlush;
            err = StoreTempSync(temp);
        }
    }
    // An editor's or a careless program's change since we read would be lost.
    if (!err && !StoreLockCurrent(dir, cfg, lock)) {
        op = kOpReplace;
        err = ChangeSeen(dir, cfg);
    }
    if (err) {
        const char *name = op == kOpChange || op == kOpReplace ? cfg.name : temp.name;
        if (StoreTempRollback(dir, temp) != 0)
            return Failed(failure, kStoreLeftover, kOpTempRemove, temp.name);
        return Failed(failure, err, op, name);
    }
    int meanwhile = 0;
    if ((err = StoreTempCommit(dir, temp, cfg, deadline)) == kStoreChangedMeanwhile)
        meanwhile = err;
    else if (err == kStoreLeftover)
        return Failed(failure, err, kOpTempRemove, temp.name);
    // Found at the last look before the replace (on Windows, while it waited
    // for a holder): nothing was replaced.
    else if (err == kStoreHardLinked || err == kStoreReadOnly)
        return Refused(failure, err, cfg);
    else if (err == kStoreMoved)
        return Failed(failure, ChangeSeen(dir, cfg), kOpReplace, cfg.name);
    else if (err != 0)
        return Failed(failure, err, kOpReplace, cfg.name);
    // The replace stands either way, so it is made durable either way; what
    // changed meanwhile is the graver news.
    err = StoreDirSync(dir, cfg);
    if (meanwhile)
        return Failed(failure, meanwhile, kOpReplace, cfg.name, temp.changed);
    if (err)
        return Failed(failure, err, kOpDirFlush, cfg.name);
    return 0;
}

constexpr int kRoomShort = 1; // the file or its change needs more room

// Reads, changes and replaces the file, with text and changed each room + 1
// bytes: kRoomShort when the file or its change needs more than room.
int ChangeWithin(const StoreDir &dir, StoreFile &cfg, const StoreLock &lock, const CfgChange *changes, size_t count,
                 uint64_t deadline, char *text, char *changed, size_t room, ConfigFailure &failure)
{
    size_t size = 0, changedSize = 0;
    int err = StoreFileRead(cfg, text, room, deadline, size);
    if (err == EFBIG && room < kCfgTextMax)
        return kRoomShort;
    if (err)
        return Failed(failure, err, kOpRead, cfg.name);
    // Never write what a reader would refuse.
    char detail[kCfgDetailMax];
    int refused = CfgTextChange(text, size, changes, count, changed, changedSize, detail, room);
    if (refused == kCfgRefusedTooLarge && room < kCfgTextMax)
        return kRoomShort;
    if (refused == kCfgRefusedTooLarge)
        return Failed(failure, kConfigTooLarge, kOpChange, cfg.name);
    if (refused)
        return Failed(failure, kConfigBroken, kOpRead, cfg.name, detail);
    return TempReplace(dir, cfg, lock, changed, changedSize, deadline, failure);
}

// The steps under the lock.
int ChangeLocked(const StoreDir &dir, StoreFile &cfg, const StoreLock &lock, const CfgChange *changes, size_t count,
                 uint64_t deadline, ConfigFailure &failure)
{
    // Again under the lock: the file or its permissions may have changed meanwhile.
    int err = StoreMayReplace(dir, cfg);
    if (err)
        return Refused(failure, err, cfg);
    char text[kConfigTextRoom + 1], changed[kConfigTextRoom + 1];
    int result = ChangeWithin(dir, cfg, lock, changes, count, deadline, text, changed, kConfigTextRoom, failure);
    if (result != kRoomShort)
        return result;
    char *texts = static_cast<char *>(malloc(2 * (kCfgTextMax + 1)));
    if (!texts)
        return Failed(failure, ENOMEM, kOpChange, cfg.name);
    result = ChangeWithin(dir, cfg, lock, changes, count, deadline, texts, texts + kCfgTextMax + 1, kCfgTextMax,
                          failure);
    free(texts);
    return result;
}

} // namespace

unsigned ConfigLockWaitSeconds()
{
    // Read as the instance's variables are: the C library's copy of the
    // environment may differ (an ANSI one on Windows, fixed at start).
    char text[8];
    size_t length = 0;
    if (StoreEnvGet("DBCLIENT_LOCK_TIMEOUT", text, sizeof text, length) != 0 || !*text)
        return kConfigLockWaitDefault;
    unsigned seconds = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || p - text >= 4)
            return kConfigLockWaitDefault;
        seconds = seconds * 10 + static_cast<unsigned>(*p - '0');
    }
    return seconds <= 3600 ? seconds : kConfigLockWaitDefault;
}

int ConfigRead(const StoreDir &dir, const ConfigNames &names, uint16_t *values, ConfigFailure &failure)
{
    uint64_t deadline = Deadline();
    StoreLock shared;
    StoreReadLockTake(dir, names.lock, shared);
    StoreFile file;
    char room[kConfigTextRoom + 1];
    char *text = room;
    size_t size = 0;
    int err = StoreFileOpen(dir, names.cfg, deadline, file);
    if (!err) {
        err = StoreFileRead(file, text, kConfigTextRoom, deadline, size);
        if (err == EFBIG) {
            text = static_cast<char *>(malloc(kCfgTextMax + 1));
            err = text ? StoreFileRead(file, text, kCfgTextMax, deadline, size) : ENOMEM;
        }
        StoreFileClose(file);
    }
    StoreReadLockRelease(shared);
    char detail[kCfgDetailMax];
    int result = 0;
    if (err)
        result = Failed(failure, err, kOpRead, names.cfg);
    else if (CfgTextParse(text, size, values, detail) != 0)
        result = Failed(failure, kConfigBroken, kOpRead, names.cfg, detail);
    if (text != room)
        free(text);
    return result;
}

int ConfigChange(const StoreDir &dir, const ConfigNames &names, const CfgChange *changes, size_t count,
                 ConfigFailure &failure)
{
    uint64_t deadline = Deadline();
    StoreFile cfg;
    StoreLock lock;
    int result;
    int err = StoreFileOpen(dir, names.cfg, deadline, cfg);
    if (err) {
        result = Failed(failure, err, kOpChange, names.cfg);
    } else if ((err = StoreMayReplace(dir, cfg)) != 0) {
        // Before the lock, so that a set that cannot happen makes nothing.
        result = Refused(failure, err, cfg);
        StoreFileClose(cfg);
    } else if ((result = LockTake(dir, names, deadline, cfg, lock, failure)) == 0) {
        result = ChangeLocked(dir, cfg, lock, changes, count, deadline, failure);
        StoreLockRelease(lock);
        StoreFileClose(cfg);
    }
    return result;
}
