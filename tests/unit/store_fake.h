#ifndef TESTS_STORE_FAKE_H
#define TESTS_STORE_FAKE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store.h"

// An instance directory in memory, linked in place of the platform's store,
// so that the replace protocol can be driven through every race branch
// without races. Names map to files; a file is its text and a read-only
// flag. Every call of the store is logged by name.
struct FakeFile {
    std::string text;
    bool readOnly;
    uint64_t version; // moves with every change made in place (FakeEdit)
};

struct FakeStore {
    std::map<std::string, uint64_t> names; // entry -> file
    std::map<uint64_t, FakeFile> files;
    uint64_t nextFile = 1;
    uint64_t nowMs = 0;       // advances only by StoreSleepMs
    int busy = 0;             // the lock is held elsewhere for this many tries
    // store call -> how many more tries another program's hold makes it
    // answer kStoreBusy (StoreFileOpen, StoreFileRead, StoreTempCommit)
    std::map<std::string, int> held;
    // Tries of StoreTempCommit answered kStoreBusy for a refusal that may
    // yet be a closing handle's (temp.denied EACCES), before any hold.
    int denied = 0;
    StoreCaps caps = {false, false}; // the platform's shape, as StoreCapsGet gives it
    std::map<uint64_t, int> opened;  // file -> its handles open; under caps.openBlocksReplace
                                     // a replace of an open file is busy
    std::vector<std::string> locks;  // each lock taken: "NAME shared" or "NAME exclusive"
    unsigned long links = 1;  // names of the open file, as StoreLinkCount gives them
    std::map<std::string, int> fail; // store call -> error it returns once reached
    std::vector<std::string> calls;
    // Runs after the store call of that name, before it returns: where a
    // test lets another process act.
    std::map<std::string, std::function<void()>> after;
    // When set, StoreTempCommit replaces the file, then finds the old one
    // changed meanwhile in this way and says so.
    std::string changedMeanwhile;
};

extern FakeStore gFake;

// Puts a new file at name, as another process's rename would.
void FakePut(const std::string &name, const std::string &text, bool readOnly = false);
// Changes the file at name in place, as an editor that saves over it does.
void FakeEdit(const std::string &name, const std::string &text);
// The text of the file at name, or "(none)".
std::string FakeText(const std::string &name);
// Every entry name, sorted.
std::vector<std::string> FakeNames();

#endif
