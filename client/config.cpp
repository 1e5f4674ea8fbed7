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

// The one wait of a call, for the writers' lock and for files that other
// programs hold: every step that finds its object busy is tried again
// until DBCLIENT_LOCK_TIMEOUT has passed since the call began.
struct Wait {
    uint64_t deadline;
    unsigned pause;
};

Wait WaitStart()
{
    return {StoreNowMs() + ConfigLockWaitSeconds() * 1000ull, 1};
}

// Pauses before a busy step is tried again: false, without a pause, once
// the wait is over. Short pauses first, as a lock is mostly held briefly;
// never past the deadline.
bool WaitMore(Wait &wait)
{
    uint64_t now = StoreNowMs();
    if (now >= wait.deadline)
        return false;
    uint64_t left = wait.deadline - now;
    StoreSleepMs(static_cast<unsigned>(left < wait.pause ? left : wait.pause));
    wait.pause = wait.pause < 32 ? wait.pause * 2 : 50;
    return true;
}

// step() until it is not busy or the wait is over.
template <typename Step> int Waited(Wait &wait, Step step)
{
    int err;
    while ((err = step()) == kStoreBusy && WaitMore(wait)) {
    }
    return err;
}

// Takes the writers' lock on cfg, open and checked, within the wait. A file
// replaced by the writer before us is opened and locked again. On failure
// cfg is closed.
int LockTake(const StoreDir &dir, const ConfigNames &names, Wait &wait, StoreFile &cfg, StoreLock &lock,
             ConfigFailure &failure)
{
    // Where an open file blocks the replace, the lock cannot be on the file.
    bool ofItsOwn = StoreCapsGet().openBlocksReplace;
    const char *lockName = ofItsOwn ? names.lock : names.cfg;
    int moved = 0;
    for (;;) {
        int err = StoreLockTry(dir, lockName, kStoreLockExclusive, ofItsOwn, lock);
        if (!err && StoreLockCurrent(dir, cfg, lock))
            return 0;
        if (!err)
            StoreLockRelease(lock);
        StoreFileClose(cfg);
        // Another file came to the name while it was opened for the lock (a
        // writer's replace): as with a lock on a file since replaced, the
        // set starts again on the file now there, a few times in a row at most.
        if (err && err != kStoreBusy && (err != kStoreMoved || ++moved > 8))
            return Failed(failure, err, kOpLock, lock.name);
        if (err == kStoreBusy && !WaitMore(wait))
            return Failed(failure, kStoreBusy, kOpLock, lock.name);
        if ((err = Waited(wait, [&] { return StoreFileOpen(dir, names.cfg, cfg); })) != 0)
            return Failed(failure, err, kOpChange, names.cfg);
    }
}

// A failure before the replace: the temporary file goes, and a file that
// stays is the graver news.
int Discarded(const StoreDir &dir, StoreTemp &temp, ConfigFailure &failure, int err, ConfigOp op, const char *name)
{
    if (StoreTempRollback(dir, temp) != 0)
        return Failed(failure, kStoreLeftover, kOpTempRemove, temp.name);
    return Failed(failure, err, op, name);
}

// What another process did to cfg since it was opened, for the report: the
// same file changed in place (written, touched, its permissions changed),
// or another file or none now at its name.
int ChangeSeen(const StoreDir &dir, const StoreFile &cfg)
{
    StoreFile now;
    if (StoreFileOpen(dir, cfg.name, now) != 0)
        return kStoreMoved;
    bool inPlace = now.id.volume == cfg.id.volume && now.id.index == cfg.id.index && now.id.version != cfg.id.version;
    StoreFileClose(now);
    return inPlace ? kConfigChangedInPlace : kStoreMoved;
}

// Writes the new text into a temporary file with the old file's metadata,
// flushed before it replaces the old file.
int TempReplace(const StoreDir &dir, const StoreFile &cfg, const StoreLock &lock, const char *text, size_t size,
                Wait &wait, ConfigFailure &failure)
{
    StoreTemp temp = {};
    int err = StoreTempCreate(dir, cfg, temp);
    if (err)
        return Failed(failure, err, kOpTempCreate, temp.name);
    // What the new file could not be given of the old one's identity is a
    // refusal to change the configuration file. All before the flush.
    bool metaFirst = StoreCapsGet().metaBeforeText;
    ConfigOp op = kOpChange;
    if (metaFirst)
        err = StoreTempMetaCopy(dir, temp, cfg);
    if (!err) {
        op = kOpTempWrite;
        err = StoreTempWrite(temp, text, size);
    }
    if (!err && !metaFirst) {
        op = kOpChange;
        err = StoreTempMetaCopy(dir, temp, cfg);
    }
    if (!err) {
        op = kOpTempFlush;
        err = StoreTempSync(temp);
    }
    // An editor's or a careless program's change since we read would be lost.
    if (!err && !StoreLockCurrent(dir, cfg, lock)) {
        op = kOpReplace;
        err = ChangeSeen(dir, cfg);
    }
    if (err)
        return Discarded(dir, temp, failure, err, op, op == kOpChange || op == kOpReplace ? cfg.name : temp.name);
    err = Waited(wait, [&] { return StoreTempCommit(dir, temp, cfg); });
    // Given up while another program still held the file: nothing was
    // replaced, and the temporary file is still ours to remove. Given up
    // while a refusal was still taken for a closing handle, the refusal is
    // what happened, whatever the length of the wait.
    if (err == kStoreBusy)
        return Discarded(dir, temp, failure, temp.denied ? temp.denied : err, kOpReplace, cfg.name);
    int meanwhile = 0;
    if (err == kStoreChangedMeanwhile)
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
    err = StoreCommitSync(dir, temp);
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
                 Wait &wait, char *text, char *changed, size_t room, ConfigFailure &failure)
{
    size_t size = 0, changedSize = 0;
    int err = Waited(wait, [&] { return StoreFileRead(cfg, text, room, size); });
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
    // Read and changed, so never read again: where an open file blocks the
    // replace, it is closed now.
    if (StoreCapsGet().openBlocksReplace)
        StoreFileClose(cfg);
    return TempReplace(dir, cfg, lock, changed, changedSize, wait, failure);
}

// The steps under the lock.
int ChangeLocked(const StoreDir &dir, StoreFile &cfg, const StoreLock &lock, const CfgChange *changes, size_t count,
                 Wait &wait, ConfigFailure &failure)
{
    // Again under the lock: the file or its permissions may have changed meanwhile.
    int err = StoreMayReplace(dir, cfg);
    if (err)
        return Refused(failure, err, cfg);
    char text[kConfigTextRoom + 1], changed[kConfigTextRoom + 1];
    int result = ChangeWithin(dir, cfg, lock, changes, count, wait, text, changed, kConfigTextRoom, failure);
    if (result != kRoomShort)
        return result;
    char *texts = static_cast<char *>(malloc(2 * (kCfgTextMax + 1)));
    if (!texts)
        return Failed(failure, ENOMEM, kOpChange, cfg.name);
    result = ChangeWithin(dir, cfg, lock, changes, count, wait, texts, texts + kCfgTextMax + 1, kCfgTextMax,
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
    Wait wait = WaitStart();
    // Tried once: a reader never waits for a writer or for whoever holds the
    // lock file, since the file can be read all along (the replace is one
    // move). Without the lock a writer's replace waits for this reader.
    StoreLock shared = {kStoreNoHandle, {}, names.lock};
    if (StoreCapsGet().openBlocksReplace)
        StoreLockTry(dir, names.lock, kStoreLockShared, false, shared);
    StoreFile file;
    char room[kConfigTextRoom + 1];
    char *text = room;
    size_t size = 0;
    int err = Waited(wait, [&] { return StoreFileOpen(dir, names.cfg, file); });
    if (!err) {
        err = Waited(wait, [&] { return StoreFileRead(file, text, kConfigTextRoom, size); });
        if (err == EFBIG) {
            text = static_cast<char *>(malloc(kCfgTextMax + 1));
            err = text ? Waited(wait, [&] { return StoreFileRead(file, text, kCfgTextMax, size); }) : ENOMEM;
        }
        StoreFileClose(file);
    }
    StoreLockRelease(shared);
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
    Wait wait = WaitStart();
    StoreFile cfg;
    StoreLock lock;
    int result;
    int err = Waited(wait, [&] { return StoreFileOpen(dir, names.cfg, cfg); });
    if (err) {
        result = Failed(failure, err, kOpChange, names.cfg);
    } else if ((err = StoreMayReplace(dir, cfg)) != 0) {
        // Before the lock, so that a set that cannot happen makes nothing.
        result = Refused(failure, err, cfg);
        StoreFileClose(cfg);
    } else if ((result = LockTake(dir, names, wait, cfg, lock, failure)) == 0) {
        result = ChangeLocked(dir, cfg, lock, changes, count, wait, failure);
        StoreLockRelease(lock);
        StoreFileClose(cfg);
    }
    return result;
}
