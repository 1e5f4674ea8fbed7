// The exported configuration and message API.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cfgtext.h"
#include "config.h"
#include "dbclient/dbclient.h"
#include "failures.h"
#include "messages.h"
#include "names.h"
#include "store.h"

namespace {

// A checked request: its database's files and each item's parameter index.
// On the heap: a path may be long. The paths come last, so that a request
// touches the pages at their start only, not the ones in between.
struct Target {
    char name[kDbNameMax + 1];
    StoreSource source;
    StoreDir dir;
    ConfigNames names;
    char activeName[kStoreNameMax]; // NAME.active: present while the database is active
    int index[DBCLIENT_MAX_ITEMS];
    char dirPath[kStorePathMax];
    char path[kStorePathMax]; // a file's path for a report
};

int Fail(struct sqlca *ca, int32_t code, std::initializer_list<const char *> tokens)
{
    SqlcaSet(ca, code, tokens.begin(), tokens.size());
    return code;
}

// A number as a message token.
struct Number {
    char text[24];
};

Number NumberOf(long long value)
{
    Number n;
    snprintf(n.text, sizeof n.text, "%lld", value);
    return n;
}

// A failure, reported in its form with its tokens taken from facts.
int FailureFail(struct sqlca *ca, FailureForm form, const FailureFacts &facts)
{
    const FailureLayout &layout = FailureLayoutOf(form);
    FailureTokens tokens;
    FailureTokensMake(layout, facts, tokens);
    SqlcaSet(ca, layout.sqlcode, tokens.token, tokens.count);
    return layout.sqlcode;
}

// The instance directory cannot be used: the report names it and the
// variable it came from, with that variable's length when it is too long.
int InstanceFail(struct sqlca *ca, const Target &target, int err)
{
    char source[64];
    if (err == ENAMETOOLONG && target.source.length >= kStorePathMax)
        snprintf(source, sizeof source, "%s, %zu bytes long", target.source.variable, target.source.length);
    else
        snprintf(source, sizeof source, "%s", target.source.variable);
    FailureFacts facts = {};
    facts.code = err;
    facts.variable = source;
    facts.dir = target.dirPath;
    // The default instance missing: most likely a first run, which the
    // report helps along.
    bool fresh = err == ENOENT && strcmp(target.source.variable, "DBCLIENT_INSTANCE") != 0;
    // Someone else's instance: another instance would not help, whom to ask
    // for access does.
    char owner[256], group[256];
    bool groupMayUse = false;
    if (err == EACCES && StoreDirOwners(target.dirPath, owner, sizeof owner, group, sizeof group, groupMayUse) == 0) {
        facts.dirOwner = owner;
        facts.dirGroup = group;
        return FailureFail(ca, groupMayUse ? FailureForm::kInstanceGroup : FailureForm::kInstanceOwner, facts);
    }
    return FailureFail(ca, fresh ? FailureForm::kInstanceNew : FailureForm::kInstance, facts);
}

// A checked name and a suffix, into kStoreNameMax bytes. Copied, not
// formatted: a get that succeeds then runs none of the C library's
// formatting code, which is cold in a new process.
static_assert(kDbNameMax + sizeof ".active" <= kStoreNameMax, "a name and its suffix fit");
void NameJoin(char *out, const char *name, const char *suffix)
{
    size_t length = strlen(name);
    memcpy(out, name, length);
    memcpy(out + length, suffix, strlen(suffix) + 1);
}

int RequestCheck(uint32_t version, const CfgRequest *request, struct sqlca *ca, Target &target)
{
    if (version != DBCLIENT_API_VERSION)
        return Fail(ca, DBCLIENT_E_VERSION, {NumberOf(version).text});
    if (!request)
        return Fail(ca, DBCLIENT_E_NULL, {});
    uint32_t known = DBCLIENT_CFG_DATABASE | DBCLIENT_CFG_DEFERRED;
    if (!(request->flags & DBCLIENT_CFG_DATABASE) || (request->flags & ~known))
        return Fail(ca, DBCLIENT_E_FLAGS, {NumberOf(request->flags).text});
    if (request->itemCount == 0 || request->itemCount > DBCLIENT_MAX_ITEMS)
        return Fail(ca, DBCLIENT_E_ITEMS, {NumberOf(request->itemCount).text});
    if (!request->params || !request->dbName)
        return Fail(ca, DBCLIENT_E_NULL, {});
    for (uint32_t i = 0; i < request->itemCount; i++) {
        if (!request->params[i].value)
            return Fail(ca, DBCLIENT_E_NULL, {});
        target.index[i] = CfgParamIndex(request->params[i].token);
        if (target.index[i] < 0)
            return Fail(ca, DBCLIENT_E_TOKEN, {NumberOf(request->params[i].token).text});
    }
    if (!DbNameCanonical(request->dbName, target.name))
        return Fail(ca, DBCLIENT_E_NAME, {});
    int err = StoreInstanceDir(target.dirPath, target.source);
    if (!err) {
        ConfigNames &names = target.names;
        NameJoin(names.cfg, target.name, ".cfg");
        NameJoin(names.lock, target.name, ".lock");
        NameJoin(target.activeName, target.name, ".active");
        err = StoreDirOpen(target.dirPath, target.dir);
    }
    if (err)
        return InstanceFail(ca, target, err);
    return 0;
}

// A failure of the configuration file, reported as its row in failures.h
// says for its step and file.
int StoreFail(struct sqlca *ca, Target &target, const ConfigFailure &failure)
{
    FailureFacts facts = {};
    facts.op = failure.op;
    facts.code = failure.err;
    facts.path = target.path;
    if (StorePath(target.path, target.dirPath, failure.name) != 0)
        facts.path = failure.name;
    facts.database = target.name;
    facts.dir = target.dirPath;
    FailureReport report = FailureReportOf(failure.err, failure.op, strcmp(failure.name, target.names.cfg) == 0);
    facts.detail = report.detail ? report.detail : failure.detail;
    return FailureFail(ca, report.form, facts);
}

// The checked request on the heap, or null with the SQLCA filled.
Target *TargetMake(uint32_t version, const CfgRequest *request, struct sqlca *ca)
{
    Target *target = static_cast<Target *>(malloc(sizeof(Target)));
    if (!target) {
        FailureFacts facts = {};
        facts.op = kOpChange;
        facts.code = ENOMEM;
        FailureFail(ca, FailureForm::kIo, facts);
        return nullptr;
    }
    // Nothing to close until the directory is opened.
    target->dir = {kStoreNoDir, target->dirPath};
    if (RequestCheck(version, request, ca, *target) != 0) {
        StoreDirClose(target->dir);
        free(target);
        return nullptr;
    }
    return target;
}

int32_t CfgGet(const CfgRequest *request, struct sqlca *ca, Target &target)
{
    uint16_t values[kCfgParamCount];
    ConfigFailure failure;
    if (ConfigRead(target.dir, target.names, values, failure))
        return StoreFail(ca, target, failure);
    for (uint32_t i = 0; i < request->itemCount; i++)
        memcpy(request->params[i].value, &values[target.index[i]], sizeof(uint16_t));
    return 0;
}

int32_t CfgSet(const CfgRequest *request, struct sqlca *ca, Target &target)
{
    ConfigFailure failure;
    CfgChange changes[DBCLIENT_MAX_ITEMS];
    for (uint32_t i = 0; i < request->itemCount; i++) {
        changes[i].index = static_cast<size_t>(target.index[i]);
        memcpy(&changes[i].value, request->params[i].value, sizeof(uint16_t));
    }
    if (ConfigChange(target.dir, target.names, changes, request->itemCount, failure))
        return StoreFail(ca, target, failure);
    if (StoreExists(target.dir, target.activeName))
        return Fail(ca, DBCLIENT_W_NEXT_ACTIVATION, {target.name});
    return 0;
}

// Wraps a message text into wrapped (2 * length + 1 bytes) and copies it as
// the API promises.
int32_t MessageDeliver(const char *text, int length, int16_t lineWidth, char *wrapped, char *buffer,
                       int16_t bufferSize)
{
    size_t size = MessageWrap(text, static_cast<size_t>(length), static_cast<size_t>(lineWidth), wrapped,
                              2 * static_cast<size_t>(length) + 1);
    return MessageCopy(wrapped, size, buffer, static_cast<size_t>(bufferSize));
}

// The text for the SQLCODE with its path whole, or, where the text would
// not fit the caller's buffer, with the path shortened from its head just
// enough that the rest of the text, which says what happened, still fits.
int32_t CodeMessageDeliver(const struct sqlca *sqlca, int16_t lineWidth, char *buffer, int16_t bufferSize)
{
    // A shown byte is at most four of the token's; the text around is short.
    size_t detailBytes = MessageDetailBytes(sqlca);
    size_t textSize = 2048 + 4 * detailBytes;
    char *text = static_cast<char *>(malloc(3 * textSize + 1));
    if (!text)
        return -1;
    char *wrapped = text + textSize;
    auto deliver = [&](size_t pathMax) {
        int length = MessageForCode(sqlca, text, textSize, pathMax);
        return length < 0 ? -1 : MessageDeliver(text, length, lineWidth, wrapped, buffer, bufferSize);
    };
    int32_t result = deliver(SIZE_MAX);
    // Too long: the longest path that fits, searched by halves, since a text
    // may show the path more than once and its lines break anew each time.
    // A path of every shown byte (at most four of each of the detail's)
    // is the whole path, which did not fit.
    if (result >= bufferSize && detailBytes > 0) {
        size_t fits = 8, tooLong = 4 * detailBytes + 1;
        while (tooLong - fits > 1) {
            size_t middle = fits + (tooLong - fits) / 2;
            if (deliver(middle) < bufferSize)
                fits = middle;
            else
                tooLong = middle;
        }
        result = deliver(fits);
    }
    free(text);
    return result;
}

// Checks the request, then runs the operation on its target.
int32_t CfgCall(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca,
                int32_t (*operation)(const CfgRequest *, struct sqlca *, Target &))
{
    if (!sqlca)
        return DBCLIENT_E_NULL;
    SqlcaClear(sqlca);
    Target *target = TargetMake(version, request, sqlca);
    if (!target)
        return sqlca->sqlcode;
    int32_t code = operation(request, sqlca, *target);
    StoreDirClose(target->dir);
    free(target);
    return code;
}

} // namespace

extern "C" DBCLIENT_API int32_t db2CfgGet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    return CfgCall(version, request, sqlca, CfgGet);
}

extern "C" DBCLIENT_API int32_t db2CfgSet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    return CfgCall(version, request, sqlca, CfgSet);
}

extern "C" DBCLIENT_API int32_t sqlaintp_api(char *buffer, int16_t bufferSize, int16_t lineWidth,
                                             const char *msgFile, struct sqlca *sqlca)
{
    if (!buffer || bufferSize < 2 || lineWidth < 0 || !msgFile || !sqlca)
        return -3;
    buffer[0] = '\0';
    if (strcmp(msgFile, "db2sql.mo") != 0)
        return -2;
    return CodeMessageDeliver(sqlca, lineWidth, buffer, bufferSize);
}

extern "C" DBCLIENT_API int32_t sqlogstt(char *buffer, int16_t bufferSize, int16_t lineWidth, const char *sqlstate)
{
    if (!buffer || bufferSize < 2 || lineWidth < 0 || !sqlstate)
        return -3;
    buffer[0] = '\0';
    char text[2048], wrapped[2 * sizeof text + 1];
    int length = MessageForState(sqlstate, text, sizeof text);
    if (length < 0)
        return -1;
    return MessageDeliver(text, length, lineWidth, wrapped, buffer, bufferSize);
}
