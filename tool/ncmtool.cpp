// ncmtool: show (-v) or clear (-u) the NCHAR_MAPPING configuration
// parameter of one database through the client library.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#endif

#include "dbclient/dbclient.h"

typedef int32_t (*CfgCall)(uint32_t, struct CfgRequest *, struct sqlca *);
typedef int32_t (*CodeTextCall)(char *, int16_t, int16_t, const char *, struct sqlca *);
typedef int32_t (*StateTextCall)(char *, int16_t, int16_t, const char *);

// The client library's functions, as the tool calls them.
struct Client {
    CfgCall get;
    CfgCall set;
    CodeTextCall codeText;
    StateTextCall stateText;
};

static struct Client gClient;

#ifdef _WIN32
// A console shows UTF-16 whatever its code page, so text for one goes to it
// as that; text for a file or a pipe stays the UTF-8 bytes it is, as on
// other platforms. Null when stream is no console.
static HANDLE ConsoleOf(FILE *stream)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

static bool ConsoleWrite(HANDLE console, const char *text, int size)
{
    int units = size > 0 ? MultiByteToWideChar(CP_UTF8, 0, text, size, nullptr, 0) : 0;
    wchar_t *wide = units > 0 ? static_cast<wchar_t *>(malloc(static_cast<size_t>(units) * sizeof(wchar_t))) : nullptr;
    bool done = size == 0 || (wide && MultiByteToWideChar(CP_UTF8, 0, text, size, wide, units) == units);
    // In pieces: older consoles refuse one write of more than about 64 KB.
    for (int at = 0; done && wide && at < units;) {
        DWORD piece = units - at < 8192 ? static_cast<DWORD>(units - at) : 8192, written = 0;
        done = WriteConsoleW(console, wide + at, piece, &written, nullptr) && written > 0;
        at += static_cast<int>(written);
    }
    free(wide);
    return done;
}
#endif

// A failed write to a console, which the C library's error flag never sees.
static bool gConsoleFailed;

// Every text the user sees goes through here.
__attribute__((format(printf, 2, 3))) static void Print(FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
#ifdef _WIN32
    if (HANDLE console = ConsoleOf(stream)) {
        va_list measure;
        va_copy(measure, args);
        int size = vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        char *text = size >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
        if (!text || vsnprintf(text, static_cast<size_t>(size) + 1, format, args) != size ||
            !ConsoleWrite(console, text, size))
            gConsoleFailed = gConsoleFailed || stream == stdout;
        free(text);
        va_end(args);
        return;
    }
#endif
    vfprintf(stream, format, args);
    va_end(args);
}

#ifdef _WIN32
enum { kStatusNoClient = 3 };

static const wchar_t kClientName[] = L"\\DB2APP64.dll";

// A folder the client library may be loaded from: an absolute one only,
// since a relative one is the current directory's.
static bool FolderAbsolute(const wchar_t *folder, size_t length)
{
    return (length >= 2 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/' || !folder[2])) ||
           (length >= 2 && (folder[0] == L'\\' || folder[0] == L'/') && (folder[1] == L'\\' || folder[1] == L'/'));
}

// Loads the client library from folder (length characters, no trailing
// separator) if it is there. Its own imports are looked for beside it, then
// in the tool's folder and the system folder, never in the current
// directory.
static void ClientTry(const wchar_t *folder, size_t length, HMODULE *library, wchar_t **found, DWORD *error)
{
    size_t size = length + sizeof kClientName / sizeof *kClientName;
    wchar_t *full = FolderAbsolute(folder, length) ? static_cast<wchar_t *>(malloc(size * sizeof(wchar_t))) : nullptr;
    if (!full)
        return;
    memcpy(full, folder, length * sizeof(wchar_t));
    memcpy(full + length, kClientName, sizeof kClientName);
    DWORD attributes = GetFileAttributesW(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        free(full);
        return;
    }
    *library = LoadLibraryExW(full, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // What it loads by name later is looked for beside it too.
    if (*library) {
        full[length] = L'\0';
        AddDllDirectory(full);
    }
    // The first one found that cannot be loaded is the one reported.
    if (!*library && !*found) {
        *error = GetLastError();
        *found = full;
    } else {
        free(full);
    }
}

// A folder that call (GetModuleFileNameW, GetSystemDirectoryW) fills into a
// buffer that grows until the whole path fits, up to the longest path
// Windows has; *length is the folder's, without the file name when dropLast.
// Null when it cannot be had.
static wchar_t *FolderGet(DWORD (*call)(wchar_t *, DWORD), bool dropLast, size_t *length)
{
    for (DWORD size = 512; size <= 32768; size *= 2) {
        wchar_t *path = static_cast<wchar_t *>(malloc(size * sizeof(wchar_t)));
        DWORD n = path ? call(path, size) : 0;
        if (n > 0 && n < size) {
            wchar_t *last = dropLast ? wcsrchr(path, L'\\') : path + n;
            *length = last ? static_cast<size_t>(last - path) : 0;
            return path;
        }
        free(path);
        if (n == 0)
            break;
    }
    return nullptr;
}

static DWORD ToolPath(wchar_t *buffer, DWORD size)
{
    return GetModuleFileNameW(nullptr, buffer, size);
}

static DWORD SystemFolder(wchar_t *buffer, DWORD size)
{
    return GetSystemDirectoryW(buffer, size);
}

// The client library, found as Windows finds a DLL (the tool's folder, the
// system folder, then PATH) but never in the current directory, where
// anyone may put one. Loaded here rather than by the loader, so that a
// missing one is a line that says what to install, not a program that ends
// before it starts. Each candidate is loaded by its full path, so that a
// file that is there but cannot be loaded is told from no file at all:
// *found is then the first such file's path, and the error its load's.
static HMODULE ClientLibraryLoad(wchar_t **found)
{
    HMODULE library = nullptr;
    DWORD error = ERROR_MOD_NOT_FOUND;
    *found = nullptr;
    DWORD (*const fixed[])(wchar_t *, DWORD) = {ToolPath, SystemFolder};
    for (size_t i = 0; !library && i < sizeof fixed / sizeof *fixed; i++) {
        size_t length = 0;
        wchar_t *folder = FolderGet(fixed[i], fixed[i] == ToolPath, &length);
        if (folder)
            ClientTry(folder, length, &library, found, &error);
        free(folder);
    }
    DWORD size = library ? 0 : GetEnvironmentVariableW(L"PATH", nullptr, 0);
    wchar_t *path = size ? static_cast<wchar_t *>(malloc(size * sizeof(wchar_t))) : nullptr;
    if (!path || GetEnvironmentVariableW(L"PATH", path, size) >= size)
        size = 0;
    for (wchar_t *entry = path; size && !library && entry;) {
        wchar_t *end = wcschr(entry, L';');
        if (end)
            *end = L'\0';
        if (*entry == L'"')
            entry++;
        size_t length = wcslen(entry);
        if (length > 0 && entry[length - 1] == L'"')
            entry[--length] = L'\0';
        while (length > 0 && (entry[length - 1] == L'\\' || entry[length - 1] == L'/'))
            entry[--length] = L'\0';
        ClientTry(entry, length, &library, found, &error);
        entry = end ? end + 1 : nullptr;
    }
    free(path);
    if (library) {
        free(*found);
        *found = nullptr;
    }
    SetLastError(library ? 0 : error);
    return library;
}

static void ClientLoad(void)
{
    UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
    wchar_t *found = nullptr;
    HMODULE library = ClientLibraryLoad(&found);
    DWORD error = library ? 0 : GetLastError();
    SetErrorMode(mode);
    const char *missing = nullptr;
    if (library) {
        gClient.get = reinterpret_cast<CfgCall>(reinterpret_cast<void (*)(void)>(GetProcAddress(library, "db2CfgGet")));
        gClient.set = reinterpret_cast<CfgCall>(reinterpret_cast<void (*)(void)>(GetProcAddress(library, "db2CfgSet")));
        gClient.codeText =
            reinterpret_cast<CodeTextCall>(reinterpret_cast<void (*)(void)>(GetProcAddress(library, "sqlaintp_api")));
        gClient.stateText =
            reinterpret_cast<StateTextCall>(reinterpret_cast<void (*)(void)>(GetProcAddress(library, "sqlogstt")));
        missing = !gClient.get        ? "db2CfgGet"
                  : !gClient.set      ? "db2CfgSet"
                  : !gClient.codeText ? "sqlaintp_api"
                  : !gClient.stateText ? "sqlogstt"
                                       : nullptr;
    }
    // The file is there, so it is its own imports that are not.
    int units = found && error == ERROR_MOD_NOT_FOUND
                    ? WideCharToMultiByte(CP_UTF8, 0, found, -1, nullptr, 0, nullptr, nullptr)
                    : 0;
    char *where = units > 0 ? static_cast<char *>(malloc(static_cast<size_t>(units))) : nullptr;
    if (where && WideCharToMultiByte(CP_UTF8, 0, found, -1, where, units, nullptr, nullptr) != units) {
        free(where);
        where = nullptr;
    }
    free(found);
    if (!library && where)
        Print(stderr,
              "ncmtool: the client library %s was found, but a DLL it needs is missing (Windows error %lu); "
              "repair the database client, or install the stand-in client that comes with ncmtool\n",
              where, static_cast<unsigned long>(error));
    else if (!library)
        Print(stderr,
              "ncmtool: the client library DB2APP64.dll cannot be loaded (Windows error %lu); install the database "
              "client, or the stand-in client that comes with ncmtool\n",
              static_cast<unsigned long>(error));
    else if (missing)
        Print(stderr,
              "ncmtool: the client library DB2APP64.dll has no function %s; install the database client, or the "
              "stand-in client that comes with ncmtool\n",
              missing);
    free(where);
    if (!library || missing)
        exit(kStatusNoClient);
}
#else
static void ClientLoad(void)
{
    gClient = {db2CfgGet, db2CfgSet, sqlaintp_api, sqlogstt};
}
#endif

// The whole report as one formatted print, straight to standard output: no
// buffer of ours to run out, so no message text is ever cut.
static void SqlcaReportPrint(const char *appMsg, struct sqlca *pSqlca, int32_t line, const char *file)
{
    if (pSqlca->sqlcode == 0 || pSqlca->sqlcode == 100)
        return;
    bool error = pSqlca->sqlcode < 0;
    // The library promises terminated texts; the precisions keep us inside
    // the buffers even if another library breaks that promise.
    char message[1024] = "";
    bool hasMessage = gClient.codeText(message, sizeof message, 80, "db2sql.mo", pSqlca) > 0;
    char stateMessage[1024] = "";
    bool hasState = gClient.stateText(stateMessage, sizeof stateMessage, 80, pSqlca->sqlstate) > 0;
    Print(stdout, "%s\napplication message = %s\nline                = %d\nfile                = %s\n"
          "SQLCODE             = %d\n\n%.*s%s%.*s%s%s",
          error ? "\n---- error report -----------------------------\n"
                : "\n---- warning report ---------------------------\n",
          appMsg, line, file, pSqlca->sqlcode, hasMessage ? static_cast<int>(sizeof message) : 0, message,
          hasMessage ? "\n" : "", hasState ? static_cast<int>(sizeof stateMessage) : 0, stateMessage,
          hasState ? "\n" : "",
          error ? "---- end error report ------------------------\n"
                : "---- end warning report ----------------------\n");
}

enum { kNcharMappingToken = 10133, kCfgFlags = 9, kApiVersion = 9070000 };

// One request for NCHAR_MAPPING, its report, and its value unless it failed.
static int NcharMappingRequest(const char *dbName, const char *verb, CfgCall call, const char *appMsg, int32_t line)
{
    uint16_t value = 0;
    struct CfgParam param = {kNcharMappingToken, &value, 0};
    struct CfgRequest request = {1, &param, kCfgFlags, dbName};
    struct sqlca sqlca = {};

    Print(stdout, "  %s DB Config. fields for the \"%s\" database:\n", verb, dbName);
    call(kApiVersion, &request, &sqlca);
    SqlcaReportPrint(appMsg, &sqlca, line, "ncmtool");
    if (sqlca.sqlcode < 0)
        return 1;
    Print(stdout, "    NCHAR_MAPPING  = %u\n", static_cast<unsigned>(value));
    return 0;
}

static int NcharMappingGet(const char *dbName)
{
    return NcharMappingRequest(dbName, "Get", gClient.get, "DB Config. -- Get", 181);
}

static int NcharMappingSet(const char *dbName)
{
    return NcharMappingRequest(dbName, "Set", gClient.set, "DB Config. -- Set", 216);
}

[[noreturn]] static void UsagePrint(const char *program, int status)
{
    Print(stdout, "%s -u or -v database name\n", program);
    exit(status);
}

static int ToolMain(int argc, char *argv[])
{
#ifdef _WIN32
    // Lines end in a single line feed on every platform.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A reader that went away is a write error below, and a file size limit
    // the library's error report, not a signal.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
#endif
    const char *program = argc > 0 && argv[0] ? argv[0] : "ncmtool";
    int mode = 0;
    int option;

    // getopt_long without long options parses exactly as GNU getopt does,
    // permuting unless POSIXLY_CORRECT is set, on every platform.
    while ((option = getopt_long(argc, argv, "vu", nullptr, nullptr)) != -1) {
        if (option == 'u' || option == 'v')
            mode = option;
        if (mode == 0)
            UsagePrint(program, 9);
    }
    // A lone "--" chose no operation: that is a missing option too.
    if (optind == 1 || optind >= argc || mode == 0)
        UsagePrint(program, 8);

    const char *dbName = argv[optind];
    ClientLoad();
    int status = mode == 'u' ? NcharMappingSet(dbName) : NcharMappingGet(dbName);
    // Output that never arrived is no success. A write that failed earlier
    // usually left its reason in errno.
    bool written = fflush(stdout) == 0 && !ferror(stdout) && !gConsoleFailed;
    int reason = gConsoleFailed ? EIO : errno;
#ifdef _WIN32
    // Windows' C library has no errno for a pipe whose reader is gone.
    if (reason == EINVAL && _doserrno == ERROR_NO_DATA)
        reason = EPIPE;
#endif
    if (fclose(stdout) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (status == 0 && !written) {
        Print(stderr, "ncmtool: write error: %s\n", strerror(reason != 0 ? reason : EIO));
        return 2;
    }
    return status;
}

#ifdef _WIN32
// The command line as typed, in UTF-8 as on other platforms: the ANSI one
// holds look-alikes for what the code page lacks ('"' for a fullwidth
// quotation mark), where the manifest's UTF-8 code page is not honoured.
int wmain(int argc, wchar_t *wargv[])
{
    // Every DLL loaded by name from now on, the client library's own loads
    // included, is looked for in the tool's folder, the system folder and
    // the client's folder (added once it is found), never in the current
    // directory, where anyone may put one, nor along PATH. The second call
    // keeps the current directory out of a search that asks for the old
    // order too.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    SetDllDirectoryW(L"");
    char **argv = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof *argv));
    for (int i = 0; argv && i < argc; i++) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[i] = static_cast<char *>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
        if (!argv[i]) {
            argv = nullptr;
            break;
        }
        if (n <= 0 || WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argv[i], n, nullptr, nullptr) != n)
            argv[i][0] = '\0';
    }
    if (!argv) {
        fputs("ncmtool: out of memory\n", stderr);
        return 1;
    }
    return ToolMain(argc, argv);
}
#else
int main(int argc, char *argv[])
{
    return ToolMain(argc, argv);
}
#endif
