/*
 * dbclient.h: the client library's configuration and message API.
 *
 * Calling sequence
 *   Fill a CfgRequest that points at one or more CfgParam entries and at a
 *   database name, call db2CfgGet or db2CfgSet with DBCLIENT_API_VERSION and
 *   an SQLCA, then read sqlca.sqlcode: negative is an error, positive a
 *   warning, 0 success. For any outcome, sqlaintp_api and sqlogstt turn the
 *   SQLCA into readable text.
 *
 * Error handling
 *   The library never prints and never ends the process. Every outcome is in
 *   the SQLCA; the functions' own results repeat the SQLCODE. A failed get
 *   leaves the value slots untouched; a failed set leaves the stored
 *   configuration exactly as it was, except DBCLIENT_E_DIR_FLUSH: the new
 *   configuration is in place, but may not survive a power loss.
 *
 * Instance
 *   The databases live in the directory named by DBCLIENT_INSTANCE (default:
 *   $HOME/dbclient, or %USERPROFILE%\dbclient on Windows). Each database NAME
 *   is the text file NAME.cfg there, its name in upper case.
 */
#ifndef DBCLIENT_DBCLIENT_H
#define DBCLIENT_DBCLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(DBCLIENT_BUILDING)
#    define DBCLIENT_API __declspec(dllexport)
#  else
#    define DBCLIENT_API __declspec(dllimport)
#  endif
#else
#  define DBCLIENT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* SQL communications area: 136 bytes, no padding. */
struct sqlca {
    char sqlcaid[8];   /* "SQLCA   " */
    int32_t sqlcabc;   /* 136 */
    int32_t sqlcode;   /* < 0 error, > 0 warning, 0 success */
    int16_t sqlerrml;  /* bytes used in sqlerrmc */
    char sqlerrmc[70]; /* message tokens, separated by DBCLIENT_TOKEN_SEP */
    char sqlerrp[8];   /* "DBCLIENT" */
    int32_t sqlerrd[6];
    char sqlwarn[11];  /* sqlwarn[0] is 'W' for a warning */
    char sqlstate[5];  /* no terminator */
};

/* One configuration parameter: its token and a 2-byte value slot. */
struct CfgParam {
    uint32_t token;
    void *value;    /* uint16_t slot: filled by get, read by set */
    uint32_t flags; /* 0; not interpreted */
};

/* A request for one or more parameters of one database. */
struct CfgRequest {
    uint32_t itemCount;       /* 1 to DBCLIENT_MAX_ITEMS */
    struct CfgParam *params;  /* itemCount entries */
    uint32_t flags;           /* DBCLIENT_CFG_DATABASE, optionally | DBCLIENT_CFG_DEFERRED */
    const char *dbName;       /* NUL-terminated, matched case-insensitively */
};

#define DBCLIENT_API_VERSION 9070000u
#define DBCLIENT_MAX_ITEMS 64u

/* Request flags. The database scope is required; nothing else is served. */
#define DBCLIENT_CFG_DATABASE 0x1u
/* Accepted for compatibility: a change always lands in the stored
 * configuration, which an active database reads when next activated. */
#define DBCLIENT_CFG_DEFERRED 0x8u

/* Parameter tokens, all 16-bit unsigned values. */
#define DBCLIENT_TOKEN_NCHAR_MAPPING 10133u /* default 1 */
#define DBCLIENT_TOKEN_USER_VALUE 50001u    /* free for the site's use, default 0 */

#define DBCLIENT_TOKEN_SEP '\xff'

/* SQLCODEs and their SQLSTATEs. */
#define DBCLIENT_OK 0                      /* 00000 */
#define DBCLIENT_W_NEXT_ACTIVATION 1301    /* 01Z01: saved; active database sees it when next activated */
#define DBCLIENT_E_INSTANCE (-1001)        /* 08001: instance directory missing, unsearchable or unreadable */
#define DBCLIENT_E_NAME (-1002)            /* 2E000: not a valid database name */
#define DBCLIENT_E_NO_DATABASE (-1003)     /* 3D000: no such database in the instance */
#define DBCLIENT_E_CFG_PARSE (-1004)       /* 58001: configuration file cannot be parsed */
#define DBCLIENT_E_ACCESS (-1005)          /* 42000: no permission, or the set would change someone's access */
#define DBCLIENT_E_IO (-1006)              /* 58002: a read, write, flush or rename failed; nothing changed */
#define DBCLIENT_E_DIR_FLUSH (-1007)       /* 58002: changed, but the directory flush failed */
#define DBCLIENT_E_LOCKED (-1008)          /* 55006: another process held the lock or the file past the wait */
#define DBCLIENT_E_TOO_LARGE (-1009)       /* 54000: the change would make the file pass 64 KiB */
#define DBCLIENT_E_VERSION (-1010)         /* HYC00: API version not supported */
#define DBCLIENT_E_NULL (-1011)            /* HY009: a required pointer is null */
#define DBCLIENT_E_ITEMS (-1012)           /* HY090: item count is 0 or above DBCLIENT_MAX_ITEMS */
#define DBCLIENT_E_TOKEN (-1013)           /* HY092: unknown parameter token */
#define DBCLIENT_E_FLAGS (-1014)           /* HY024: flags lack the database scope or hold unknown bits */
#define DBCLIENT_E_REPLACED (-1015)        /* 58002: replaced, but another process's file then took its place */

/*
 * Reads the requested parameters of the database. A parameter that the
 * configuration file does not mention has its default value.
 * Returns sqlca->sqlcode, or DBCLIENT_E_NULL when sqlca is null:
 *   0; DBCLIENT_E_VERSION, _NULL, _FLAGS, _ITEMS, _TOKEN (the request);
 *   DBCLIENT_E_NAME, _INSTANCE, _NO_DATABASE; DBCLIENT_E_CFG_PARSE (also a
 *   file over 64 KiB), _ACCESS, _IO (also a file that is not a regular file).
 */
DBCLIENT_API int32_t db2CfgGet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca);

/*
 * Writes the requested parameters into the database's configuration file,
 * durably and atomically, serialised with other writers of the same file.
 * A writer waits for the lock DBCLIENT_LOCK_TIMEOUT seconds (0 to 3600;
 * default 10). The new file keeps the old one's mode, group, POSIX ACL and
 * user extended attributes (and its owner when root writes). A writer who
 * does not own the file becomes its owner, so only root, the owner, or a
 * member of the file's group writing through the group may write, and only
 * when the old owner keeps every right they had. The instance directory is
 * opened once; every later step works inside it.
 * Returns sqlca->sqlcode, or DBCLIENT_E_NULL when sqlca is null: the codes
 * of db2CfgGet and
 *   DBCLIENT_W_NEXT_ACTIVATION  changed; the database sees it when next activated;
 *   DBCLIENT_E_ACCESS           not permitted, also when the group, owner or
 *                               ACL of the file could not be kept, when the
 *                               writer may not become the owner or the old
 *                               owner would lose access, or the directory is
 *                               sticky, append-only or immutable, or the
 *                               file has other names (hard links);
 *   DBCLIENT_E_LOCKED           the lock was not had within the wait, or (on
 *                               Windows) another program held the file open;
 *   DBCLIENT_E_TOO_LARGE        the file would pass 64 KiB;
 *   DBCLIENT_E_DIR_FLUSH        changed, but maybe not durably;
 *   DBCLIENT_E_REPLACED         changed, but another process's file then took
 *                               its place, or another process changed the
 *                               old file meanwhile and the new one could not
 *                               be given that change.
 * On every other error the file is byte for byte as it was, and nothing the
 * call made is left (a temporary file that could not be removed is named).
 */
DBCLIENT_API int32_t db2CfgSet(uint32_t version, struct CfgRequest *request, struct sqlca *sqlca);

/*
 * Writes the text for the SQLCODE of sqlca into buffer, wrapped at lineWidth
 * columns (0: no wrapping; a UTF-8 character is one column and is never
 * split) and cut between characters to fit bufferSize bytes with the NUL.
 * msgFile must be "db2sql.mo". Returns the whole text's length (> 0; as
 * snprintf, bufferSize or more means the text was cut), or
 *   -1 no text for this SQLCODE, -2 unknown message file,
 *   -3 null pointer, a bufferSize below 2 or a negative lineWidth.
 */
DBCLIENT_API int32_t sqlaintp_api(char *buffer, int16_t bufferSize, int16_t lineWidth,
                                  const char *msgFile, struct sqlca *sqlca);

/*
 * Writes the text for the five-character SQLSTATE at sqlstate into buffer,
 * wrapped and cut as sqlaintp_api does. Returns the whole text's length
 * (> 0, as sqlaintp_api), or
 *   -1 no text for this SQLSTATE, -3 null pointer or bad size or width.
 */
DBCLIENT_API int32_t sqlogstt(char *buffer, int16_t bufferSize, int16_t lineWidth, const char *sqlstate);

#ifdef __cplusplus
}

static_assert(sizeof(struct sqlca) == 136, "SQLCA must be 136 bytes");
static_assert(offsetof(struct sqlca, sqlcode) == 12, "SQLCA layout");
static_assert(offsetof(struct sqlca, sqlerrmc) == 18, "SQLCA layout");
static_assert(offsetof(struct sqlca, sqlerrd) == 96, "SQLCA layout");
static_assert(offsetof(struct sqlca, sqlstate) == 131, "SQLCA layout");
#else
_Static_assert(sizeof(struct sqlca) == 136, "SQLCA must be 136 bytes");
#endif

#endif
