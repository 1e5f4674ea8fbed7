// The exported configuration and message API.
#include <cerrno>
#include <cstring>
#include <string>

#include "cfgtext.h"
#include "dbclient/dbclient.h"
#include "messages.h"
#include "names.h"
#include "store.h"

namespace {

// A checked request: its database's files and each item's parameter index.
struct Target {
    std::string name;
    std::string dir;
    std::string base; // the database's files without their extensions
    std::string cfgPath;
    int index[DBCLIENT_MAX_ITEMS];
};

int Fail(struct sqlca *ca, int32_t code, std::initializer_list<std::string> tokens)
{
    SqlcaSet(ca, code, tokens);
    return code;
}

int RequestCheck(uint32_t version, const CfgRequest *request, struct sqlca *ca, Target &target)
{
    if (version != DBCLIENT_API_VERSION)
        return Fail(ca, DBCLIENT_E_VERSION, {std::to_string(version)});
    if (!request)
        return Fail(ca, DBCLIENT_E_NULL, {});
    uint32_t known = DBCLIENT_CFG_DATABASE | DBCLIENT_CFG_DEFERRED;
    if (!(request->flags & DBCLIENT_CFG_DATABASE) || (request->flags & ~known))
        return Fail(ca, DBCLIENT_E_FLAGS, {std::to_string(request->flags)});
    if (request->itemCount == 0 || request->itemCount > DBCLIENT_MAX_ITEMS)
        return Fail(ca, DBCLIENT_E_ITEMS, {std::to_string(request->itemCount)});
    if (!request->params || !request->dbName)
        return Fail(ca, DBCLIENT_E_NULL, {});
    for (uint32_t i = 0; i < request->itemCount; i++) {
        if (!request->params[i].value)
            return Fail(ca, DBCLIENT_E_NULL, {});
        target.index[i] = CfgParamIndex(request->params[i].token);
        if (target.index[i] < 0)
            return Fail(ca, DBCLIENT_E_TOKEN, {std::to_string(request->params[i].token)});
    }
    if (!DbNameCanonical(request->dbName, target.name))
        return Fail(ca, DBCLIENT_E_NAME, {});
    int err = StoreInstanceDir(target.dir);
    if (err)
        return Fail(ca, DBCLIENT_E_INSTANCE, {StoreErrorText(err), target.dir});
    target.base = StorePath(target.dir, target.name);
    target.cfgPath = target.base + ".cfg";
    return 0;
}

// A missing file means no such database, unless the instance itself is bad.
int Missing(struct sqlca *ca, const Target &target)
{
    int err = StoreDirCheck(target.dir);
    if (err)
        return Fail(ca, DBCLIENT_E_INSTANCE, {StoreErrorText(err), target.dir});
    return Fail(ca, DBCLIENT_E_NO_DATABASE, {target.name, target.dir});
}

bool AccessError(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

int ConfigLoad(struct sqlca *ca, const Target &target, const char *verb, std::string &text, uint16_t *values)
{
    int err = StoreRead(target.cfgPath, text);
    if (err == ENOENT || err == ENOTDIR)
        return Missing(ca, target);
    if (err == EFBIG)
        return Fail(ca, DBCLIENT_E_CFG_PARSE, {"larger than 64 KiB", target.cfgPath});
    if (AccessError(err))
        return Fail(ca, DBCLIENT_E_ACCESS, {verb, target.name, StoreErrorText(err)});
    if (err)
        return Fail(ca, DBCLIENT_E_IO, {StoreErrorText(err), target.cfgPath, "Reading"});
    std::string detail;
    if (CfgTextParse(text, values, detail) != 0)
        return Fail(ca, DBCLIENT_E_CFG_PARSE, {detail, target.cfgPath});
    return 0;
}

// Under the lock: read, change, replace. The caller holds the lock.
int ConfigChange(struct sqlca *ca, const Target &target, const CfgRequest *request)
{
    std::string text;
    uint16_t values[kCfgParamCount];
    if (ConfigLoad(ca, target, "Changing", text, values))
        return ca->sqlcode;
    for (uint32_t i = 0; i < request->itemCount; i++) {
        uint16_t value;
        memcpy(&value, request->params[i].value, sizeof value);
        text = CfgTextUpdate(text, static_cast<size_t>(target.index[i]), value);
    }
    bool renamed;
    int err = StoreReplace(target.cfgPath, text, &renamed);
    if (AccessError(err) && !renamed)
        return Fail(ca, DBCLIENT_E_ACCESS, {"Changing", target.name, StoreErrorText(err)});
    if (err)
        return Fail(ca, renamed ? DBCLIENT_E_DIR_FLUSH : DBCLIENT_E_IO, {StoreErrorText(err), target.cfgPath, "Writing"});
    return 0;
}

} // namespace

extern "C" DBCLIENT_API int32_t db2CfgGet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    if (!sqlca)
        return DBCLIENT_E_NULL;
    SqlcaClear(sqlca);
    Target target;
    if (RequestCheck(version, request, sqlca, target))
        return sqlca->sqlcode;
    std::string text;
    uint16_t values[kCfgParamCount];
    intptr_t lock;
    StoreLockShared(target.base + ".lock", lock);
    int code = ConfigLoad(sqlca, target, "Reading", text, values);
    StoreUnlock(lock);
    if (code)
        return code;
    for (uint32_t i = 0; i < request->itemCount; i++)
        memcpy(request->params[i].value, &values[target.index[i]], sizeof(uint16_t));
    return 0;
}

extern "C" DBCLIENT_API int32_t db2CfgSet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    if (!sqlca)
        return DBCLIENT_E_NULL;
    SqlcaClear(sqlca);
    Target target;
    if (RequestCheck(version, request, sqlca, target))
        return sqlca->sqlcode;

    // Check before locking, so that a set that may not happen creates nothing.
    int err = StoreWritable(target.cfgPath);
    if (err == ENOENT || err == ENOTDIR)
        return Missing(sqlca, target);
    if (AccessError(err))
        return Fail(sqlca, DBCLIENT_E_ACCESS, {"Changing", target.name, StoreErrorText(err)});
    if (err)
        return Fail(sqlca, DBCLIENT_E_IO, {StoreErrorText(err), target.cfgPath, "Writing"});

    intptr_t lock;
    err = StoreLock(target.base + ".lock", lock);
    if (AccessError(err))
        return Fail(sqlca, DBCLIENT_E_ACCESS, {"Changing", target.name, StoreErrorText(err)});
    if (err)
        return Fail(sqlca, DBCLIENT_E_IO, {StoreErrorText(err), target.cfgPath, "Locking"});
    int code = ConfigChange(sqlca, target, request);
    StoreUnlock(lock);
    if (code)
        return code;

    if (StoreExists(target.base + ".active"))
        return Fail(sqlca, DBCLIENT_W_NEXT_ACTIVATION, {target.name});
    return 0;
}

extern "C" DBCLIENT_API int32_t sqlaintp_api(char *buffer, int16_t bufferSize, int16_t lineWidth,
                                             const char *msgFile, struct sqlca *sqlca)
{
    if (!buffer || bufferSize < 2 || lineWidth < 0 || !msgFile || !sqlca)
        return -3;
    buffer[0] = '\0';
    if (strcmp(msgFile, "db2sql.mo") != 0)
        return -2;
    std::string text;
    if (!MessageForCode(sqlca, text))
        return -1;
    return MessageCopy(MessageWrap(text, static_cast<size_t>(lineWidth)), buffer, static_cast<size_t>(bufferSize));
}

extern "C" DBCLIENT_API int32_t sqlogstt(char *buffer, int16_t bufferSize, int16_t lineWidth, const char *sqlstate)
{
    if (!buffer || bufferSize < 2 || lineWidth < 0 || !sqlstate)
        return -3;
    buffer[0] = '\0';
    std::string text;
    if (!MessageForState(sqlstate, text))
        return -1;
    return MessageCopy(MessageWrap(text, static_cast<size_t>(lineWidth)), buffer, static_cast<size_t>(bufferSize));
}
