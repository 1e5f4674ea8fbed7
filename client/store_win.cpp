#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

#include "cfgtext.h"
#include "config.h"

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open file and its identity. A configuration file is closed once read,
// since a file that is open cannot be replaced; its identity still tells
// whether the file at its path is the one that was read.
struct WinFile {
    HANDLE handle;
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
};

WinFile *FileOf(StoreHandle file)
{
    return reinterpret_cast<WinFile *>(file);
}

int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return kStoreBusy;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        // Kept whole, so that the report can give the system's own text.
        return kStoreSystemBase + static_cast<int>(error & 0xFFFF);
    }
}

int LastErrno()
{
    return ErrnoOf(GetLastError());
}

// The longest path Windows takes, in UTF-16 units with the NUL.
const size_t kWideMax = 32768;

wchar_t *WideAlloc(size_t units)
{
    return static_cast<wchar_t *>(malloc(units * sizeof(wchar_t)));
}

// path as the system calls take it, on the heap: full (so that "X:NAME" is
// relative to drive X's current directory, as Windows reads it) and in the
// \\?\ form, which no length limit applies to. Reports keep the path as given.
wchar_t *SystemPath(const char *path, int &err)
{
    err = 0;
    if (!*path) {
        err = ENOENT;
        return nullptr;
    }
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    wchar_t *given = n > 0 ? WideAlloc(static_cast<size_t>(n)) : nullptr;
    if (!given || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, given, n) != n) {
        free(given);
        err = n > 0 ? ENOMEM : EILSEQ;
        return nullptr;
    }
    if (wcsncmp(given, L"\\\\?\\", 4) == 0 || wcsncmp(given, L"\\\\.\\", 4) == 0)
        return given;
    wchar_t *full = WideAlloc(kWideMax + 8);
    DWORD length = full ? GetFullPathNameW(given, kWideMax, full + 8, nullptr) : 0;
    if (length == 0 || length >= kWideMax) {
        err = !full ? ENOMEM : length == 0 ? LastErrno() : ENAMETOOLONG;
        free(given);
        free(full);
        return nullptr;
    }
    free(given);
    // The plain path sits at full + 8; its prefix goes right before it.
    wchar_t *plain = full + 8;
    const wchar_t *prefix = L"\\\\?\\";
    if (wcsncmp(plain, L"\\\\", 2) == 0) {
        plain += 2;
        prefix = L"\\\\?\\UNC\\";
    }
    size_t prefixLength = wcslen(prefix);
    memmove(full, prefix, prefixLength * sizeof(wchar_t));
    memmove(full + prefixLength, plain, (wcslen(plain) + 1) * sizeof(wchar_t));
    return full;
}

// Attributes of the entry at path itself, never of what a link points to.
int AttributesGet(const char *path, DWORD &attributes)
{
    int err;
    wchar_t *wide = SystemPath(path, err);
    if (!wide)
        return err;
    attributes = GetFileAttributesW(wide);
    err = attributes == INVALID_FILE_ATTRIBUTES ? LastErrno() : 0;
    free(wide);
    return err;
}

int KindCheck(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return kStoreLink;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? kStoreNotRegular : 0;
}

// The identity of the directory at path, following links.
bool DirIdentity(const wchar_t *path, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE dir = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(dir, &info) != 0;
    CloseHandle(dir);
    return known;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

enum EntryKind { kEntryItself, kEntryElsewhere, kEntryUnknown };

// Whether handle is the entry at full itself rather than a file that a link
// there led to. wine shows no link as a reparse point, but the final path of
// what it opened tells where a link led: elsewhere by name or by directory.
EntryKind EntryOf(HANDLE handle, wchar_t *full)
{
    wchar_t *final = WideAlloc(kWideMax);
    DWORD length = final ? GetFinalPathNameByHandleW(handle, final, kWideMax, 0) : 0;
    EntryKind kind = kEntryUnknown;
    wchar_t *cut = wcsrchr(full, L'\\');
    wchar_t *finalCut = length > 0 && length < kWideMax ? wcsrchr(final, L'\\') : nullptr;
    if (!cut || !finalCut) {
        kind = kEntryUnknown;
    } else if (CompareStringOrdinal(full, -1, final, -1, TRUE) == CSTR_EQUAL) {
        // The usual case, and no more calls: the file is where it was asked for.
        kind = kEntryItself;
    } else if (CompareStringOrdinal(cut + 1, -1, finalCut + 1, -1, TRUE) != CSTR_EQUAL) {
        kind = kEntryElsewhere;
    } else {
        BY_HANDLE_FILE_INFORMATION asked, found;
        *cut = *finalCut = L'\0';
        if (DirIdentity(full, asked) && DirIdentity(final, found))
            kind = SameFile(asked, found) ? kEntryItself : kEntryElsewhere;
        *cut = L'\\';
    }
    free(final);
    return kind;
}

// Waits out another program's hold on a file, up to the lock wait; false
// when error is no such hold or the wait is over.
bool InUseWait(DWORD error, uint64_t &deadline, unsigned &pause)
{
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
        return false;
    uint64_t now = StoreNowMs();
    if (deadline == 0)
        deadline = now + ConfigLockWaitSeconds() * 1000ull;
    if (now >= deadline)
        return false;
    StoreSleepMs(pause);
    pause = pause < 32 ? pause * 2 : 50;
    return true;
}

// Opens path itself, never through a link, waiting while another program
// holds it; refuses anything but a plain file on a disk.
int FileOpen(const char *path, DWORD access, DWORD disposition, WinFile &file)
{
    int err;
    wchar_t *wide = SystemPath(path, err);
    if (!wide)
        return err;
    uint64_t deadline = 0;
    unsigned pause = 1;
    for (;;) {
        file.handle = CreateFileW(wide, access, kShareAll, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file.handle != INVALID_HANDLE_VALUE)
            break;
        DWORD error = GetLastError();
        if (!InUseWait(error, deadline, pause)) {
            free(wide);
            return ErrnoOf(error);
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.handle, &info))
        err = LastErrno();
    else if ((err = KindCheck(info.dwFileAttributes)) == 0 && GetFileType(file.handle) != FILE_TYPE_DISK)
        err = kStoreNotRegular;
    else if (EntryOf(file.handle, wide) == kEntryElsewhere)
        err = kStoreLink;
    free(wide);
    if (err) {
        CloseHandle(file.handle);
        return err;
    }
    file.volume = info.dwVolumeSerialNumber;
    file.indexHigh = info.nFileIndexHigh;
    file.indexLow = info.nFileIndexLow;
    return 0;
}

int HandleMake(const WinFile &file, StoreHandle &handle)
{
    WinFile *copy = static_cast<WinFile *>(malloc(sizeof *copy));
    if (!copy) {
        if (file.handle != INVALID_HANDLE_VALUE)
            CloseHandle(file.handle);
        return ENOMEM;
    }
    *copy = file;
    handle = reinterpret_cast<StoreHandle>(copy);
    return 0;
}

void HandleFree(StoreHandle handle)
{
    WinFile *file = FileOf(handle);
    if (file->handle != INVALID_HANDLE_VALUE)
        CloseHandle(file->handle);
    free(file);
}

// True while the entry at path is the file whose identity file holds.
bool IdentityAt(const char *path, const WinFile &file)
{
    int err;
    wchar_t *wide = SystemPath(path, err);
    if (!wide)
        return false;
    // No data access: no other program's sharing mode can refuse this open.
    HANDLE probe = CreateFileW(wide, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    free(wide);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool same = GetFileInformationByHandle(probe, &info) && info.dwVolumeSerialNumber == file.volume &&
                info.nFileIndexHigh == file.indexHigh && info.nFileIndexLow == file.indexLow;
    CloseHandle(probe);
    return same;
}

// Opens the lock file if it is a plain file, else creates it; never through
// an existing entry, which a link at a missing target would be.
int LockOpen(const char *path, bool create, WinFile &file)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        int err = FileOpen(path, GENERIC_READ, OPEN_EXISTING, file);
        if (err != ENOENT || !create)
            return err;
        err = FileOpen(path, GENERIC_READ, CREATE_NEW, file);
        if (err != EEXIST)
            return err;
    }
    // An entry that exists but cannot be opened: a link whose target is gone.
    return kStoreLink;
}

bool LockRange(HANDLE handle, DWORD flags)
{
    OVERLAPPED at = {};
    return LockFileEx(handle, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

} // namespace

int StorePath(char *out, const char *dir, const char *name)
{
    const char *last = nullptr;
    for (const char *p = dir; *p; p++)
        if (*p == '/' || *p == '\\')
            last = p;
    // "X:" is drive X's current directory, not its root.
    bool drive = strlen(dir) == 2 && dir[1] == ':';
    const char *sep = drive ? "" : last && *last == '\\' ? "\\" : "/";
    int length = snprintf(out, kStorePathMax, "%s%s%s", dir, sep, name);
    return length >= 0 && static_cast<size_t>(length) < kStorePathMax ? 0 : ENAMETOOLONG;
}

int StoreEnvGet(const char *name, char *value)
{
    wchar_t wideName[64];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wideName, 64) == 0)
        return ENOENT;
    wchar_t *wide = WideAlloc(kWideMax);
    if (!wide)
        return ENOMEM;
    DWORD length = GetEnvironmentVariableW(wideName, wide, kWideMax);
    int err = 0;
    if (length == 0)
        err = GetLastError() == ERROR_ENVVAR_NOT_FOUND ? ENOENT : 0;
    else if (length >= kWideMax)
        err = ENAMETOOLONG;
    if (!err) {
        int n = length == 0 ? 0
                            : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), value,
                                                  static_cast<int>(kStorePathMax - 1), nullptr, nullptr);
        if (length > 0 && n == 0)
            err = ENAMETOOLONG;
        else
            value[n] = '\0';
    }
    free(wide);
    return err;
}

int StoreDirCheck(const char *dir)
{
    DWORD attributes = 0;
    if (int err = AttributesGet(dir, attributes))
        return err;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ENOTDIR;
}

int StoreOpen(const char *path, StoreHandle &file)
{
    DWORD attributes = 0;
    if (int err = AttributesGet(path, attributes))
        return err;
    // A directory is refused here: opening one would fail as access denied.
    if (int err = KindCheck(attributes))
        return err;
    WinFile opened;
    if (int err = FileOpen(path, GENERIC_READ, OPEN_EXISTING, opened))
        return err;
    return HandleMake(opened, file);
}

int StoreReadAll(StoreHandle handle, char *text, size_t &size)
{
    WinFile *file = FileOf(handle);
    LARGE_INTEGER length;
    int err = 0;
    if (!GetFileSizeEx(file->handle, &length))
        err = LastErrno();
    else if (static_cast<uint64_t>(length.QuadPart) > kCfgTextMax)
        err = EFBIG;
    // Room for one byte more than the limit tells a file that grew since.
    size_t used = 0;
    while (!err) {
        DWORD n = 0;
        if (!ReadFile(file->handle, text + used, static_cast<DWORD>(kCfgTextMax + 1 - used), &n, nullptr))
            err = LastErrno();
        else if (n == 0)
            break;
        used += n;
        if (used > kCfgTextMax)
            err = EFBIG;
    }
    size = used;
    // Read once and done: closed now, so that it can be replaced.
    CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
    return err;
}

void StoreClose(StoreHandle file)
{
    HandleFree(file);
}

int StoreWritable(const char *path)
{
    DWORD attributes = 0;
    if (int err = AttributesGet(path, attributes))
        return err;
    if (int err = KindCheck(attributes))
        return err;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return EACCES;
    WinFile file;
    if (int err = FileOpen(path, GENERIC_WRITE, OPEN_EXISTING, file))
        return err;
    CloseHandle(file.handle);
    return 0;
}

bool StoreExists(const char *path)
{
    DWORD attributes = 0;
    return AttributesGet(path, attributes) == 0;
}

int StoreLockTry(StoreHandle, const char *lockPath, StoreHandle &lock)
{
    WinFile file;
    if (int err = LockOpen(lockPath, true, file))
        return err;
    if (!LockRange(file.handle, LOCKFILE_EXCLUSIVE_LOCK)) {
        DWORD error = GetLastError();
        CloseHandle(file.handle);
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? kStoreBusy : ErrnoOf(error);
    }
    return HandleMake(file, lock);
}

const char *StoreLockFile(const char *, const char *lockPath)
{
    return lockPath;
}

bool StoreLockCurrent(StoreHandle cfg, const char *cfgPath, StoreHandle lock, const char *lockPath)
{
    return IdentityAt(cfgPath, *FileOf(cfg)) && IdentityAt(lockPath, *FileOf(lock));
}

void StoreUnlock(StoreHandle lock)
{
    // Windows does not say when closing a handle ends its lock: end it first.
    WinFile *file = FileOf(lock);
    OVERLAPPED at = {};
    UnlockFileEx(file->handle, 0, 1, 0, &at);
    HandleFree(lock);
}

void StoreReadLock(const char *lockPath, StoreHandle &lock)
{
    // A reader that cannot have the lock reads all the same; a writer's
    // replace then waits for it.
    lock = kStoreNone;
    WinFile file;
    if (LockOpen(lockPath, false, file) != 0)
        return;
    uint64_t deadline = StoreNowMs() + ConfigLockWaitSeconds() * 1000ull;
    unsigned pause = 1;
    while (!LockRange(file.handle, 0)) {
        if (StoreNowMs() >= deadline) {
            CloseHandle(file.handle);
            return;
        }
        StoreSleepMs(pause);
        pause = pause < 32 ? pause * 2 : 50;
    }
    if (HandleMake(file, lock) != 0)
        lock = kStoreNone;
}

int StoreTempPath(char *out, const char *path, int attempt)
{
    // Writers are serialised by the lock, so one name serves them all and a
    // crashed writer's leftover is removed by the next.
    unsigned long pid = GetCurrentProcessId();
    int length = attempt > 0 ? snprintf(out, kStorePathMax, "%s.%lu-%d.new", path, pid, attempt)
                             : snprintf(out, kStorePathMax, "%s.new", path);
    return length >= 0 && static_cast<size_t>(length) < kStorePathMax ? 0 : ENAMETOOLONG;
}

int StoreRemove(const char *path)
{
    int err;
    wchar_t *wide = SystemPath(path, err);
    if (!wide)
        return err;
    HANDLE entry = CreateFileW(wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        free(wide);
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : ErrnoOf(error);
    }
    // Deleting through the handle removes what it holds, which under wine is
    // a link's target: only the entry itself is removed, or nothing.
    err = kStoreLink;
    if (EntryOf(entry, wide) == kEntryItself) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        err = SetFileInformationByHandle(entry, FileDispositionInfo, &gone, sizeof gone) ? 0 : LastErrno();
    }
    CloseHandle(entry);
    free(wide);
    return err;
}

int StoreTempCreate(const char *path, StoreHandle &file)
{
    int err;
    wchar_t *wide = SystemPath(path, err);
    if (!wide)
        return err;
    WinFile created;
    created.handle = CreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (created.handle == INVALID_HANDLE_VALUE) {
        err = LastErrno();
    } else if (!GetFileInformationByHandle(created.handle, &info)) {
        err = LastErrno();
        CloseHandle(created.handle);
        DeleteFileW(wide);
    }
    free(wide);
    if (err)
        return err;
    created.volume = info.dwVolumeSerialNumber;
    created.indexHigh = info.nFileIndexHigh;
    created.indexLow = info.nFileIndexLow;
    return HandleMake(created, file);
}

int StoreMetaCopy(StoreHandle, StoreHandle)
{
    // The new file inherits the directory's access rules, as the old one did.
    return 0;
}

int StoreWrite(StoreHandle handle, const char *text, size_t size)
{
    HANDLE file = FileOf(handle)->handle;
    size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!WriteFile(file, text + done, static_cast<DWORD>(size - done), &n, nullptr))
            return LastErrno();
        done += n;
    }
    return 0;
}

int StoreSync(StoreHandle file)
{
    return FlushFileBuffers(FileOf(file)->handle) ? 0 : LastErrno();
}

int StoreCloseChecked(StoreHandle handle)
{
    WinFile *file = FileOf(handle);
    int err = CloseHandle(file->handle) ? 0 : LastErrno();
    file->handle = INVALID_HANDLE_VALUE;
    free(file);
    return err;
}

bool StoreSame(const char *path, StoreHandle file)
{
    return IdentityAt(path, *FileOf(file));
}

// Why a replace was denied: a program holds the target without sharing its
// deletion (a sharing violation), or something else (access denied).
DWORD DenialCause(const wchar_t *to)
{
    HANDLE probe = CreateFileW(to, DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;
    CloseHandle(probe);
    return ERROR_ACCESS_DENIED;
}

int StoreIdOf(StoreHandle handle, StoreId &id)
{
    const WinFile *file = FileOf(handle);
    id = {file->volume, static_cast<uint64_t>(file->indexHigh) << 32 | file->indexLow};
    return 0;
}

// Moves the file that temp holds over to: by handle, so the file moved is
// the one checked, whatever stands at its name meanwhile.
DWORD MoveByHandle(HANDLE temp, const wchar_t *to)
{
    size_t bytes = wcslen(to) * sizeof(wchar_t);
    size_t size = sizeof(FILE_RENAME_INFO) + bytes;
    FILE_RENAME_INFO *rename = static_cast<FILE_RENAME_INFO *>(calloc(1, size));
    if (!rename)
        return ERROR_NOT_ENOUGH_MEMORY;
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    memcpy(rename->FileName, to, bytes);
    DWORD error = SetFileInformationByHandle(temp, FileRenameInfo, rename, static_cast<DWORD>(size)) ? 0 : GetLastError();
    free(rename);
    // What MOVEFILE_WRITE_THROUGH does: the move is on disk before we return.
    if (!error && !FlushFileBuffers(temp))
        error = GetLastError();
    return error;
}

// The replace itself, on the open temporary file; waits like the lock for
// another program that holds the target.
int ReplaceHeld(HANDLE temp, const wchar_t *to)
{
    // A denial other than another program's hold is retried briefly, as a
    // handle closed a moment ago can still keep a file from being replaced.
    uint64_t deadline = 0, deniedUntil = StoreNowMs() + 1000;
    unsigned pause = 1;
    for (;;) {
        DWORD error = MoveByHandle(temp, to);
        if (!error)
            return 0;
        if (error == ERROR_ACCESS_DENIED)
            error = DenialCause(to);
        if (error == ERROR_ACCESS_DENIED && StoreNowMs() < deniedUntil) {
            StoreSleepMs(10);
            continue;
        }
        if (!InUseWait(error, deadline, pause))
            return ErrnoOf(error);
    }
}

int StoreReplace(const char *tempPath, const StoreId &tempId, const char *path)
{
    int err;
    wchar_t *wideTemp = SystemPath(tempPath, err);
    if (!wideTemp)
        return err;
    wchar_t *wideTo = SystemPath(path, err);
    HANDLE temp = !wideTo ? INVALID_HANDLE_VALUE
                          : CreateFileW(wideTemp, DELETE | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (wideTo && temp == INVALID_HANDLE_VALUE)
        err = LastErrno();
    if (!err) {
        BY_HANDLE_FILE_INFORMATION info;
        StoreId held = {};
        if (GetFileInformationByHandle(temp, &info))
            held = {info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
        err = held.volume == tempId.volume && held.index == tempId.index ? ReplaceHeld(temp, wideTo) : kStoreMoved;
    }
    if (temp != INVALID_HANDLE_VALUE)
        CloseHandle(temp);
    free(wideTemp);
    free(wideTo);
    if (err)
        return err;
    WinFile moved = {INVALID_HANDLE_VALUE, static_cast<DWORD>(tempId.volume), static_cast<DWORD>(tempId.index >> 32),
                     static_cast<DWORD>(tempId.index)};
    return IdentityAt(path, moved) ? 0 : kStoreMoved;
}

int StoreDirSync(const char *)
{
    // No directory to flush: MOVEFILE_WRITE_THROUGH returns once the move is on disk.
    return 0;
}

uint64_t StoreNowMs()
{
    return GetTickCount64();
}

void StoreSleepMs(unsigned ms)
{
    Sleep(ms);
}

const char *StoreSystemText(int err, char *scratch, size_t size)
{
    if (err < kStoreSystemBase)
        return strerror(err);
    DWORD code = static_cast<DWORD>(err - kStoreSystemBase);
    wchar_t wide[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, wide,
                                  512, nullptr);
    // The report adds its own full stop.
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' ' ||
                          wide[length - 1] == L'.'))
        length--;
    char text[1536];
    int n = length > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text, sizeof text - 1,
                                             nullptr, nullptr)
                       : 0;
    text[n] = '\0';
    snprintf(scratch, size, "%s (Windows error %lu)", n > 0 ? text : "unknown error", static_cast<unsigned long>(code));
    return scratch;
}
