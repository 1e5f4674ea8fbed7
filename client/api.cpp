// The exported configuration and message API.
#include <cerrno>
#include <cstring>
#include <string>

#include "cfgtext.h"
#include "config.h"
#include "dbclient/dbclient.h"
#include "messages.h"
#include "names.h"
#include "store.h"

namespace {

// A checked request: its database's files and each item's parameter index.
struct Target {
    std::string name;
    std::string dir;
    ConfigFiles files;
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
    char name[kDbNameMax + 1];
    if (!DbNameCanonical(request->dbName, name))
        return Fail(ca, DBCLIENT_E_NAME, {});
    target.name = name;
    int err = StoreInstanceDir(target.dir);
    if (err)
        return Fail(ca, DBCLIENT_E_INSTANCE, {std::to_string(err), target.dir});
    std::string base = StorePath(target.dir, target.name);
    target.files.cfgPath = base + ".cfg";
    target.files.lockPath = base + ".lock";
    return 0;
}

bool AccessError(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == kStoreOwnerLost || err == kStoreGroupLost ||
           err == kStoreAclLost || err == kStoreAttrLost;
}

// The one mapping from a failure of the store to an SQLCODE and its tokens.
int StoreFail(struct sqlca *ca, const Target &target, const ConfigFailure &failure)
{
    int err = failure.err;
    const std::string &path = failure.path;
    // A missing file means no such database, unless the instance itself is
    // bad; so may a system's own error (a name Windows cannot take).
    bool missing = err == ENOENT || err == ENOTDIR;
    if ((missing || err >= kStoreSystemBase) && path == target.files.cfgPath && failure.op != kOpReplace) {
        int dirErr = StoreDirCheck(target.dir);
        if (dirErr)
            return Fail(ca, DBCLIENT_E_INSTANCE, {std::to_string(dirErr), target.dir});
        if (missing)
            return Fail(ca, DBCLIENT_E_NO_DATABASE, {target.name, target.dir});
    }
    if (err == kConfigBroken)
        return Fail(ca, DBCLIENT_E_CFG_PARSE, {failure.detail, path});
    if (err == EFBIG && failure.op == kOpRead)
        return Fail(ca, DBCLIENT_E_CFG_PARSE, {"larger than 64 KiB", path});
    if (err == kConfigTooLarge)
        return Fail(ca, DBCLIENT_E_TOO_LARGE, {path});
    // Also a file that another program holds open (Windows), met at any step.
    if (err == kStoreBusy)
        return Fail(ca, DBCLIENT_E_LOCKED, {ConfigLockWaitText(), path});
    if (failure.op == kOpDirFlush)
        return Fail(ca, DBCLIENT_E_DIR_FLUSH, {std::to_string(err), path});
    std::string op(1, static_cast<char>(failure.op));
    return Fail(ca, AccessError(err) ? DBCLIENT_E_ACCESS : DBCLIENT_E_IO, {op, std::to_string(err), path});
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
    uint16_t values[kCfgParamCount];
    ConfigFailure failure;
    if (ConfigRead(target.files, values, failure))
        return StoreFail(sqlca, target, failure);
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

    ConfigFailure failure;
    // Checked before locking only so that a set that cannot happen makes nothing.
    int err = StoreWritable(target.files.cfgPath);
    if (err) {
        failure = {err, kOpChange, target.files.cfgPath, ""};
        return StoreFail(sqlca, target, failure);
    }
    CfgChange changes[DBCLIENT_MAX_ITEMS];
    for (uint32_t i = 0; i < request->itemCount; i++) {
        changes[i].index = static_cast<size_t>(target.index[i]);
        memcpy(&changes[i].value, request->params[i].value, sizeof(uint16_t));
    }
    if (ConfigChange(target.files, changes, request->itemCount, failure))
        return StoreFail(sqlca, target, failure);

    if (StoreExists(StorePath(target.dir, target.name) + ".active"))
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
