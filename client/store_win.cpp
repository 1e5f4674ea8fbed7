#include "store.h"

#include <cerrno>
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

bool Utf8ToWide(const std::string &text, std::wstring &wide)
{
    wide.clear();
    if (text.empty())
        return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return false;
    wide.resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &wide[0],
                               n) == n;
}

std::string WideToUtf8(const wchar_t *wide, size_t length)
{
    std::string text;
    if (length == 0)
        return text;
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return text;
    text.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), &text[0], n, nullptr, nullptr);
    return text;
}

// path as the system calls take it: full (so that "X:NAME" is relative to
// drive X's current directory, as Windows reads it) and in the \\?\ form,
// which no length limit applies to. Reports keep the path as given.
int SystemPath(const std::string &path, std::wstring &full)
{
    std::wstring given;
    if (!Utf8ToWide(path, given))
        return EILSEQ;
    if (given.empty())
        return ENOENT;
    if (given.compare(0, 4, L"\\\\?\\") == 0 || given.compare(0, 4, L"\\\\.\\") == 0) {
        full = given;
        return 0;
    }
    DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return LastErrno();
    std::wstring plain(size, L'\0');
    DWORD length = GetFullPathNameW(given.c_str(), size, &plain[0], nullptr);
    if (length == 0 || length >= size)
        return length == 0 ? LastErrno() : ENAMETOOLONG;
    plain.resize(length);
    if (plain.compare(0, 2, L"\\\\") == 0)
        full = L"\\\\?\\UNC\\" + plain.substr(2);
    else
        full = L"\\\\?\\" + plain;
    return 0;
}

// Attributes of the entry at path itself, never of what a link points to.
int AttributesGet(const std::string &path, DWORD &attributes)
{
    std::wstring wide;
    if (int err = SystemPath(path, wide))
        return err;
    attributes = GetFileAttributesW(wide.c_str());
    return attributes == INVALID_FILE_ATTRIBUTES ? LastErrno() : 0;
}

int KindCheck(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return kStoreLink;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? kStoreNotRegular : 0;
}

// The identity of the directory at path, following links.
bool DirIdentity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE dir = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE)
        return false;
    bool known = GetFileInformationByHandle(dir, &info) != 0;
    CloseHandle(dir);
    return known;
}

enum EntryKind { kEntryItself, kEntryElsewhere, kEntryUnknown };

// Whether handle is the entry at full itself rather than a file that a link
// there led to. wine shows no link as a reparse point, but the final path of
// what it opened tells where a link led: elsewhere by name or by directory.
EntryKind EntryOf(HANDLE handle, const std::wstring &full)
{
    DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, 0);
    if (size == 0)
        return kEntryUnknown;
    std::wstring final(size, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &final[0], size, 0);
    if (length == 0 || length >= size)
        return kEntryUnknown;
    final.resize(length);
    // The usual case, and no more calls: the file is where it was asked for.
    if (CompareStringOrdinal(full.c_str(), static_cast<int>(full.size()), final.c_str(),
                             static_cast<int>(final.size()), TRUE) == CSTR_EQUAL)
        return kEntryItself;
    size_t cut = full.rfind(L'\\'), finalCut = final.rfind(L'\\');
    if (cut == std::wstring::npos || finalCut == std::wstring::npos)
        return kEntryUnknown;
    if (CompareStringOrdinal(full.c_str() + cut + 1, -1, final.c_str() + finalCut + 1, -1, TRUE) != CSTR_EQUAL)
        return kEntryElsewhere;
    BY_HANDLE_FILE_INFORMATION asked, found;
    if (!DirIdentity(full.substr(0, cut), asked) || !DirIdentity(final.substr(0, finalCut), found))
        return kEntryUnknown;
    bool same = asked.dwVolumeSerialNumber == found.dwVolumeSerialNumber &&
                asked.nFileIndexHigh == found.nFileIndexHigh && asked.nFileIndexLow == found.nFileIndexLow;
    return same ? kEntryItself : kEntryElsewhere;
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
int FileOpen(const std::string &path, DWORD access, DWORD disposition, WinFile &file)
{
    std::wstring wide;
    if (int err = SystemPath(path, wide))
        return err;
    uint64_t deadline = 0;
    unsigned pause = 1;
    for (;;) {
        file.handle = CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file.handle != INVALID_HANDLE_VALUE)
            break;
        DWORD error = GetLastError();
        if (!InUseWait(error, deadline, pause))
            return ErrnoOf(error);
    }
    BY_HANDLE_FILE_INFORMATION info;
    int err = 0;
    if (!GetFileInformationByHandle(file.handle, &info))
        err = LastErrno();
    else if ((err = KindCheck(info.dwFileAttributes)) == 0 && GetFileType(file.handle) != FILE_TYPE_DISK)
        err = kStoreNotRegular;
    else if (EntryOf(file.handle, wide) == kEntryElsewhere)
        err = kStoreLink;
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
bool IdentityAt(const std::string &path, const WinFile &file)
{
    std::wstring wide;
    if (SystemPath(path, wide))
        return false;
    // No data access: no other program's sharing mode can refuse this open.
    HANDLE probe = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
int LockOpen(const std::string &path, bool create, WinFile &file)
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

std::string StorePath(const std::string &dir, const std::string &name)
{
    // "X:" is drive X's current directory, not its root.
    if (dir.size() == 2 && dir[1] == ':')
        return dir + name;
    size_t last = dir.find_last_of("/\\");
    char sep = last != std::string::npos && dir[last] == '\\' ? '\\' : '/';
    return dir + sep + name;
}

bool StoreEnvGet(const char *name, std::string &value)
{
    std::wstring wideName;
    if (!Utf8ToWide(name, wideName))
        return false;
    wchar_t small[256];
    DWORD length = GetEnvironmentVariableW(wideName.c_str(), small, 256);
    if (length == 0)
        return false;
    if (length < 256) {
        value = WideToUtf8(small, length);
        return true;
    }
    std::wstring big(length, L'\0');
    DWORD got = GetEnvironmentVariableW(wideName.c_str(), &big[0], length);
    if (got == 0 || got >= length)
        return false;
    value = WideToUtf8(big.data(), got);
    return true;
}

int StoreDirCheck(const std::string &dir)
{
    DWORD attributes;
    if (int err = AttributesGet(dir, attributes))
        return err;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ENOTDIR;
}

int StoreOpen(const std::string &path, StoreHandle &file)
{
    DWORD attributes;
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

int StoreReadAll(StoreHandle handle, std::string &text)
{
    WinFile *file = FileOf(handle);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size))
        return LastErrno();
    if (static_cast<uint64_t>(size.QuadPart) > kCfgTextMax)
        return EFBIG;
    // Room for one byte more than the size seen tells a file that grew since.
    text.resize(static_cast<size_t>(size.QuadPart) + 1);
    size_t used = 0;
    int err = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > kCfgTextMax) {
                err = EFBIG;
                break;
            }
            text.resize(kCfgTextMax + 1);
        }
        DWORD n = 0;
        if (!ReadFile(file->handle, &text[used], static_cast<DWORD>(text.size() - used), &n, nullptr)) {
            err = LastErrno();
            break;
        }
        if (n == 0)
            break;
        used += n;
    }
    text.resize(used);
    // Read once and done: closed now, so that it can be replaced.
    CloseHandle(file->handle);
    file->handle = INVALID_HANDLE_VALUE;
    return err;
}

void StoreClose(StoreHandle file)
{
    HandleFree(file);
}

int StoreWritable(const std::string &path)
{
    DWORD attributes;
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

bool StoreExists(const std::string &path)
{
    DWORD attributes;
    return AttributesGet(path, attributes) == 0;
}

int StoreLockTry(StoreHandle, const std::string &lockPath, StoreHandle &lock)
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

const std::string &StoreLockFile(const std::string &, const std::string &lockPath)
{
    return lockPath;
}

bool StoreLockCurrent(StoreHandle cfg, const std::string &cfgPath, StoreHandle lock, const std::string &lockPath)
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

void StoreReadLock(const std::string &lockPath, StoreHandle &lock)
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

std::string StoreTempPath(const std::string &path, int attempt)
{
    // Writers are serialised by the lock, so one name serves them all and a
    // crashed writer's leftover is removed by the next.
    if (attempt == 0)
        return path + ".new";
    return path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt) + ".new";
}

int StoreRemove(const std::string &path)
{
    std::wstring wide;
    if (int err = SystemPath(path, wide))
        return err;
    HANDLE entry = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : ErrnoOf(error);
    }
    // Deleting through the handle removes what it holds, which under wine is
    // a link's target: only the entry itself is removed, or nothing.
    int err = kStoreLink;
    if (EntryOf(entry, wide) == kEntryItself) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        err = SetFileInformationByHandle(entry, FileDispositionInfo, &gone, sizeof gone) ? 0 : LastErrno();
    }
    CloseHandle(entry);
    return err;
}

int StoreTempCreate(const std::string &path, StoreHandle &file)
{
    std::wstring wide;
    if (int err = SystemPath(path, wide))
        return err;
    WinFile created;
    created.handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (created.handle == INVALID_HANDLE_VALUE)
        return LastErrno();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(created.handle, &info)) {
        int err = LastErrno();
        CloseHandle(created.handle);
        DeleteFileW(wide.c_str());
        return err;
    }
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

int StoreWrite(StoreHandle handle, const std::string &text)
{
    HANDLE file = FileOf(handle)->handle;
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr))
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

bool StoreSame(const std::string &path, StoreHandle file)
{
    return IdentityAt(path, *FileOf(file));
}

// Why a replace was denied: a program holds the target without sharing its
// deletion (a sharing violation), or something else (access denied).
DWORD DenialCause(const std::wstring &to)
{
    HANDLE probe = CreateFileW(to.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr);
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
DWORD MoveByHandle(HANDLE temp, const std::wstring &to)
{
    size_t bytes = to.size() * sizeof(wchar_t);
    size_t size = sizeof(FILE_RENAME_INFO) + bytes;
    FILE_RENAME_INFO *rename = static_cast<FILE_RENAME_INFO *>(calloc(1, size));
    if (!rename)
        return ERROR_NOT_ENOUGH_MEMORY;
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    memcpy(rename->FileName, to.data(), bytes);
    DWORD error = SetFileInformationByHandle(temp, FileRenameInfo, rename, static_cast<DWORD>(size)) ? 0 : GetLastError();
    free(rename);
    // What MOVEFILE_WRITE_THROUGH does: the move is on disk before we return.
    if (!error && !FlushFileBuffers(temp))
        error = GetLastError();
    return error;
}

int StoreReplace(const std::string &tempPath, const StoreId &tempId, const std::string &path)
{
    std::wstring wideTemp, wideTo;
    if (int err = SystemPath(tempPath, wideTemp))
        return err;
    if (int err = SystemPath(path, wideTo))
        return err;
    HANDLE temp = CreateFileW(wideTemp.c_str(), DELETE | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (temp == INVALID_HANDLE_VALUE)
        return ErrnoOf(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    StoreId held = {};
    if (GetFileInformationByHandle(temp, &info))
        held = {info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    if (held.volume != tempId.volume || held.index != tempId.index) {
        CloseHandle(temp);
        return kStoreMoved;
    }
    // Another program holding the file (an editor, a scanner) is waited for
    // like a lock; any other denial is retried briefly, as a handle closed a
    // moment ago can still keep a file from being replaced.
    uint64_t deadline = 0, deniedUntil = StoreNowMs() + 1000;
    unsigned pause = 1;
    int err = 0;
    for (;;) {
        DWORD error = MoveByHandle(temp, wideTo);
        if (!error)
            break;
        if (error == ERROR_ACCESS_DENIED)
            error = DenialCause(wideTo);
        if (error == ERROR_ACCESS_DENIED && StoreNowMs() < deniedUntil) {
            StoreSleepMs(10);
            continue;
        }
        if (!InUseWait(error, deadline, pause)) {
            err = ErrnoOf(error);
            break;
        }
    }
    CloseHandle(temp);
    if (err)
        return err;
    WinFile moved = {INVALID_HANDLE_VALUE, static_cast<DWORD>(tempId.volume), static_cast<DWORD>(tempId.index >> 32),
                     static_cast<DWORD>(tempId.index)};
    return IdentityAt(path, moved) ? 0 : kStoreMoved;
}

int StoreDirSync(const std::string &)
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

std::string StoreSystemText(int err)
{
    if (err < kStoreSystemBase)
        return strerror(err);
    DWORD code = static_cast<DWORD>(err - kStoreSystemBase);
    wchar_t *text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // The report adds its own full stop.
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ' ||
                          text[length - 1] == L'.'))
        length--;
    std::string reason = length > 0 ? WideToUtf8(text, length) : "unknown error";
    if (text)
        LocalFree(text);
    return reason + " (Windows error " + std::to_string(code) + ")";
}
