#include "messages.h"

#include <cstring>

#include "dbclient/dbclient.h"

namespace {

struct CodeText {
    int32_t code;
    const char state[6];
    const char *text;
};

const CodeText kCodes[] = {
    {DBCLIENT_OK, "00000", "The operation completed successfully."},
    {DBCLIENT_W_NEXT_ACTIVATION, "01Z01",
     "The configuration of database \"%1\" was changed. The database is active, so the change takes effect "
     "when it is next activated."},
    {DBCLIENT_E_INSTANCE, "08001",
     "The instance directory \"%2\" cannot be used: %1. Set the environment variable DBCLIENT_INSTANCE to the "
     "directory that holds the databases."},
    {DBCLIENT_E_NAME, "2E000",
     "The database name is not valid. A name has 1 to 15 characters: a letter, then letters, digits, \"_\", "
     "\"@\" or \"#\". The device names CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 are not names."},
    {DBCLIENT_E_NO_DATABASE, "3D000", "The database \"%1\" does not exist in the instance directory \"%2\"."},
    {DBCLIENT_E_CFG_PARSE, "58001", "The configuration file \"%2\" cannot be parsed: %1."},
    {DBCLIENT_E_ACCESS, "42000", "%1 the configuration of database \"%2\" is not permitted: %3."},
    {DBCLIENT_E_IO, "58002", "%3 the configuration file \"%2\" failed: %1. The stored configuration is unchanged."},
    {DBCLIENT_E_DIR_FLUSH, "58002",
     "The configuration file \"%2\" was replaced, but flushing its directory failed: %1. The change may not "
     "survive a power loss."},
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

void SqlcaSet(struct sqlca *ca, int32_t code, std::initializer_list<std::string> tokens)
{
    SqlcaClear(ca);
    ca->sqlcode = code;
    const CodeText *entry = CodeFind(code);
    memcpy(ca->sqlstate, entry ? entry->state : "58002", sizeof ca->sqlstate);
    if (code > 0)
        ca->sqlwarn[0] = 'W';

    std::string joined;
    size_t index = 0;
    for (const std::string &token : tokens) {
        if (index++ > 0)
            joined += DBCLIENT_TOKEN_SEP;
        size_t room = joined.size() < sizeof ca->sqlerrmc ? sizeof ca->sqlerrmc - joined.size() : 0;
        if (index < tokens.size() || token.size() <= room)
            joined += token;
        else if (room > 3)
            joined += "..." + token.substr(token.size() - (room - 3));
    }
    if (joined.size() > sizeof ca->sqlerrmc)
        joined.resize(sizeof ca->sqlerrmc);
    memcpy(ca->sqlerrmc, joined.data(), joined.size());
    ca->sqlerrml = static_cast<int16_t>(joined.size());
}

bool MessageForCode(const struct sqlca *ca, std::string &text)
{
    const CodeText *entry = CodeFind(ca->sqlcode);
    if (!entry)
        return false;
    size_t used = ca->sqlerrml > 0 ? static_cast<size_t>(ca->sqlerrml) : 0;
    if (used > sizeof ca->sqlerrmc)
        used = sizeof ca->sqlerrmc;
    std::string tokens(ca->sqlerrmc, used);

    text.clear();
    for (const char *p = entry->text; *p; p++) {
        if (p[0] != '%' || p[1] < '1' || p[1] > '9') {
            text += *p;
            continue;
        }
        size_t begin = 0;
        for (int skip = *++p - '1'; skip > 0 && begin != std::string::npos; skip--) {
            begin = tokens.find(DBCLIENT_TOKEN_SEP, begin);
            if (begin != std::string::npos)
                begin++;
        }
        if (begin != std::string::npos)
            text.append(tokens, begin, tokens.find(DBCLIENT_TOKEN_SEP, begin) - begin);
    }
    return true;
}

bool MessageForState(const char *state, std::string &text)
{
    for (const StateText &entry : kStates)
        if (memcmp(entry.state, state, 5) == 0) {
            text = "SQLSTATE " + std::string(entry.state) + ": " + entry.text;
            return true;
        }
    return false;
}

std::string MessageWrap(const std::string &text, size_t width)
{
    if (width == 0)
        return text;
    std::string out;
    size_t column = 0;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find_first_of(" \n", begin);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - begin;
        if (column > 0 && column + 1 + length > width) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            column++;
        }
        // A word wider than a line is broken wherever the line is full.
        while (length > width - column) {
            size_t part = width - column;
            out.append(text, begin, part);
            out += '\n';
            begin += part;
            length -= part;
            column = 0;
        }
        out.append(text, begin, length);
        column += length;
        if (end < text.size() && text[end] == '\n') {
            out += '\n';
            column = 0;
        }
        begin = end + 1;
    }
    return out;
}

int32_t MessageCopy(const std::string &text, char *buffer, size_t size)
{
    size_t length = text.size() < size ? text.size() : size - 1;
    // Never leave half of a UTF-8 sequence from a path at the end.
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            length--;
    memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return static_cast<int32_t>(length);
}
