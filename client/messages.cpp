#include "messages.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "dbclient/dbclient.h"
#include "store.h"

namespace {

struct CodeText {
    int32_t code;
    const char state[6];
    const char *text;
};

// Placeholders: %N is token N as it stands, %EN token N as an error number
// (its reason), %ON token N as an operation (its phrase). A path is always
// the last token, the one that SqlcaSet may shorten.
const CodeText kCodes[] = {
    {DBCLIENT_OK, "00000", "The operation completed successfully."},
    {DBCLIENT_W_NEXT_ACTIVATION, "01Z01",
     "The configuration of database \"%1\" was changed. The database is active, so the change takes effect "
     "when it is next activated."},
    {DBCLIENT_E_INSTANCE, "08001",
     "The instance directory \"%2\" cannot be used: %E1. Set the environment variable DBCLIENT_INSTANCE to the "
     "directory that holds the databases."},
    {DBCLIENT_E_NAME, "2E000",
     "The database name is not valid. A name has 1 to 15 characters: a letter, then letters, digits, \"_\", "
     "\"@\" or \"#\". The device names CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 are not names."},
    {DBCLIENT_E_NO_DATABASE, "3D000", "The database \"%1\" does not exist in the instance directory \"%2\"."},
    {DBCLIENT_E_CFG_PARSE, "58001", "The configuration file \"%2\" cannot be parsed: %1."},
    {DBCLIENT_E_ACCESS, "42000", "%O1 \"%3\" is not permitted: %E2."},
    {DBCLIENT_E_IO, "58002", "%O1 \"%3\" failed: %E2. The stored configuration is unchanged."},
    {DBCLIENT_E_DIR_FLUSH, "58002",
     "The configuration file \"%2\" was replaced, but flushing its directory failed: %E1. The change may not "
     "survive a power loss."},
    {DBCLIENT_E_LOCKED, "55006",
     "The file \"%2\" is in use by another program (it is locked or held open); after waiting %1, nothing "
     "was changed."},
    {DBCLIENT_E_TOO_LARGE, "54000",
     "Changing the configuration file \"%1\" was refused: it would grow past 64 KiB. Nothing was changed."},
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

void SqlcaSet(struct sqlca *ca, int32_t code, const char *const *tokens, size_t count)
{
    SqlcaClear(ca);
    ca->sqlcode = code;
    const CodeText *entry = CodeFind(code);
    memcpy(ca->sqlstate, entry ? entry->state : "58002", sizeof ca->sqlstate);
    if (code > 0)
        ca->sqlwarn[0] = 'W';

    const size_t room = sizeof ca->sqlerrmc;
    char *joined = ca->sqlerrmc;
    size_t used = 0;
    for (size_t index = 0; index < count; index++) {
        const char *token = tokens[index];
        size_t length = strlen(token);
        if (index > 0 && used < room)
            joined[used++] = DBCLIENT_TOKEN_SEP;
        size_t left = room - used;
        size_t from = 0;
        if (index + 1 < count || length <= left) {
            if (length > left)
                length = left;
        } else if (left > 3) {
            // The last token is a path: keep its tail, from a whole character.
            from = length - (left - 3);
            while (from < length && Continuation(token[from]))
                from++;
            memcpy(joined + used, "...", 3);
            used += 3;
        } else {
            from = length;
        }
        // The separator byte never stands in valid UTF-8; in a path that is
        // not, it would split the token, so it shows as '?'.
        for (size_t i = from; i < length; i++)
            joined[used++] = token[i] == DBCLIENT_TOKEN_SEP ? '?' : token[i];
    }
    ca->sqlerrml = static_cast<int16_t>(used);
}

// The phrase for an operation token of config.h.
static const char *OpPhrase(const char *token, size_t length)
{
    static const struct {
        char op;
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
    };
    for (const auto &entry : kPhrases)
        if (length == 1 && token[0] == entry.op)
            return entry.phrase;
    return "Using";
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
    const char *text = StoreErrorText(static_cast<int>(err), scratch, sizeof scratch);
    WriterPut(w, text, strlen(text));
}

int MessageForCode(const struct sqlca *ca, char *out, size_t size)
{
    const CodeText *entry = CodeFind(ca->sqlcode);
    if (!entry)
        return -1;
    size_t used = ca->sqlerrml > 0 ? static_cast<size_t>(ca->sqlerrml) : 0;
    if (used > sizeof ca->sqlerrmc)
        used = sizeof ca->sqlerrmc;
    const char *tokens = ca->sqlerrmc;

    Writer w = {out, size, 0};
    out[0] = '\0';
    for (const char *p = entry->text; *p; p++) {
        char kind = p[0] == '%' && (p[1] == 'E' || p[1] == 'O') ? p[1] : 0;
        const char *digit = kind ? p + 2 : p + 1;
        if (p[0] != '%' || *digit < '1' || *digit > '9') {
            WriterPut(w, p, 1);
            continue;
        }
        // Token N starts after the (N - 1)th separator.
        size_t begin = 0;
        bool found = true;
        for (int skip = *digit - '1'; skip > 0 && found; skip--) {
            const void *sep = memchr(tokens + begin, DBCLIENT_TOKEN_SEP, used - begin);
            found = sep != nullptr;
            if (found)
                begin = static_cast<size_t>(static_cast<const char *>(sep) - tokens) + 1;
        }
        p = digit;
        size_t length = 0;
        if (found) {
            const void *sep = memchr(tokens + begin, DBCLIENT_TOKEN_SEP, used - begin);
            length = (sep ? static_cast<size_t>(static_cast<const char *>(sep) - tokens) : used) - begin;
        }
        const char *token = found ? tokens + begin : "";
        if (kind == 'E') {
            ErrorPhrase(w, token, length);
        } else if (kind == 'O') {
            const char *phrase = OpPhrase(token, length);
            WriterPut(w, phrase, strlen(phrase));
        } else {
            WriterPut(w, token, length);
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
    if (width == 0) {
        WriterPut(w, text, size);
        return w.used;
    }
    size_t column = 0;
    size_t begin = 0;
    while (begin <= size) {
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
