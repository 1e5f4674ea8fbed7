// A scripted stand-in for the client library. Its answers come from the
// environment, and it appends one line per call to $NCMDOUBLE_LOG:
//   NCMDOUBLE_SQLCODE, NCMDOUBLE_SQLSTATE  outcome of get and set (0, "00000")
//   NCMDOUBLE_VALUE                        written to every value slot
//   NCMDOUBLE_MSG, NCMDOUBLE_STATE_MSG     message texts; unset: result 0;
//                                          "@fill": buffer filled, no NUL
//   NCMDOUBLE_MSG_RESULT, NCMDOUBLE_STATE_RESULT  override the results
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbclient/dbclient.h"

// Answers the configuration and message calls from environment variables, so a test can choose an
// outcome and later compare the calls made. db2CfgGet and db2CfgSet share CfgCall, which logs the
// request, fills the slots and the SQLCA and keeps the SQLCA's address here. The two message
// functions log first, then answer through MessageAnswer. They compare their pointers with this
// borrowed address, so a get or set has to come before them.
static const struct sqlca *lastSqlca;

// Opening and closing the file per call leaves the line on file even if the tool dies later.
// Binary mode keeps the line feed one byte on Windows too. If the file cannot be opened, the line
// is dropped and the call goes on.
static void Log(const std::string &line)
{
    const char *path = getenv("NCMDOUBLE_LOG");
    if (!path)
        return;
    if (FILE *log = fopen(path, "ab")) {
        fprintf(log, "%s\n", line.c_str());
        fclose(log);
    }
}

// The fallback serves an unset variable only; text that does not start with a number gives 0.
static long EnvNumber(const char *name, long fallback)
{
    const char *text = getenv(name);
    return text ? strtol(text, nullptr, 10) : fallback;
}

static int32_t CfgCall(const char *function, uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    std::string line = std::string(function) + " version=" + std::to_string(version);
    if (request) {
        line += " items=" + std::to_string(request->itemCount) + " flags=" + std::to_string(request->flags) +
                " db=" + (request->dbName ? request->dbName : "(null)");
        for (uint32_t i = 0; i < request->itemCount && request->params; i++) {
            struct CfgParam &param = request->params[i];
            uint16_t in;
            // Read before the scripted value overwrites the slot, so value_in shows what the
            // caller passed.
            memcpy(&in, param.value, sizeof in);
            line += " token=" + std::to_string(param.token) + " pflags=" + std::to_string(param.flags) +
                    " value_in=" + std::to_string(in);
            if (getenv("NCMDOUBLE_VALUE")) {
                uint16_t out = static_cast<uint16_t>(EnvNumber("NCMDOUBLE_VALUE", 0));
                memcpy(param.value, &out, sizeof out);
            }
        }
    }
    Log(line);

    memset(sqlca, 0, sizeof *sqlca);
    memcpy(sqlca->sqlcaid, "SQLCA   ", 8);
    sqlca->sqlcabc = sizeof *sqlca;
    sqlca->sqlcode = static_cast<int32_t>(EnvNumber("NCMDOUBLE_SQLCODE", 0));
    const char *state = getenv("NCMDOUBLE_SQLSTATE");
    // The field holds five characters and no NUL; a state of any other length is replaced by
    // 00000.
    memcpy(sqlca->sqlstate, state && strlen(state) == 5 ? state : "00000", 5);
    lastSqlca = sqlca;
    return sqlca->sqlcode;
}

extern "C" DBCLIENT_API int32_t db2CfgGet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    return CfgCall("db2CfgGet", version, request, sqlca);
}

extern "C" DBCLIENT_API int32_t db2CfgSet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    return CfgCall("db2CfgSet", version, request, sqlca);
}

static int32_t MessageAnswer(const char *textVariable, const char *resultVariable, char *buffer, int16_t size)
{
    const char *text = getenv(textVariable);
    if (!text)
        return static_cast<int32_t>(EnvNumber(resultVariable, 0));
    size_t capacity = static_cast<size_t>(size);
    size_t length;
    if (strcmp(text, "@fill") == 0) {
        memset(buffer, 'x', capacity);
        // The result equals the buffer size, so a caller looking for a NUL would run past the end.
        length = capacity;
    } else {
        // One byte stays free for the NUL: with size 1024, 1023 characters fit whole and 1024 are
        // cut to 1023.
        length = strlen(text) < capacity ? strlen(text) : capacity - 1;
        memcpy(buffer, text, length);
        buffer[length] = '\0';
    }
    return static_cast<int32_t>(EnvNumber(resultVariable, static_cast<long>(length)));
}

extern "C" DBCLIENT_API int32_t sqlaintp_api(char *buffer, int16_t bufferSize, int16_t lineWidth,
                                             const char *msgFile, struct sqlca *sqlca)
{
    Log("sqlaintp_api size=" + std::to_string(bufferSize) + " width=" + std::to_string(lineWidth) +
        " file=" + msgFile + " sqlca=" + (sqlca == lastSqlca ? "same" : "other"));
    return MessageAnswer("NCMDOUBLE_MSG", "NCMDOUBLE_MSG_RESULT", buffer, bufferSize);
}

extern "C" DBCLIENT_API int32_t sqlogstt(char *buffer, int16_t bufferSize, int16_t lineWidth, const char *sqlstate)
{
    // Compares addresses, not characters: a copy of the state is logged as other.
    Log("sqlogstt size=" + std::to_string(bufferSize) + " width=" + std::to_string(lineWidth) +
        " state=" + (lastSqlca && sqlstate == lastSqlca->sqlstate ? "same" : "other"));
    return MessageAnswer("NCMDOUBLE_STATE_MSG", "NCMDOUBLE_STATE_RESULT", buffer, bufferSize);
}
