#ifndef TESTS_STORE_FAKE_H
#define TESTS_STORE_FAKE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
