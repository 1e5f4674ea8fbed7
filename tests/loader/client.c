/* A client library for the loader test that needs dep.dll: imported
 * (LATE=0), or loaded by its bare name when first called (LATE=1), as a
 * client may do at run time. Every value read is dep.dll's answer, 0 when
 * no dep.dll could be loaded. */
#include <string.h>
#include <windows.h>

#include "dbclient/dbclient.h"

#if !LATE
__declspec(dllimport) int DepValue(void);
#endif

static int Answer(void)
{
#if LATE
    HMODULE dep = LoadLibraryW(L"dep.dll");
    FARPROC value = dep ? GetProcAddress(dep, "DepValue") : NULL;
    return value ? ((int (*)(void))(void (*)(void))value)() : 0;
#else
    return DepValue();
#endif
}

static int32_t Answered(struct CfgRequest *request, struct sqlca *sqlca)
{
    uint16_t value = (uint16_t)Answer();
    for (uint32_t i = 0; i < request->itemCount; i++)
        memcpy(request->params[i].value, &value, sizeof value);
    memset(sqlca, 0, sizeof *sqlca);
    memcpy(sqlca->sqlstate, "00000", 5);
    return 0;
}

DBCLIENT_API int32_t db2CfgGet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    (void)version;
    return Answered(request, sqlca);
}

DBCLIENT_API int32_t db2CfgSet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca)
{
    (void)version;
    return Answered(request, sqlca);
}

DBCLIENT_API int32_t sqlaintp_api(char *buffer, int16_t size, int16_t width, const char *file, struct sqlca *sqlca)
{
    (void)buffer, (void)size, (void)width, (void)file, (void)sqlca;
    return 0;
}

DBCLIENT_API int32_t sqlogstt(char *buffer, int16_t size, int16_t width, const char *state)
{
    (void)buffer, (void)size, (void)width, (void)state;
    return 0;
}
