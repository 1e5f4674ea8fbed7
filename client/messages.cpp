#include "messages.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#endif

#include "dbclient/dbclient.h"
#include "failures.h"

namespace {

struct CodeText {
    int32_t code;
    const char state[6];
    const char *text;
};

// Placeholders: %N is token N as it is shown; in the report of a failure,
// %{name} is the token of that kind (kPlaceholders), found by the failure's
// form (failures.h); %D the installed demo instance. The last token, a path,
// is the one that may be shortened.
const CodeText kCodes[] = {
    {DBCLIENT_OK, "00000", "The operation completed successfully."},
    {DBCLIENT_W_NEXT_ACTIVATION, "01Z01",
     "The configuration of database \"%1\" was changed. The database is active, so the change takes effect "
     "when it is next activated."},
    {DBCLIENT_E_INSTANCE, "08001",
     "The instance directory \"%{dir}\" (from %{variable}) cannot be used: %{reason}. Set the environment variable "
     "DBCLIENT_INSTANCE to the directory that holds the databases."},
    {DBCLIENT_E_NAME, "2E000",
     "The database name is not valid. A name has 1 to 15 characters: a letter, then letters, digits, \"_\", "
     "\"@\" or \"#\". The device names CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 are not names."},
    {DBCLIENT_E_NO_DATABASE, "3D000",
     "The database \"%{database}\" does not exist in the instance directory \"%{dir}\"."},
    {DBCLIENT_E_CFG_PARSE, "58001", "The configuration file \"%{path}\" cannot be parsed: %{detail}."},
    {DBCLIENT_E_ACCESS, "42000", "%{op} \"%{path}\" is not permitted: %{reason}.%{owner}"},
    {DBCLIENT_E_IO, "58002", "%{op} \"%{path}\" failed: %{reason}. The stored configuration is unchanged."},
    {DBCLIENT_E_DIR_FLUSH, "58002",
     "The configuration file \"%{path}\" was replaced, but flushing its directory failed: %{reason}. The change "
     "may not survive a power loss."},
    {DBCLIENT_E_LOCKED, "55006",
     "The file \"%{path}\" is in use by another program (it is locked or held open); after waiting %{detail}, "
     "nothing was changed."},
    {DBCLIENT_E_REPLACED, "58002",
     "The configuration file \"%{path}\" was replaced, but another process put a file of its own in its place "
     "at the same moment. Check the file: it may not hold this change."},
    {DBCLIENT_E_TOO_LARGE, "54000",
     "Changing the configuration file \"%{path}\" was refused: it would grow past 64 KiB. Nothing was "
     "changed."},
    {DBCLIENT_E_VERSION, "HYC00", "The API version %1 is not supported; this library serves version 9070000."},
    {DBCLIENT_E_NULL, "HY009", "A pointer that the request needs is null."},
    {DBCLIENT_E_ITEMS, "HY090", "The request holds %1 items; a request holds 1 to 64."},
    {DBCLIENT_E_TOKEN, "HY092", "The configuration token %1 is not known to this library."},
    {DBCLIENT_E_FLAGS, "HY024",
     "The request flags %1 are not supported: the database scope (1) is required, and only the deferred flag "
     "(8) may be added."},
};

struct StateText {
    const char state[6];
    const char *text;
};

const StateText kStates[] = {
    {"00000", "Successful completion."},
    {"01Z01", "Warning: the change takes effect when the database is next activated."},
    {"08001", "The client cannot reach the database instance."},
    {"2E000", "Invalid database name."},
    {"3D000", "The database does not exist."},
    {"42000", "Access rule violation."},
    {"54000", "A limit of the stored configuration would be exceeded."},
    {"55006", "The object is in use by another process."},
    {"58001", "The stored configuration is damaged."},
    {"58002", "A system input or output operation failed."},
    {"HY009", "Invalid use of a null pointer."},
    {"HY024", "Invalid option value."},
    {"HY090", "Invalid item count."},
    {"HY092", "Invalid option identifier."},
    {"HYC00", "Optional feature not implemented."},
};

// Texts of the forms of a failure that are not their SQLCODE's general one.
struct FormText {
    FailureForm form;
    const char *text;
};

// Each command of the first-run report on a line of its own, marked so that
// the report's wrap leaves it whole however long, to be copied as printed.
#define WHOLE_LINE "\037"
constexpr char kWholeLine[] = WHOLE_LINE;
#ifdef _WIN32
#define DEMO_COPY_WHERE " (in the tool's folder)"
#else
#define DEMO_COPY_WHERE ""
#endif

const FormText kFormTexts[] = {
    // The default instance is missing: most likely a first run.
    {FailureForm::kInstanceNew,
     "The instance directory \"%{dir}\" (from %{variable}) does not exist yet. To make an empty instance:\n" WHOLE_LINE
     "mkdir %{dir-word}\nTo copy the demo instance there" DEMO_COPY_WHERE ":\n" WHOLE_LINE DBCLIENT_DEMO_COPY "\n"
     "Or set the environment variable DBCLIENT_INSTANCE to the directory that holds the databases."},
    {FailureForm::kAccessLinks,
     "The configuration file \"%{path}\" has %{links} names (hard links); a set would separate them, so nothing "
     "was changed."},
    {FailureForm::kReplacedChanged,
     "The configuration file \"%{path}\" was replaced, but while the set ran another process changed the old "
     "file (%{detail}), and the new file could not be given that change. Check the file's access and contents."},
    // Another user's instance.
    {FailureForm::kInstanceGroup,
     "The instance directory \"%{dir}\" (from %{variable}) cannot be used: %{reason}. It is shared by the members "
     "of the group %{dir-group}: ask %{dir-owner}, who owns it, or an administrator to add you to that group, then "
     "log in again to get it."},
    {FailureForm::kInstanceOwner,
     "The instance directory \"%{dir}\" (from %{variable}) cannot be used: %{reason}. Its group %{dir-group} may "
     "not use it either: ask %{dir-owner}, who owns it, or an administrator for access."},
};

// The names of the kinds of token in the texts.
// word: quoted as one word of a command, which the shell reads as it is.
const struct {
    const char *name;
    FailureToken kind;
    bool word;
} kPlaceholders[] = {
    {"op", FailureToken::kOp, false},             // its phrase
    {"reason", FailureToken::kCode, false},       // the code's reason
    {"detail", FailureToken::kDetail, false},
    {"owner", FailureToken::kFileOwner, false},   // a sentence naming who may set the file, when there is one
    {"links", FailureToken::kLinks, false},
    {"path", FailureToken::kPath, false},
    {"database", FailureToken::kDatabase, false},
    {"dir", FailureToken::kDir, false},
    {"dir-word", FailureToken::kDir, true},
    {"variable", FailureToken::kVariable, false},
    {"dir-owner", FailureToken::kDirOwner, false},
    {"dir-group", FailureToken::kDirGroup, false},
};

#ifndef _WIN32
// The demo instance of this installation: where the install put it beside
// the library (a package under /usr, a prefix, a tree unpacked or moved
// elsewhere), else where the build was configured to put it. Written into
// out (size bytes) when found; the result is what to show.
const char *DemoDir(char *out, size_t size)
{
#ifdef DBCLIENT_DEMO_FROM_LIB
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&DemoDir), &info) || !info.dli_fname)
        return DBCLIENT_DEMO_DIR;
    // Searched by hand, as below: every C library function the library
    // imports is bound at each start of every program that loads it.
    const char *slash = nullptr;
    for (const char *p = info.dli_fname; *p; p++)
        if (*p == '/')
            slash = p;
    char joined[4096];
    int length = slash ? snprintf(joined, sizeof joined, "%.*s/%s", static_cast<int>(slash - info.dli_fname),
                                  info.dli_fname, DBCLIENT_DEMO_FROM_LIB)
                       : -1;
    if (length < 0 || static_cast<size_t>(length) >= sizeof joined)
        return DBCLIENT_DEMO_DIR;
    // Resolved, so that a library found through a link (/lib on a merged
    // /usr) leads to the real tree, and the command shows no "..".
    char *found = realpath(joined, nullptr);
    struct stat st;
    bool usable = found && fstatat(AT_FDCWD, found, &st, 0) == 0 && S_ISDIR(st.st_mode) && strlen(found) < size;
    if (usable)
        memcpy(out, found, strlen(found) + 1);
    free(found);
    return usable ? out : DBCLIENT_DEMO_DIR;
#else
    (void)out;
    (void)size;
    return "";
#endif
}

// Whether a path must be quoted to pass through a shell as one word.
bool ShellNeedsQuotes(const char *path)
{
    for (const char *p = path; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                     memchr("/._+-,:=@%", c, 10) != nullptr;
        if (!plain)
            return true;
    }
    return false;
}
#endif

const CodeText *CodeFind(int32_t code)
{
    for (const CodeText &entry : kCodes)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

} // namespace

void SqlcaClear(struct sqlca *ca)
{
    memset(ca, 0, sizeof *ca);
    memcpy(ca->sqlcaid, "SQLCA   ", sizeof ca->sqlcaid);
    ca->sqlcabc = sizeof *ca;
    memcpy(ca->sqlerrp, "DBCLIENT", sizeof ca->sqlerrp);
    memset(ca->sqlwarn, ' ', sizeof ca->sqlwarn);
    memcpy(ca->sqlstate, "00000", sizeof ca->sqlstate);
}

// A byte inside a UTF-8 character, never its first.
static bool Continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Text written into a buffer of size bytes: cut to fit, always terminated.
struct Writer {
    char *out;
    size_t size;
    size_t used;
};

static void WriterPut(Writer &w, const char *text, size_t length)
{
    size_t room = w.size - 1 - w.used;
    if (length > room)
        length = room;
    memcpy(w.out + w.used, text, length);
    w.used += length;
    w.out[w.used] = '\0';
}

// Length of the valid UTF-8 character at text[0], or 0 when it is none.
static size_t Utf8Length(const unsigned char *text, size_t left)
{
    unsigned char c = text[0];
    size_t length = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (length == 0 || length > left)
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && text[1] < 0xA0) || (c == 0xED && text[1] > 0x9F) || (c == 0xF0 && text[1] < 0x90) ||
        (c == 0xF4 && text[1] > 0x8F))
        return 0;
    return length;
}

// Whether a character would move or hide text rather than show itself: C1
// controls, the line and paragraph separators, and the controls of text
// direction.
static bool Invisible(uint32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

static uint32_t CodePoint(const unsigned char *p, size_t size)
{
    if (size == 1)
        return p[0];
    uint32_t c = p[0] & (0xFFu >> (size + 1));
    for (size_t i = 1; i < size; i++)
        c = c << 6 | (p[i] & 0x3Fu);
    return c;
}

// One unit of a token as a report shows it, into shown (kUnitMax bytes): a
// whole character as it is, or an escape for a control character, a
// character that would move or hide text, or a byte that is not UTF-8, so
// that no token can add a line, reorder the text or make it invalid.
// Returns the bytes of the token it stands for.
constexpr size_t kUnitMax = 8;
static size_t TokenUnit(const char *token, size_t length, size_t at, char *shown, size_t &shownLength)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(token) + at;
    size_t size = Utf8Length(p, length - at);
    uint32_t c = size > 0 ? CodePoint(p, size) : 0;
    if (size > 0 && c >= 0x20 && c != 0x7F && !Invisible(c)) {
        memcpy(shown, p, size);
        shownLength = size;
        return size;
    }
    static const char kHex[] = "0123456789abcdef";
    char named = *p == '\n' ? 'n' : *p == '\t' ? 't' : *p == '\r' ? 'r' : 0;
    shown[0] = '\\';
    if (named) {
        shown[1] = named;
        shownLength = 2;
        return 1;
    }
    if (size > 1) {
        // A character that is valid but must not act: its code point.
        shown[1] = 'u';
        for (int i = 0; i < 4; i++)
            shown[2 + i] = kHex[(c >> (12 - 4 * i)) & 15];
        shownLength = 6;
        return size;
    }
    shown[1] = 'x';
    shown[2] = kHex[*p >> 4];
    shown[3] = kHex[*p & 15];
    shownLength = 4;
    return 1;
}

// Bytes that token takes when shown.
static size_t TokenShownLength(const char *token, size_t length)
{
    size_t total = 0;
    char shown[kUnitMax];
    for (size_t at = 0, unit = 0; at < length; total += unit)
        at += TokenUnit(token, length, at, shown, unit);
    return total;
}

// Writes token as shown into out (room bytes, no terminator) and returns the
// bytes written. A token that does not fit loses its tail, or with keepTail
// (a path, whose end names the file) its head, shown as "...". A unit that
// straddles the cut is dropped whole.
static size_t TokenShow(char *out, size_t room, const char *token, size_t length, bool keepTail)
{
    size_t used = 0, skip = 0;
    size_t shownLength = TokenShownLength(token, length);
    if (keepTail && shownLength > room) {
        if (room <= 3)
            return 0;
        memcpy(out, "...", 3);
        used = 3;
        skip = shownLength - (room - 3);
    }
    char shown[kUnitMax];
    size_t skipped = 0;
    for (size_t at = 0, unit = 0; at < length;) {
        at += TokenUnit(token, length, at, shown, unit);
        if (skipped < skip) {
            skipped += unit;
            continue;
        }
        if (unit > room - used)
            break;
        memcpy(out + used, shown, unit);
        used += unit;
    }
    return used;
}

// A reason cut to room bytes shows "..." where its tail was.
static size_t TokenShowHead(char *out, size_t room, const char *token, size_t length)
{
    if (TokenShownLength(token, length) <= room)
        return TokenShow(out, room, token, length, false);
    if (room <= 3)
        return 0;
    size_t used = TokenShow(out, room - 3, token, length, false);
    memcpy(out + used, "...", 3);
    return used + 3;
}

// Bytes of the SQLCA's 70 that each token may show (share, count entries):
// the path (the last token) first gets what the others leave, but at least
// half, so that a long reason never crowds out the file's name; the others
// share the rest, short ones whole.
static void TokenShares(const size_t *shown, size_t count, size_t room, size_t *share)
{
    if (count == 0)
        return;
    size_t avail = room > count - 1 ? room - (count - 1) : 0;
    size_t others = 0;
    for (size_t i = 0; i + 1 < count; i++)
        others += shown[i];
    size_t path = avail > others ? avail - others : 0;
    if (path < avail / 2)
        path = avail / 2;
    if (path > shown[count - 1])
        path = shown[count - 1];
    size_t left = avail - path, open = count - 1;
    for (size_t i = 0; i + 1 < count; i++)
        share[i] = SIZE_MAX;
    // Fill the shortest first: each round settles those within an even share.
    for (bool settled = true; open > 0 && settled;) {
        settled = false;
        for (size_t i = 0; i + 1 < count; i++)
            if (share[i] == SIZE_MAX && shown[i] <= left / open) {
                share[i] = shown[i];
                left -= shown[i];
                open--;
                settled = true;
            }
    }
    for (size_t i = 0; i + 1 < count; i++)
        if (share[i] == SIZE_MAX) {
            share[i] = left / open;
            left -= share[i];
            open--;
        }
    share[count - 1] = path + left;
}

// The last failure's tokens in full, for the message functions of the same
// thread: the SQLCA has room for 70 bytes of them, and a path is often
// longer. The key, written into the SQLCA's sqlerrd[5], and a copy of its
// tokens tell that a SQLCA is the one this detail belongs to; any other
// SQLCA is shown from its own tokens.
struct Detail {
    uint32_t key;
    int32_t code;
    char *tokens; // count tokens, each with its NUL, on the heap
    size_t count;
    char shortened[sizeof(((struct sqlca *)nullptr)->sqlerrmc)];
    int16_t shortenedLength;
};
#ifdef _WIN32
static thread_local Detail tDetail;
#else
// Static TLS: no call into the dynamic loader, which the library needs not
// otherwise; the record is small enough for the loader's reserve when the
// library is opened late.
static thread_local Detail tDetail __attribute__((tls_model("initial-exec")));
#endif

// Keys from one counter for the whole process: a SQLCA filled on another
// thread, or by an earlier call, never matches this thread's detail.
static std::atomic<uint32_t> gDetailKeys{0};

static uint32_t DetailKeyNext()
{
    uint32_t key;
    do
        key = gDetailKeys.fetch_add(1, std::memory_order_relaxed) + 1;
    while (key == 0);
    return key;
}

// The tokens' block is also held in a slot of the system's own per-thread
// storage, whose destructor frees it when the thread ends: the C++ runtime's
// is not ours to use (the library links without it). The library stays
// loaded once a slot exists, so that the destructor is never unloaded code.
// Run on the ending thread itself, perhaps before a caller's own cleanup
// that still calls us: what it frees is then no longer this thread's detail.
static void DetailForget(void *tokens)
{
    if (tDetail.tokens == tokens) {
        tDetail.tokens = nullptr;
        tDetail.key = 0;
    }
    free(tokens);
}

#ifdef _WIN32
static void WINAPI DetailFree(void *tokens)
{
    DetailForget(tokens);
}

static DWORD DetailSlot()
{
    static std::atomic<DWORD> slot{FLS_OUT_OF_INDEXES};
    DWORD index = slot.load(std::memory_order_acquire);
    if (index != FLS_OUT_OF_INDEXES)
        return index;
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    InitOnceExecuteOnce(
        &once,
        [](PINIT_ONCE, PVOID, PVOID *) -> BOOL {
            HMODULE self;
            if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                    reinterpret_cast<LPCWSTR>(&DetailFree), &self))
                return TRUE;
            slot.store(FlsAlloc(DetailFree), std::memory_order_release);
            return TRUE;
        },
        nullptr, nullptr);
    return slot.load(std::memory_order_acquire);
}

// Whether the thread's end will free tokens.
static bool DetailHold(char *tokens)
{
    DWORD slot = DetailSlot();
    return slot != FLS_OUT_OF_INDEXES && FlsSetValue(slot, tokens);
}
#else
static pthread_key_t gDetailSlot;
static bool gDetailSlotMade;

static void DetailSlotMake()
{
    gDetailSlotMade = pthread_key_create(&gDetailSlot, DetailForget) == 0;
}

static bool DetailHold(char *tokens)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, DetailSlotMake);
    return gDetailSlotMade && pthread_setspecific(gDetailSlot, tokens) == 0;
}
#endif

static void DetailKeep(const struct sqlca *ca, const char *const *tokens, size_t count)
{
    size_t bytes = 0;
    for (size_t i = 0; i < count; i++)
        bytes += strlen(tokens[i]) + 1;
    // A new block, held before the old one goes: what the thread's end
    // would not free is not kept, and that SQLCA is shown from its own tokens.
    char *kept = static_cast<char *>(malloc(bytes > 0 ? bytes : 1));
    if (!kept || !DetailHold(kept)) {
        free(kept);
        tDetail.key = 0; // no SQLCA matches what could not be kept
        return;
    }
    free(tDetail.tokens);
    tDetail.tokens = kept;
    for (size_t i = 0; i < count; i++) {
        size_t length = strlen(tokens[i]) + 1;
        memcpy(kept, tokens[i], length);
        kept += length;
    }
    tDetail.count = count;
    tDetail.key = static_cast<uint32_t>(ca->sqlerrd[5]);
    tDetail.code = ca->sqlcode;
    tDetail.shortenedLength = ca->sqlerrml;
    memcpy(tDetail.shortened, ca->sqlerrmc, sizeof tDetail.shortened);
}

static bool DetailOf(const struct sqlca *ca)
{
    return tDetail.tokens && tDetail.key != 0 && ca->sqlerrd[5] == static_cast<int32_t>(tDetail.key) &&
           ca->sqlcode == tDetail.code && ca->sqlerrml == tDetail.shortenedLength &&
           memcmp(ca->sqlerrmc, tDetail.shortened, sizeof tDetail.shortened) == 0;
}

void SqlcaSet(struct sqlca *ca, int32_t code, const char *const *tokens, size_t count)
{
    SqlcaClear(ca);
    ca->sqlcode = code;
    const CodeText *entry = CodeFind(code);
    memcpy(ca->sqlstate, entry ? entry->state : "58002", sizeof ca->sqlstate);
    if (code > 0)
        ca->sqlwarn[0] = 'W';

    const size_t room = sizeof ca->sqlerrmc;
    // Placeholders reach %9; tokens past those are never shown.
    constexpr size_t kShownMax = 9;
    size_t shown[kShownMax], share[kShownMax];
    size_t showing = count < kShownMax ? count : kShownMax;
    for (size_t index = 0; index < showing; index++)
        shown[index] = TokenShownLength(tokens[index], strlen(tokens[index]));
    TokenShares(shown, showing, room, share);
    char *joined = ca->sqlerrmc;
    size_t used = 0;
    for (size_t index = 0; index < showing; index++) {
        if (index > 0 && used < room)
            joined[used++] = DBCLIENT_TOKEN_SEP;
        size_t fit = share[index] < room - used ? share[index] : room - used;
        size_t length = strlen(tokens[index]);
        used += index + 1 == count ? TokenShow(joined + used, fit, tokens[index], length, true)
                                   : TokenShowHead(joined + used, fit, tokens[index], length);
    }
    ca->sqlerrml = static_cast<int16_t>(used);
    ca->sqlerrd[5] = static_cast<int32_t>(DetailKeyNext());
    DetailKeep(ca, tokens, count);
}

// The reason for an error-number token; a token that is no number as it is.
static void ErrorPhrase(Writer &w, const char *token, size_t length)
{
    char number[16];
    char *end = nullptr;
    long err = 0;
    if (length > 0 && length < sizeof number) {
        memcpy(number, token, length);
        number[length] = '\0';
        err = strtol(number, &end, 10);
    }
    if (!end || *end != '\0' || err < INT32_MIN || err > INT32_MAX) {
        WriterPut(w, token, length);
        return;
    }
    char scratch[512];
    const char *text = FailureReason(static_cast<int>(err), scratch, sizeof scratch);
    WriterPut(w, text, strlen(text));
}

// Token index of the SQLCA, from the kept detail when it is that SQLCA's
// (raw: still to be shown escaped), else from its own tokens.
struct TokenView {
    const char *text;
    size_t length;
    bool raw;
    bool last;
};

static TokenView TokenAt(const struct sqlca *ca, bool detail, size_t index)
{
    if (detail) {
        if (index >= tDetail.count)
            return {"", 0, false, false};
        const char *token = tDetail.tokens;
        for (size_t i = 0; i < index; i++)
            token += strlen(token) + 1;
        return {token, strlen(token), true, index + 1 == tDetail.count};
    }
    size_t used = ca->sqlerrml > 0 ? static_cast<size_t>(ca->sqlerrml) : 0;
    if (used > sizeof ca->sqlerrmc)
        used = sizeof ca->sqlerrmc;
    const char *tokens = ca->sqlerrmc;
    // Token N starts after the (N - 1)th separator.
    size_t begin = 0;
    for (size_t skip = index; skip > 0; skip--) {
        const void *sep = memchr(tokens + begin, DBCLIENT_TOKEN_SEP, used - begin);
        if (!sep)
            return {"", 0, false, false};
        begin = static_cast<size_t>(static_cast<const char *>(sep) - tokens) + 1;
    }
    const void *sep = memchr(tokens + begin, DBCLIENT_TOKEN_SEP, used - begin);
    size_t end = sep ? static_cast<size_t>(static_cast<const char *>(sep) - tokens) : used;
    return {tokens + begin, end - begin, false, !sep};
}

size_t MessageDetailBytes(const struct sqlca *ca)
{
    if (!DetailOf(ca))
        return 0;
    size_t bytes = 0;
    for (size_t i = 0; i < tDetail.count; i++)
        bytes += TokenAt(ca, true, i).length;
    return bytes;
}

// The form of ca's report: its SQLCODE's general one, or a later one whose
// key its tokens hold; null for a code that no failure is reported with.
static const FailureLayout *LayoutOf(const struct sqlca *ca, bool detail)
{
    const FailureLayout *chosen = nullptr;
    for (size_t i = 0; i < kFailureLayoutCount; i++) {
        const FailureLayout &layout = kFailureLayouts[i];
        if (layout.sqlcode != ca->sqlcode)
            continue;
        TokenView key = TokenAt(ca, detail, FailureTokenIndex(layout, layout.key));
        if (!chosen || FailureKeyHeld(layout, key.text, key.length))
            chosen = &layout;
    }
    return chosen;
}

// Writes a token as it is shown; the last one shortened to pathMax bytes.
static void TokenPut(Writer &w, const TokenView &token, size_t pathMax)
{
    if (!token.raw) {
        WriterPut(w, token.text, token.length);
        return;
    }
    size_t room = w.size - 1 - w.used;
    if (token.last && pathMax < room)
        room = pathMax;
    w.used += TokenShow(w.out + w.used, room, token.text, token.length, token.last);
    w.out[w.used] = '\0';
}

// Quotes what was written from start as one word of a command: in double
// quotes, or in single quotes where the shell would read a character inside
// double quotes ("$`\\ and the history's !), each ' then written '\\''.
// cmd.exe takes double quotes as they are.
static void ShellWordPut(Writer &w, size_t start)
{
    size_t length = w.used - start;
    char *shown = static_cast<char *>(malloc(length + 1));
    if (!shown)
        return;
    memcpy(shown, w.out + start, length);
    w.used = start;
    w.out[w.used] = '\0';
#ifdef _WIN32
    bool single = false;
#else
    bool single = false;
    for (size_t i = 0; i < length; i++)
        single = single || memchr("\"$`\\!", shown[i], 5) != nullptr;
#endif
    const char *quote = single ? "'" : "\"";
    WriterPut(w, quote, 1);
    for (size_t i = 0; i < length; i++)
        if (single && shown[i] == '\'')
            WriterPut(w, "'\\''", 4);
        else
            WriterPut(w, shown + i, 1);
    WriterPut(w, quote, 1);
    free(shown);
}

// Writes the token of kind as the report shows it.
static void KindPut(Writer &w, FailureToken kind, const TokenView &token, size_t pathMax)
{
    if (kind == FailureToken::kCode) {
        ErrorPhrase(w, token.text, token.length);
    } else if (kind == FailureToken::kOp) {
        const char *phrase = FailureOpPhrase(token.text, token.length);
        WriterPut(w, phrase, strlen(phrase));
    } else if (kind == FailureToken::kFileOwner) {
        if (token.length > 0) {
            static const char kBefore[] = " The file belongs to ", kAfter[] = ", who can set it, as can root.";
            WriterPut(w, kBefore, sizeof kBefore - 1);
            w.used += TokenShow(w.out + w.used, w.size - 1 - w.used, token.text, token.length, false);
            w.out[w.used] = '\0';
            WriterPut(w, kAfter, sizeof kAfter - 1);
        }
    } else {
        TokenPut(w, token, pathMax);
    }
}

// The placeholder %{name} at p, with layout: whether it names a kind of the
// layout's tokens (into kind), and where it ends (into end). One that does
// not stays in the text as it is, where a test finds it.
static bool PlaceholderAt(const char *p, const FailureLayout *layout, FailureToken &kind, bool &word,
                          const char *&end)
{
    if (!layout || p[0] != '%' || p[1] != '{')
        return false;
    const char *close = strchr(p + 2, '}');
    if (!close)
        return false;
    size_t length = static_cast<size_t>(close - (p + 2));
    for (const auto &placeholder : kPlaceholders)
        if (strlen(placeholder.name) == length && memcmp(placeholder.name, p + 2, length) == 0) {
            kind = placeholder.kind;
            word = placeholder.word;
            end = close;
            return FailureTokenIndex(*layout, kind) < layout->count;
        }
    return false;
}

int MessageForCode(const struct sqlca *ca, char *out, size_t size, size_t pathMax)
{
    const CodeText *entry = CodeFind(ca->sqlcode);
    if (!entry)
        return -1;
    bool detail = DetailOf(ca);
    const FailureLayout *layout = LayoutOf(ca, detail);
    const char *text = entry->text;
    for (const FormText &form : kFormTexts)
        if (layout && form.form == layout->form)
            text = form.text;
    Writer w = {out, size, 0};
    out[0] = '\0';
    for (const char *p = text; *p; p++) {
#ifndef _WIN32
        if (p[0] == '%' && p[1] == 'D') {
            char found[4096];
            const char *demo = DemoDir(found, sizeof found);
            size_t start = w.used;
            w.used += TokenShow(w.out + w.used, w.size - 1 - w.used, demo, strlen(demo), true);
            w.out[w.used] = '\0';
            if (ShellNeedsQuotes(demo))
                ShellWordPut(w, start);
            p++;
            continue;
        }
#endif
        FailureToken kind;
        bool word;
        const char *end;
        if (PlaceholderAt(p, layout, kind, word, end)) {
            size_t start = w.used;
            KindPut(w, kind, TokenAt(ca, detail, FailureTokenIndex(*layout, kind)), pathMax);
            if (word)
                ShellWordPut(w, start);
            p = end;
        } else if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
            TokenPut(w, TokenAt(ca, detail, static_cast<size_t>(p[1] - '1')), pathMax);
            p++;
        } else {
            WriterPut(w, p, 1);
        }
    }
    return static_cast<int>(w.used);
}

size_t MessageCodeCount(void)
{
    return sizeof kCodes / sizeof kCodes[0];
}

int32_t MessageCodeAt(size_t index)
{
    return kCodes[index].code;
}

int MessageForState(const char *state, char *out, size_t size)
{
    for (const StateText &entry : kStates)
        if (memcmp(entry.state, state, 5) == 0) {
            Writer w = {out, size, 0};
            out[0] = '\0';
            WriterPut(w, "SQLSTATE ", 9);
            WriterPut(w, entry.state, 5);
            WriterPut(w, ": ", 2);
            WriterPut(w, entry.text, strlen(entry.text));
            return static_cast<int>(w.used);
        }
    return -1;
}

// Columns of text[begin, begin + length): one per UTF-8 character.
static size_t Columns(const char *text, size_t begin, size_t length)
{
    size_t columns = 0;
    for (size_t i = begin; i < begin + length; i++)
        columns += !Continuation(text[i]);
    return columns;
}

// Bytes from begin that fill at most columns columns with whole characters
// (at least one character, so that a line always moves on).
static size_t BytesFitting(const char *text, size_t begin, size_t end, size_t columns)
{
    size_t i = begin, used = 0;
    while (i < end && (used < columns || i == begin)) {
        i++;
        while (i < end && Continuation(text[i]))
            i++;
        used++;
    }
    return i - begin;
}

size_t MessageWrap(const char *text, size_t size, size_t width, char *out, size_t outSize)
{
    Writer w = {out, outSize, 0};
    out[0] = '\0';
    size_t column = 0;
    size_t begin = 0;
    while (begin <= size) {
        // A line marked whole (a command to copy) as it is, without its mark.
        bool lineStart = begin == 0 || text[begin - 1] == '\n';
        if (lineStart && (width == 0 || (begin < size && text[begin] == kWholeLine[0]))) {
            size_t from = begin < size && text[begin] == kWholeLine[0] ? begin + 1 : begin;
            const void *newline = memchr(text + from, '\n', size - from);
            size_t end = newline ? static_cast<size_t>(static_cast<const char *>(newline) - text) : size;
            WriterPut(w, text + from, end - from + (newline ? 1 : 0));
            column = 0;
            begin = end + 1;
            continue;
        }
        size_t end = begin;
        while (end < size && text[end] != ' ' && text[end] != '\n')
            end++;
        size_t length = Columns(text, begin, end - begin);
        if (column > 0 && column + 1 + length > width) {
            WriterPut(w, "\n", 1);
            column = 0;
        } else if (column > 0) {
            WriterPut(w, " ", 1);
            column++;
        }
        // A word wider than a line is broken wherever the line is full.
        while (length > width - column) {
            size_t part = BytesFitting(text, begin, end, width - column);
            WriterPut(w, text + begin, part);
            WriterPut(w, "\n", 1);
            length -= Columns(text, begin, part);
            begin += part;
            column = 0;
        }
        WriterPut(w, text + begin, end - begin);
        column += length;
        if (end < size && text[end] == '\n') {
            WriterPut(w, "\n", 1);
            column = 0;
        }
        begin = end + 1;
    }
    return w.used;
}

int32_t MessageCopy(const char *text, size_t length, char *buffer, size_t size)
{
    size_t copied = length < size ? length : size - 1;
    // Never leave half of a UTF-8 sequence from a path at the end.
    if (copied < length)
        for (int back = 0; back < 3 && copied > 0 && Continuation(text[copied]); back++)
            copied--;
    memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    return length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
}
