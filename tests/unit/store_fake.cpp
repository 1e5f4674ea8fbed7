/*
 * Plays the store calls against maps in one global, gFake, which a test fills beforehand and reads
 * afterwards. A name leads to a file number and the number to the text, so a replace moves a name,
 * while an edit keeps the number and raises the version. A typical call logs itself, returns its
 * planned error if it has one, counts down any hold, does its work and then runs its hook.
 */
#include "store_fake.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store.h"

FakeStore gFake;

void FakePut(const std::string &name, const std::string &text, bool readOnly)
{
    // A fresh number even for a name in use: a file opened as 1 keeps reading 1 after the name
    // moves to 2.
    uint64_t file = gFake.nextFile++;
    gFake.files[file] = {text, readOnly, 0};
    gFake.names[name] = file;
}

void FakeEdit(const std::string &name, const std::string &text)
{
    // at() throws for an unknown name, so an edit cannot create a file by mistake.
    FakeFile &file = gFake.files[gFake.names.at(name)];
    file.text = text;
    file.version++;
}

std::string FakeText(const std::string &name)
{
    auto at = gFake.names.find(name);
    return at == gFake.names.end() ? "(none)" : gFake.files[at->second].text;
}

std::vector<std::string> FakeNames()
{
    std::vector<std::string> names;
    for (const auto &entry : gFake.names)
        names.push_back(entry.first);
    return names;
}

namespace {

// Any handle but none: the fake goes by the files' ids.
#ifdef _WIN32
const StoreHandle kFakeHandle = reinterpret_cast<StoreHandle>(static_cast<uintptr_t>(1));
#else
const StoreHandle kFakeHandle = 1;
#endif

// Logs the call; returns the error planned for it, after running its hook
// where it succeeds.
int Call(const char *name)
{
    // Logged before the plan is looked up, so failed calls show too. A planned error stays in
    // place and meets every later call of that name.
    gFake.calls.push_back(name);
    auto planned = gFake.fail.find(name);
    if (planned != gFake.fail.end())
        return planned->second;
    return 0;
}

void After(const char *name)
{
    auto hook = gFake.after.find(name);
    if (hook != gFake.after.end()) {
        auto run = hook->second;
        // Erased before it runs: the hook fires once, and may itself make the same call or set a
        // new hook.
        gFake.after.erase(hook);
        run();
    }
}

// Another program's hold on the object of call, for one more try.
bool Held(const char *call)
{
    auto at = gFake.held.find(call);
    if (at == gFake.held.end() || at->second == 0)
        return false;
    at->second--;
    return true;
}

// Tells whether name still leads to the file in id; with unchanged, an edit in place since id was
// taken also makes it false.
bool IdAt(const char *name, const StoreId &id, bool unchanged = false)
{
    auto at = gFake.names.find(name);
    return at != gFake.names.end() && at->second == id.index &&
           (!unchanged || gFake.files[at->second].version == id.version);
}

} // namespace

StoreCaps StoreCapsGet()
{
    return gFake.caps;
}

int StoreFileOpen(const StoreDir &, const char *name, StoreFile &file)
{
    // No handle until the open succeeds, so closing after a failed open leaves the opened count
    // alone.
    file = {kStoreNoHandle, {0, 0, 0}, name};
    if (int err = Call("StoreFileOpen"))
        return err;
    if (Held("StoreFileOpen"))
        return kStoreBusy;
    auto at = gFake.names.find(name);
    if (at == gFake.names.end())
        return ENOENT;
    file.handle = kFakeHandle;
    gFake.opened[at->second]++;
    // Taken before the hook runs, so an edit made there leaves this version behind the file's.
    file.id = {1, at->second, gFake.files[at->second].version};
    After("StoreFileOpen");
    return 0;
}

int StoreFileRead(const StoreFile &file, char *text, size_t max, size_t &size)
{
    if (int err = Call("StoreFileRead"))
        return err;
    if (file.handle == kStoreNoHandle)
        return EBADF;
    if (Held("StoreFileRead"))
        return kStoreBusy;
    const std::string &data = gFake.files[file.id.index].text;
    // A text of exactly max bytes fits. No terminator is added, and size is set only on success.
    if (data.size() > max)
        return EFBIG;
    memcpy(text, data.data(), data.size());
    size = data.size();
    After("StoreFileRead");
    return 0;
}

void StoreFileClose(StoreFile &file)
{
    gFake.calls.push_back("StoreFileClose");
    if (file.handle != kStoreNoHandle)
        gFake.opened[file.id.index]--;
    // The id stays, so StoreLockCurrent can still compare it after the close; a second close
    // counts nothing.
    file.handle = kStoreNoHandle;
}

int StoreMayReplace(const StoreDir &, const StoreFile &file)
{
    if (int err = Call("StoreMayReplace"))
        return err;
    return gFake.files[file.id.index].readOnly ? EACCES : 0;
}

int StoreOwnerName(const StoreFile &, char *name, size_t size)
{
    snprintf(name, size, "owner");
    return 0;
}

int StoreLinkCount(const StoreFile &, unsigned long &count)
{
    count = gFake.links;
    return 0;
}

int StoreLockTry(const StoreDir &, const char *name, StoreLockMode mode, bool create, StoreLock &lock)
{
    lock = {kStoreNoHandle, {0, 0, 0}, name};
    if (int err = Call("StoreLockTry"))
        return err;
    // Busy is answered before the name is looked up, so such a try creates no lock file.
    if (gFake.busy > 0) {
        gFake.busy--;
        After("StoreLockTry");
        return kStoreBusy;
    }
    if (!gFake.names.count(name) && !create)
        return ENOENT;
    if (!gFake.names.count(name))
        FakePut(name, "");
    uint64_t file = gFake.names[name];
    lock.handle = kFakeHandle;
    lock.id = {1, file, gFake.files[file].version};
    // A record of locks granted; StoreLockRelease takes nothing out.
    gFake.locks.push_back(std::string(name) + (mode == kStoreLockShared ? " shared" : " exclusive"));
    After("StoreLockTry");
    return 0;
}

bool StoreLockCurrent(const StoreDir &, const StoreFile &cfg, const StoreLock &lock)
{
    gFake.calls.push_back("StoreLockCurrent");
    return lock.handle != kStoreNoHandle && IdAt(cfg.name, cfg.id, true) && IdAt(lock.name, lock.id);
}

void StoreLockRelease(StoreLock &lock)
{
    gFake.calls.push_back("StoreLockRelease");
    lock.handle = kStoreNoHandle;
}

int StoreTempCreate(const StoreDir &, const StoreFile &cfg, StoreTemp &temp)
{
    snprintf(temp.name, sizeof temp.name, "%s.new", cfg.name);
    temp.handle = kStoreNoHandle;
    if (int err = Call("StoreTempCreate"))
        return err;
    // Takes over a leftover of the same name under a new number.
    FakePut(temp.name, "");
    temp.id = {1, gFake.names[temp.name], 0};
    temp.handle = kFakeHandle;
    After("StoreTempCreate");
    return 0;
}

int StoreTempMetaCopy(const StoreDir &, StoreTemp &, const StoreFile &)
{
    if (int err = Call("StoreTempMetaCopy"))
        return err;
    After("StoreTempMetaCopy");
    return 0;
}

int StoreTempWrite(StoreTemp &temp, const char *text, size_t size)
{
    if (int err = Call("StoreTempWrite"))
        return err;
    gFake.files[temp.id.index].text.append(text, size);
    After("StoreTempWrite");
    return 0;
}

int StoreTempSync(StoreTemp &)
{
    if (int err = Call("StoreTempSync"))
        return err;
    After("StoreTempSync");
    return 0;
}

int StoreTempRollback(const StoreDir &, StoreTemp &temp)
{
    temp.handle = kStoreNoHandle;
    if (int err = Call("StoreTempRollback"))
        return err;
    // A file that another process has put at this name since is left alone.
    if (IdAt(temp.name, temp.id))
        gFake.names.erase(temp.name);
    return 0;
}

int StoreTempCommit(const StoreDir &dir, StoreTemp &temp, const StoreFile &cfg)
{
    // The error is kept, not returned at once, because a failed commit must first roll back.
    int err = Call("StoreTempCommit");
    // Held by another program, or by a handle of the set's own where an
    // open file blocks the replace: nothing done, the temporary file stays.
    auto target = gFake.names.find(cfg.name);
    bool open = target != gFake.names.end() && gFake.opened[target->second] > 0;
    // Cleared on each try, so a busy answer from a hold does not carry an earlier refusal.
    temp.denied = 0;
    if (!err && gFake.denied > 0) {
        gFake.denied--;
        temp.denied = EACCES;
        return kStoreBusy;
    }
    // With denied at 1 and a hold of 1, the third try is the first to get past both.
    if (!err && (Held("StoreTempCommit") || (gFake.caps.openBlocksReplace && open)))
        return kStoreBusy;
    if (!err && !IdAt(temp.name, temp.id))
        err = kStoreMoved;
    // The rollback's own failure outranks err: the caller learns that the temporary file remains.
    if (err)
        return StoreTempRollback(dir, temp) == 0 ? err : kStoreLeftover;
    // Only the name moves; handles open on the old file still read its old text.
    gFake.names[cfg.name] = temp.id.index;
    gFake.names.erase(temp.name);
    snprintf(temp.changed, sizeof temp.changed, "%s", gFake.changedMeanwhile.c_str());
    // Nonzero here, yet the replace has been made and is not rolled back.
    return gFake.changedMeanwhile.empty() ? 0 : kStoreChangedMeanwhile;
}

int StoreCommitSync(const StoreDir &, StoreTemp &temp)
{
    temp.handle = kStoreNoHandle;
    return Call("StoreCommitSync");
}

uint64_t StoreNowMs()
{
    return gFake.nowMs;
}

void StoreSleepMs(unsigned ms)
{
    // No real wait: two sleeps of 50 from 0 put the clock at 100.
    gFake.nowMs += ms;
}

// The environment as the test sets it; the platform's reading of it is
// the real stores' business.
int StoreEnvGet(const char *name, char *value, size_t room, size_t &length)
{
    const char *text = getenv(name);
    if (!text)
        return ENOENT;
    length = strlen(text);
    snprintf(value, room, "%s", text);
    // The terminator needs room too: 4 characters in a room of 4 are cut to 3, with length still
    // 4.
    return length < room ? 0 : ENAMETOOLONG;
}
