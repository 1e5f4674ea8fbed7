#ifndef DBCLIENT_FAILURES_H
#define DBCLIENT_FAILURES_H

#include <cstddef>
#include <cstdint>

// What a failure means to the caller, in one place: the SQLCODE it is
// reported with, the tokens of that report in their order, and the reason
// shown for its code. api.cpp fills a SQLCA's tokens in a form's order and
// messages.cpp reads them back by the same form, so neither holds the order.
//
// A failure code is one of the library's own (below zero: store.h's and the
// ones here), an errno value, or (Windows) kStoreSystemBase plus a system
// error code.

// The step a failure happened at; its letter is the report's op token.
enum ConfigOp : char {
    kOpRead = 'R',       // reading the configuration file
    kOpChange = 'C',     // changing the configuration file
    kOpLock = 'L',       // locking the configuration
    kOpTempCreate = 'T', // creating the temporary file
    kOpTempWrite = 'W',  // writing the temporary file
    kOpTempFlush = 'F',  // flushing the temporary file
    kOpReplace = 'P',    // replacing the configuration file with the temporary one
    kOpDirFlush = 'D',   // flushing the directory after the replace
    kOpTempRemove = 'X', // removing the temporary file after a failure
};

// The protocol's own codes, below store.h's.
constexpr int kConfigBroken = -20;   // the text does not parse; detail says why
constexpr int kConfigTooLarge = -21; // the change would pass kCfgTextMax
constexpr int kConfigChangedInPlace = -22; // the same file, written or its metadata changed since it was read

// What one token of a report holds.
enum class FailureToken : char {
    kOp,        // the step, as its letter; shown as its phrase
    kCode,      // the failure code in decimal; shown as its reason
    kDetail,    // the failure's detail: the parser's reason, the time waited, what changed
    kFileOwner, // the file's owner (the failure's detail), or empty; shown as who may set it
    kLinks,     // the file's count of names (the failure's detail)
    kPath,      // the file's path
    kDatabase,  // the database's name
    kDir,       // the instance directory's path
    kVariable,  // the environment variable that named the instance directory
    kCase,      // which case of the form it is: the form's key value
    kDirOwner,  // the instance directory's owner
    kDirGroup,  // the instance directory's group
};

// The shapes a failure is reported in.
enum class FailureForm : unsigned char {
    kInstance,         // the instance directory cannot be used
    kInstanceNew,      // ... the default one does not exist yet
    kInstanceGroup,    // ... it is another user's, shared with a group
    kInstanceOwner,    // ... it is another user's, its group may not use it
    kNoDatabase,       // the configuration file is missing
    kParse,            // it cannot be parsed
    kTooLarge,         // a change would grow it past the limit
    kLocked,           // another program held it past the wait
    kDirFlush,         // replaced, but the directory flush failed
    kReplaced,         // replaced, then another process's file took its place
    kReplacedChanged,  // replaced, but a change made meanwhile is not on the new file
    kAccess,           // not permitted
    kAccessLinks,      // refused: the file has other names
    kIo,               // failed; nothing changed
};

// A form: its SQLCODE and its tokens in order; the last one is the path
// that a report may shorten. Of the forms of one SQLCODE the first listed
// is its general one; a later one applies where its key token holds its
// key value, or, with no value, the code of a failure whose row has it.
constexpr size_t kFailureTokensMax = 6;
struct FailureLayout {
    FailureForm form;
    int32_t sqlcode;
    size_t count;
    FailureToken tokens[kFailureTokensMax];
    FailureToken key;
    const char *value;
};
extern const FailureLayout kFailureLayouts[];
extern const size_t kFailureLayoutCount;
const FailureLayout &FailureLayoutOf(FailureForm form);
// Where kind is in layout: its index, or count when the form has none.
size_t FailureTokenIndex(const FailureLayout &layout, FailureToken kind);
// Whether a report's token of the layout's key kind, length bytes at token,
// holds the layout's key.
bool FailureKeyHeld(const FailureLayout &layout, const char *token, size_t length);

// One failure code of the library's own: the form it is reported in and its
// reason. anyStep: so reported whatever step it met, even a directory flush.
struct FailureRow {
    int code;
    FailureForm form;
    bool anyStep;
    const char *reason;
};
extern const FailureRow kFailureRows[];
extern const size_t kFailureRowCount;

// The form of code met at op, with a detail of its own (or null): where the
// step or the file decides it (atCfg: the failure is at the configuration
// file itself), else the code's row, else by the rule for system errors.
struct FailureReport {
    FailureForm form;
    const char *detail;
};
FailureReport FailureReportOf(int code, ConfigOp op, bool atCfg);

// The short reason for a failure code: a constant text, or one written into
// scratch (size bytes).
const char *FailureReason(int code, char *scratch, size_t size);
// The phrase that opens a report of the step whose letter token is, or
// "Using" for a token that is no step.
const char *FailureOpPhrase(const char *token, size_t length);

// What a report's tokens are taken from; texts not in the form are unused.
struct FailureFacts {
    ConfigOp op;
    int code;
    const char *detail; // also the file's owner or link count, as the form says
    const char *path;
    const char *database;
    const char *dir;
    const char *variable;
    const char *dirOwner;
    const char *dirGroup;
};

// A report's tokens in its form's order, pointing into facts and into the
// record's own room for the op and the code.
struct FailureTokens {
    const char *token[kFailureTokensMax];
    size_t count;
    char op[2];
    char code[16];
};
void FailureTokensMake(const FailureLayout &layout, const FailureFacts &facts, FailureTokens &tokens);

#endif
