/*
 * Sorts failures into report forms and supplies the tokens and phrases that the messages are built
 * from, all out of constant tables. On the way out, FailureReportOf picks a form from the code,
 * the step and the file, and FailureTokensMake lays out that form's tokens in the order its
 * FailureLayout gives. On the way back, messages.cpp finds the layout again through
 * FailureTokenIndex and FailureKeyHeld, then turns tokens into words with FailureReason and
 * FailureOpPhrase. Both directions read the same tables, so a changed row or token order reaches
 * writer and reader together.
 */
#include "failures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dbclient/dbclient.h"
#include "store.h"

using T = FailureToken;
using F = FailureForm;

// The order of entries matters: LayoutOf in messages.cpp takes the first entry of a SQLCODE
// without testing its key, and a later one only when its key is held. So kAccess must stay before
// kAccessLinks, and kReplaced before kReplacedChanged. kIo stays last because FailureLayoutOf
// falls back to the last entry. The count must equal the number of tokens listed, and six fill the
// array.
const FailureLayout kFailureLayouts[] = {
    {F::kInstance, DBCLIENT_E_INSTANCE, 4, {T::kCode, T::kVariable, T::kCase, T::kDir}, T::kCase, ""},
    {F::kInstanceNew, DBCLIENT_E_INSTANCE, 4, {T::kCode, T::kVariable, T::kCase, T::kDir}, T::kCase, "new"},
    {F::kInstanceGroup, DBCLIENT_E_INSTANCE, 6,
     {T::kCode, T::kVariable, T::kCase, T::kDirOwner, T::kDirGroup, T::kDir}, T::kCase, "group"},
    {F::kInstanceOwner, DBCLIENT_E_INSTANCE, 6,
     {T::kCode, T::kVariable, T::kCase, T::kDirOwner, T::kDirGroup, T::kDir}, T::kCase, "owner"},
    {F::kNoDatabase, DBCLIENT_E_NO_DATABASE, 2, {T::kDatabase, T::kDir}, T::kCode, nullptr},
    {F::kParse, DBCLIENT_E_CFG_PARSE, 2, {T::kDetail, T::kPath}, T::kCode, nullptr},
    {F::kTooLarge, DBCLIENT_E_TOO_LARGE, 1, {T::kPath}, T::kCode, nullptr},
    {F::kLocked, DBCLIENT_E_LOCKED, 2, {T::kDetail, T::kPath}, T::kCode, nullptr},
    {F::kDirFlush, DBCLIENT_E_DIR_FLUSH, 2, {T::kCode, T::kPath}, T::kCode, nullptr},
    {F::kReplaced, DBCLIENT_E_REPLACED, 1, {T::kPath}, T::kCode, nullptr},
    {F::kReplacedChanged, DBCLIENT_E_REPLACED, 3, {T::kCode, T::kDetail, T::kPath}, T::kCode, nullptr},
    {F::kAccess, DBCLIENT_E_ACCESS, 4, {T::kOp, T::kCode, T::kFileOwner, T::kPath}, T::kCode, nullptr},
    {F::kAccessLinks, DBCLIENT_E_ACCESS, 4, {T::kOp, T::kCode, T::kLinks, T::kPath}, T::kCode, nullptr},
    {F::kIo, DBCLIENT_E_IO, 3, {T::kOp, T::kCode, T::kPath}, T::kCode, nullptr},
};
// Taken here because sizeof needs the complete array; the header declares it without a size, so
// other files must loop by this count.
const size_t kFailureLayoutCount = sizeof kFailureLayouts / sizeof kFailureLayouts[0];

// Codes must be unique, since RowOf stops at the first match. A reason starts in lower case and
// has no final period, because the message texts place it after a colon and add the period
// themselves. The form column also serves reading: the code in a report's token selects
// kAccessLinks or kReplacedChanged through the row that names that form, so moving a row to
// another form changes both sides.
const FailureRow kFailureRows[] = {
    {kStoreNoHome, F::kInstance, false, "no home directory is set"},
    {kStoreBusy, F::kLocked, true, "in use by another program"},
    {kStoreMoved, F::kIo, false, "another process replaced or removed the file meanwhile"},
#ifdef _WIN32
    // Met only where the writer's account lacks the privilege.
    {kStoreOwnerLost, F::kAccess, false,
     "its owner cannot be kept, since giving the new file to another account takes the privilege to restore "
     "files (SeRestorePrivilege), which an administrator holds and this account does not"},
#else
    {kStoreOwnerLost, F::kAccess, false, "its owner cannot be kept"},
#endif
    {kStoreGroupLost, F::kAccess, false, "its group cannot be kept"},
    {kStoreAclLost, F::kAccess, false, "its access control list cannot be kept"},
    {kStoreAttrLost, F::kAccess, false, "its extended attributes cannot be kept"},
    {kStoreNotRegular, F::kIo, false, "not a regular file"},
    {kStoreLink, F::kIo, false, "the file is a symbolic link"},
    {kStoreOwnerLockedOut, F::kAccess, false,
     "a set by another user makes that user the file's owner, and its present owner would lose access to it"},
    {kStoreNotGroupWriter, F::kAccess, false,
     "a set by another user makes that user the file's owner, which is allowed only to a member of its group "
     "and only where nobody's access to the file changes by it"},
    {kStoreSticky, F::kAccess, false,
     "the instance directory is sticky (chmod +t), which lets only a file's owner replace it"},
    {kStoreLeftover, F::kIo, false, "the set failed and this file could not be removed; it stays"},
    {kStoreReplacedByOther, F::kReplaced, false,
     "another process put a file of its own in its place during the replace; check the file"},
    {kStoreProtected, F::kAccess, false,
     "the file or the instance directory is marked append-only or immutable (chattr +a or +i)"},
    {kStoreNotUnicode, F::kIo, false,
     "its name is not valid Unicode (it holds half of a surrogate pair, shown as U+FFFD)"},
    {kStoreHardLinked, F::kAccessLinks, false,
     "the file has other names (hard links), which a set would separate from it"},
    {kStoreChangedMeanwhile, F::kReplacedChanged, false,
     "another process changed the file while the set ran, and the new file could not be given that change"},
    {kStoreReadOnly, F::kAccess, false,
     "the file has the read-only attribute, which keeps it from being changed (attrib -r clears it)"},
    {kConfigBroken, F::kParse, true, "the file cannot be parsed"},
    {kConfigTooLarge, F::kTooLarge, true, "the change would grow the file past 64 KiB"},
    {kConfigChangedInPlace, F::kIo, false,
     "another process changed the file in place meanwhile (its contents, times or permissions)"},
};
const size_t kFailureRowCount = sizeof kFailureRows / sizeof kFailureRows[0];

namespace {

// Where the step or the file, not the code alone, decides the report;
// matched in order before the code's row, unless that row holds at any step.
constexpr int kAnyCode = 0; // 0 is never a failure
struct FailureContext {
    int code;
    ConfigOp op;   // 0: any step
    bool exceptOp; // at every step but op
    bool atCfg;    // only at the configuration file itself
    FailureForm form;
    const char *detail;
};

// The first match wins. With ENOENT at the configuration file, kOpRead gives kNoDatabase, while
// kOpReplace matches no entry here and ends as kIo. EFBIG becomes a parse failure only while
// reading; at kOpTempWrite it is kIo.
const FailureContext kContexts[] = {
    // A missing configuration file means no such database; missing at the
    // replace, it was removed meanwhile.
    {ENOENT, kOpReplace, true, true, F::kNoDatabase, nullptr},
    {ENOTDIR, kOpReplace, true, true, F::kNoDatabase, nullptr},
    {EFBIG, kOpRead, false, false, F::kParse, "larger than 64 KiB"},
    // The replace stands; whatever kept the directory from its flush.
    {kAnyCode, kOpDirFlush, false, false, F::kDirFlush, nullptr},
};

const FailureRow *RowOf(int code)
{
    for (const FailureRow &row : kFailureRows)
        if (row.code == code)
            return &row;
    // Null is the normal result for errno values and other system codes, which have no row.
    return nullptr;
}

bool Matches(const FailureContext &context, int code, ConfigOp op, bool atCfg)
{
    // The comparison with exceptOp works as an exclusive or: with exceptOp false the steps must be
    // equal, with exceptOp true they must differ.
    return (context.code == kAnyCode || context.code == code) &&
           (context.op == 0 || (context.op == op) != context.exceptOp) && (!context.atCfg || atCfg);
}

} // namespace

const FailureLayout &FailureLayoutOf(FailureForm form)
{
    for (const FailureLayout &layout : kFailureLayouts)
        if (layout.form == form)
            return layout;
    // Each form in the enum has an entry, so this is reached only by a form added without one, or
    // by a value outside the enum.
    return kFailureLayouts[kFailureLayoutCount - 1];
}

size_t FailureTokenIndex(const FailureLayout &layout, FailureToken kind)
{
    // Slots past count are zero, which is also the value of kOp. A search over the whole array
    // would find kOp in kParse, whose two tokens are kDetail and kPath.
    for (size_t i = 0; i < layout.count; i++)
        if (layout.tokens[i] == kind)
            return i;
    // An index equal to count is the answer for an absent kind, so callers compare with count
    // before using it on the tokens array.
    return layout.count;
}

bool FailureKeyHeld(const FailureLayout &layout, const char *token, size_t length)
{
    // Token bytes may come straight from a SQLCA, where no NUL ends them, hence the comparison by
    // length and memcmp.
    if (layout.value)
        return strlen(layout.value) == length && memcmp(layout.value, token, length) == 0;
    // Without a key value, the key is the code of a row with this form. The codes are compared as
    // decimal text, so the format must stay the one FailureTokensMake writes.
    for (const FailureRow &row : kFailureRows) {
        // The longest int in decimal, -2147483648, takes 11 characters and a NUL.
        char code[16];
        int written = snprintf(code, sizeof code, "%d", row.code);
        if (row.form == layout.form && static_cast<size_t>(written) == length && memcmp(code, token, length) == 0)
            return true;
    }
    return false;
}

FailureReport FailureReportOf(int code, ConfigOp op, bool atCfg)
{
    const FailureRow *row = RowOf(code);
    // A row marked anyStep skips the contexts: kStoreBusy stays kLocked even at kOpDirFlush, where
    // EACCES becomes kDirFlush.
    if (!row || !row->anyStep)
        for (const FailureContext &context : kContexts)
            if (Matches(context, code, op, atCfg))
                return {context.form, context.detail};
    if (row)
        return {row->form, nullptr};
    // The system's own errors: a refusal, or a failure of the step.
    bool refused = code == EACCES || code == EPERM || code == EROFS;
    // Reached only by codes with neither a matching context nor a row. EROFS at kOpTempCreate is
    // reported as kAccess, ENOSPC at kOpTempWrite as kIo.
    return {refused ? F::kAccess : F::kIo, nullptr};
}

const char *FailureReason(int code, char *scratch, size_t size)
{
    // The result may point into scratch, so the caller keeps that buffer alive as long as it uses
    // the text.
    const FailureRow *row = RowOf(code);
    return row ? row->reason : StoreSystemText(code, scratch, size);
}

const char *FailureOpPhrase(const char *token, size_t length)
{
    // Each phrase is followed in the message by the quoted path, which is why some end in "on" or
    // "of": 'L' opens with Taking the lock on "...".
    static const struct {
        ConfigOp op;
        const char *phrase;
    } kPhrases[] = {
        {kOpRead, "Reading the configuration file"},
        {kOpChange, "Changing the configuration file"},
        {kOpLock, "Taking the lock on"},
        {kOpTempCreate, "Creating the temporary file"},
        {kOpTempWrite, "Writing the temporary file"},
        {kOpTempFlush, "Flushing the temporary file"},
        {kOpReplace, "Replacing the configuration file"},
        {kOpDirFlush, "Flushing the directory of"},
        {kOpTempRemove, "Removing the temporary file"},
    };
    // The length is tested first, so an empty token is not read.
    for (const auto &entry : kPhrases)
        if (length == 1 && token[0] == entry.op)
            return entry.phrase;
    return "Using";
}

// The text of a token of kind, from facts and the tokens' own room.
static const char *TokenText(FailureToken kind, const FailureLayout &layout, const FailureFacts &facts,
                             const FailureTokens &tokens)
{
    // A failure carries one detail text, so three kinds share it, and the form decides whether it
    // is shown as a reason, an owner or a count of links.
    switch (kind) {
    case T::kOp:
        return tokens.op;
    case T::kCode:
        return tokens.code;
    case T::kDetail:
    case T::kFileOwner:
    case T::kLinks:
        return facts.detail;
    case T::kPath:
        return facts.path;
    case T::kDatabase:
        return facts.database;
    case T::kDir:
        return facts.dir;
    case T::kVariable:
        return facts.variable;
    case T::kCase:
        return layout.value;
    case T::kDirOwner:
        return facts.dirOwner;
    case T::kDirGroup:
        return facts.dirGroup;
    }
    return nullptr;
}

// The token pointers lead into tokens itself and to the texts of facts. A copy of the record would
// still point at the op and code of the first one, and the texts must outlive its use.
void FailureTokensMake(const FailureLayout &layout, const FailureFacts &facts, FailureTokens &tokens)
{
    // The op and code texts are pointed to by TokenText below. For kIo with kOpRead and code 5,
    // the tokens become "R", "5" and the path.
    tokens.op[0] = facts.op;
    tokens.op[1] = '\0';
    snprintf(tokens.code, sizeof tokens.code, "%d", facts.code);
    tokens.count = layout.count;
    for (size_t i = 0; i < layout.count; i++) {
        const char *text = TokenText(layout.tokens[i], layout, facts, tokens);
        // A null text becomes an empty token, as SqlcaSet calls strlen on each one, and the token
        // keeps its place so that those after it are not shifted.
        tokens.token[i] = text ? text : "";
    }
}
