#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <ntsecapi.h>
#include <aclapi.h>
#include <winioctl.h>

// The instance directory: its path as the system calls take it, and a
// handle that keeps it from being renamed or removed while the call runs
// (where we may list it), so that every name built from the path stays in it.
struct StoreWinDir {
    wchar_t *path;
    HANDLE handle;
    StoreId id;
};

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const StoreWinDir &DirOf(const StoreDir &dir)
{
    return *dir.handle;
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

// Every open of the store: a named pipe or a remote file given as the
// instance may learn who we are, but never act as us.
HANDLE SystemOpen(const wchar_t *path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    return CreateFileW(path, access, share, nullptr, disposition,
                       flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// The longest path Windows takes, in UTF-16 units with the NUL.
const size_t kWideMax = 32768;

wchar_t *WideAlloc(size_t units)
{
    return static_cast<wchar_t *>(malloc(units * sizeof(wchar_t)));
}

bool IdOf(HANDLE handle, StoreId &id, DWORD *attributes = nullptr)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return false;
    // Every write moves the last write time; the size tells the rest.
    uint64_t written = static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    id = {info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
          written * 1000003u ^ size};
    if (attributes)
        *attributes = info.dwFileAttributes;
    return true;
}

bool SameId(const StoreId &a, const StoreId &b)
{
    return a.volume == b.volume && a.index == b.index;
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
    // "//?/" and "//./" become device paths once their slashes are turned:
    // taken as Windows takes them, not as a server named "?" or ".".
    if (wcsncmp(plain, L"\\\\?\\", 4) == 0 || wcsncmp(plain, L"\\\\.\\", 4) == 0) {
        memmove(full, plain, (wcslen(plain) + 1) * sizeof(wchar_t));
        return full;
    }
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

// The entry name of the directory, as the system calls take it, on the heap.
wchar_t *EntryPath(const StoreDir &dir, const char *name, int &err)
{
    err = 0;
    // A separator would lead out of the directory, a colon into a stream.
    if (!*name || strpbrk(name, "\\/:")) {
        err = EINVAL;
        return nullptr;
    }
    const wchar_t *base = DirOf(dir).path;
    size_t baseLength = wcslen(base);
    bool sep = baseLength > 0 && base[baseLength - 1] != L'\\';
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (n <= 0) {
        err = EILSEQ;
        return nullptr;
    }
    size_t units = baseLength + (sep ? 1 : 0) + static_cast<size_t>(n);
    if (units > kWideMax) {
        err = ENAMETOOLONG;
        return nullptr;
    }
    wchar_t *path = WideAlloc(units);
    if (!path) {
        err = ENOMEM;
        return nullptr;
    }
    memcpy(path, base, baseLength * sizeof(wchar_t));
    if (sep)
        path[baseLength] = L'\\';
    MultiByteToWideChar(CP_UTF8, 0, name, -1, path + baseLength + (sep ? 1 : 0), n);
    return path;
}

// Attributes of the entry itself, never of what a link points to. Only a
// name surrogate (a symbolic link, a junction) leads elsewhere; any other
// reparse point (deduplication, a cloud placeholder, WOF compression) is a
// file of its own, so its mark is dropped here and KindCheck passes it.
int AttributesGet(const StoreDir &dir, const char *name, DWORD &attributes)
{
    int err;
    wchar_t *wide = EntryPath(dir, name, err);
    if (!wide)
        return err;
    attributes = GetFileAttributesW(wide);
    err = attributes == INVALID_FILE_ATTRIBUTES ? LastErrno() : 0;
    if (!err && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileExW(wide, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) {
            err = LastErrno();
        } else {
            FindClose(search);
            attributes = found.dwFileAttributes;
            if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsReparseTagNameSurrogate(found.dwReserved0))
                attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
        }
    }
    free(wide);
    return err;
}

int KindCheck(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return kStoreLink;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? kStoreNotRegular : 0;
}

// An open entry that is a reparse point: a link is refused; any other is
// opened again without FILE_FLAG_OPEN_REPARSE_POINT, so that its file
// system filter gives its data, and must still be the file first opened.
int ReparseOpen(const wchar_t *wide, DWORD access, HANDLE &handle, const StoreId &id)
{
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return LastErrno();
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    if (IsReparseTagNameSurrogate(tag.ReparseTag))
        return kStoreLink;
    HANDLE data = SystemOpen(wide, access, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (data == INVALID_HANDLE_VALUE)
        return LastErrno();
    StoreId found;
    if (!IdOf(data, found) || found.volume != id.volume || found.index != id.index) {
        CloseHandle(data);
        return kStoreMoved;
    }
    CloseHandle(handle);
    handle = data;
    return 0;
}

// The identity of the directory at path, following links.
bool DirIdentity(const wchar_t *path, StoreId &id)
{
    HANDLE dir = SystemOpen(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (dir == INVALID_HANDLE_VALUE)
        return false;
    bool known = IdOf(dir, id);
    CloseHandle(dir);
    return known;
}

// The path of what handle holds, on the heap, or null.
wchar_t *FinalPath(HANDLE handle)
{
    wchar_t *final = WideAlloc(kWideMax);
    DWORD length = final ? GetFinalPathNameByHandleW(handle, final, kWideMax, 0) : 0;
    if (length == 0 || length >= kWideMax) {
        free(final);
        return nullptr;
    }
    return final;
}

enum EntryKind { kEntryItself, kEntryElsewhere, kEntryUnknown };

// Whether handle is the entry at full, in dir, itself rather than a file
// that a link there led to. wine shows no link as a reparse point, but the
// final path of what it opened tells where a link led: elsewhere by name or
// by directory.
EntryKind EntryOf(const StoreDir &dir, HANDLE handle, const wchar_t *full)
{
    wchar_t *final = FinalPath(handle);
    const wchar_t *cut = wcsrchr(full, L'\\');
    wchar_t *finalCut = final ? wcsrchr(final, L'\\') : nullptr;
    EntryKind kind = kEntryUnknown;
    if (!cut || !finalCut) {
        kind = kEntryUnknown;
    } else if (CompareStringOrdinal(full, -1, final, -1, TRUE) == CSTR_EQUAL) {
        // The usual case, and no more calls: the file is where it was asked for.
        kind = kEntryItself;
    } else if (CompareStringOrdinal(cut + 1, -1, finalCut + 1, -1, TRUE) != CSTR_EQUAL) {
        kind = kEntryElsewhere;
    } else {
        StoreId found;
        *finalCut = L'\0';
        if (DirIdentity(final, found))
            kind = SameId(found, DirOf(dir).id) ? kEntryItself : kEntryElsewhere;
    }
    free(final);
    return kind;
}

// Opens the entry itself, never through a link: kStoreBusy while another
// program holds it; refuses anything but a plain file on a disk.
int FileOpen(const StoreDir &dir, const char *name, DWORD access, DWORD disposition, HANDLE &handle, StoreId &id)
{
    int err;
    wchar_t *wide = EntryPath(dir, name, err);
    if (!wide)
        return err;
    handle = SystemOpen(wide, access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        free(wide);
        return ErrnoOf(error);
    }
    DWORD attributes = 0;
    if (!IdOf(handle, id, &attributes))
        err = LastErrno();
    else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        err = ReparseOpen(wide, access, handle, id);
    if (!err && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        err = kStoreNotRegular;
    else if (!err && GetFileType(handle) != FILE_TYPE_DISK)
        err = kStoreNotRegular;
    else if (!err && EntryOf(dir, handle, wide) == kEntryElsewhere)
        err = kStoreLink;
    free(wide);
    if (err) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    return err;
}

// True while the entry name is the file id.
// Whether the entry name is the file id; with unchanged, also as it was.
bool IdentityAt(const StoreDir &dir, const char *name, const StoreId &id, bool unchanged = false)
{
    int err;
    wchar_t *wide = EntryPath(dir, name, err);
    if (!wide)
        return false;
    // No data access: no other program's sharing mode can refuse this open.
    HANDLE probe = SystemOpen(wide, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    free(wide);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    StoreId found;
    bool same = IdOf(probe, found) && SameId(found, id) && (!unchanged || found.version == id.version);
    CloseHandle(probe);
    return same;
}

// Opens the lock file if it is a plain file, else creates it; never through
// an existing entry, which a link at a missing target would be.
int LockOpen(const StoreDir &dir, const char *name, bool create, HANDLE &handle, StoreId &id)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        int err = FileOpen(dir, name, GENERIC_READ, OPEN_EXISTING, handle, id);
        if (err != ENOENT || !create)
            return err;
        err = FileOpen(dir, name, GENERIC_READ, CREATE_NEW, handle, id);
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

void LockEnd(StoreLock &lock)
{
    if (lock.handle == kStoreNoHandle)
        return;
    // Windows does not say when closing a handle ends its lock: end it first.
    OVERLAPPED at = {};
    UnlockFileEx(lock.handle, 0, 1, 0, &at);
    CloseHandle(lock.handle);
    lock.handle = kStoreNoHandle;
}

// Removes the entry name itself (never what a link points to); 0 also when
// there is none.
int EntryRemove(const StoreDir &dir, const char *name)
{
    int err;
    wchar_t *wide = EntryPath(dir, name, err);
    if (!wide)
        return err;
    HANDLE entry = SystemOpen(wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (entry == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        free(wide);
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : ErrnoOf(error);
    }
    // Deleting through the handle removes what it holds, which under wine is
    // a link's target: only the entry itself is removed, or nothing.
    err = kStoreLink;
    if (EntryOf(dir, entry, wide) == kEntryItself) {
        FILE_DISPOSITION_INFO gone = {TRUE};
        err = SetFileInformationByHandle(entry, FileDispositionInfo, &gone, sizeof gone) ? 0 : LastErrno();
    }
    CloseHandle(entry);
    free(wide);
    return err;
}

// Ends the temporary file: removed through its handle, so whatever its name
// has become meanwhile, then closed. kStoreLeftover when it stays.
int TempDiscard(StoreTemp &temp)
{
    if (temp.handle == kStoreNoHandle)
        return 0;
    FILE_DISPOSITION_INFO gone = {TRUE};
    bool removed = SetFileInformationByHandle(temp.handle, FileDispositionInfo, &gone, sizeof gone) != 0;
    CloseHandle(temp.handle);
    temp.handle = kStoreNoHandle;
    return removed ? 0 : kStoreLeftover;
}

// A name for the temporary file: attempt 0 the usual one, later ones a name
// nobody can guess and make beforehand, for when the usual one cannot be
// removed.
int TempName(char *out, const char *cfgName, int attempt)
{
    int length;
    if (attempt == 0) {
        length = snprintf(out, kStoreNameMax, "%s.new", cfgName);
    } else {
        unsigned long long nonce = 0;
        if (!RtlGenRandom(&nonce, sizeof nonce))
            nonce = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ StoreNowMs();
        length = snprintf(out, kStoreNameMax, "%s.%016llx.new", cfgName, nonce);
    }
    return length >= 0 && static_cast<size_t>(length) < kStoreNameMax ? 0 : ENAMETOOLONG;
}

// Why a replace was denied: another program has the target open, whatever
// it shares (a sharing violation, waited for), or something else (access
// denied). A holder that shares deletion still keeps the file from being
// replaced, so the probe shares nothing: any open of the file refuses it.
DWORD DenialCause(const wchar_t *to)
{
    HANDLE probe = SystemOpen(to, DELETE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;
    CloseHandle(probe);
    return ERROR_ACCESS_DENIED;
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
    return error;
}

// Looks at the file at path before a try of the replace: still the one read
// (id, unchanged since), with no other name and not read-only. A holder
// waited for may write the file, link it or mark it meanwhile, and the
// replace would overwrite its change, split its names or be denied for no
// reason the report could give. The file is opened sharing nothing, so
// nobody else has it open while it is looked at: a holder's change, made
// before it let go, is seen. Where it cannot be opened so (held, or denied)
// denied is the system's error and the replace is not tried.
int TargetCheck(const wchar_t *path, const StoreId &id, DWORD &denied)
{
    denied = 0;
    HANDLE probe = SystemOpen(path, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (probe == INVALID_HANDLE_VALUE) {
        denied = GetLastError();
        return denied == ERROR_FILE_NOT_FOUND || denied == ERROR_PATH_NOT_FOUND ? kStoreMoved : 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    StoreId found;
    int err = 0;
    if (!IdOf(probe, found) || !SameId(found, id) || found.version != id.version)
        err = kStoreMoved;
    else if (!GetFileInformationByHandle(probe, &info))
        err = LastErrno();
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        err = kStoreReadOnly;
    else if (info.nNumberOfLinks > 1)
        err = kStoreHardLinked;
    CloseHandle(probe);
    return err;
}

// One try of the replace, on the open temporary file, of the file id at to:
// kStoreBusy while another program holds the target. A denial other than
// such a hold is taken for one too for a moment (until graceUntil), as a
// handle closed a moment ago can still keep a file from being replaced:
// counted from the first try, and again from each hold seen, since the
// holder's own handle may be closing between the move and the probe.
int ReplaceTry(HANDLE temp, const wchar_t *to, const StoreId &id, uint64_t &graceUntil, int &denied)
{
    denied = 0;
    uint64_t now = StoreNowMs();
    if (graceUntil == 0)
        graceUntil = now + 1000;
    DWORD error = 0;
    if (int err = TargetCheck(to, id, error))
        return err;
    if (!error)
        error = MoveByHandle(temp, to);
    if (!error)
        return 0;
    if (error == ERROR_ACCESS_DENIED)
        error = DenialCause(to);
    if (error == ERROR_ACCESS_DENIED && now < graceUntil) {
        denied = EACCES;
        return kStoreBusy;
    }
    int err = ErrnoOf(error);
    if (err == kStoreBusy)
        graceUntil = now + 1000;
    return err;
}

// Attributes that belong to the file's identity and a new file can be given.
const DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Copies the named streams of the file at from (a path) into the file at to,
// stream by stream. A file system without them has none to copy.
int StreamsCopy(const wchar_t *from, const wchar_t *to)
{
    WIN32_FIND_STREAM_DATA stream;
    HANDLE find = FindFirstStreamW(from, FindStreamInfoStandard, &stream, 0);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED ||
                       error == ERROR_NOT_SUPPORTED
                   ? 0
                   : kStoreAttrLost;
    }
    int err = 0;
    do {
        if (wcscmp(stream.cStreamName, L"::$DATA") == 0)
            continue;
        size_t fromLength = wcslen(from), toLength = wcslen(to), nameLength = wcslen(stream.cStreamName);
        wchar_t *source = WideAlloc(fromLength + nameLength + 1), *target = WideAlloc(toLength + nameLength + 1);
        HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
        if (source && target) {
            wcscpy(source, from);
            wcscat(source, stream.cStreamName);
            wcscpy(target, to);
            wcscat(target, stream.cStreamName);
            in = SystemOpen(source, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
            out = SystemOpen(target, GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
        }
        char buffer[4096];
        DWORD n = 0, written = 0;
        bool copied = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE;
        while (copied && ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0)
            copied = WriteFile(out, buffer, n, &written, nullptr) && written == n;
        if (!copied || n != 0)
            err = kStoreAttrLost;
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        free(source);
        free(target);
    } while (!err && FindNextStreamW(find, &stream));
    if (!err && GetLastError() != ERROR_HANDLE_EOF)
        err = kStoreAttrLost;
    FindClose(find);
    return err;
}

// A privilege enabled for one step of this thread, and how to put it back.
struct PrivilegeUse {
    HANDLE token;
    bool ownCopy; // the thread impersonates a copy of the process's token made for this
    TOKEN_PRIVILEGES previous;
};

// Puts the thread's token back as it was before PrivilegeEnable.
void PrivilegeEnd(PrivilegeUse &use)
{
    if (!use.token)
        return;
    if (use.ownCopy) {
        RevertToSelf();
    } else if (use.previous.PrivilegeCount > 0) {
        AdjustTokenPrivileges(use.token, FALSE, &use.previous, 0, nullptr, nullptr);
    }
    CloseHandle(use.token);
    use = {nullptr, false, {}};
}

// Enables the privilege for this thread alone: in the token it impersonates,
// else in a copy of the process's token that it impersonates meanwhile, so
// that the process's other threads never hold it enabled. EPERM where the
// account does not hold the privilege.
int PrivilegeEnable(const wchar_t *name, PrivilegeUse &use)
{
    use = {nullptr, false, {}};
    TOKEN_PRIVILEGES wanted = {1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (!LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid))
        return LastErrno();
    const DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
    if (!OpenThreadToken(GetCurrentThread(), access, TRUE, &use.token)) {
        if (GetLastError() != ERROR_NO_TOKEN)
            return LastErrno();
        if (!ImpersonateSelf(SecurityImpersonation))
            return LastErrno();
        use.ownCopy = true;
        if (!OpenThreadToken(GetCurrentThread(), access, TRUE, &use.token)) {
            int err = LastErrno();
            RevertToSelf();
            use = {nullptr, false, {}};
            return err;
        }
    }
    DWORD size = sizeof use.previous;
    // Succeeds also where the token lacks it, saying so in the last error.
    bool adjusted = AdjustTokenPrivileges(use.token, FALSE, &wanted, sizeof wanted, &use.previous, &size) != 0;
    DWORD error = GetLastError();
    if (adjusted && error == ERROR_SUCCESS)
        return 0;
    if (!adjusted)
        use.previous.PrivilegeCount = 0;
    int err = adjusted && error == ERROR_NOT_ALL_ASSIGNED ? EPERM : ErrnoOf(error);
    PrivilegeEnd(use);
    return err;
}

// Gives the temporary file the owner of the configuration file. The
// writer's own account needs nothing (the file was made with WRITE_OWNER);
// another one needs the privilege to restore files, which administrators
// and backup operators hold but have disabled: enabled for this call only.
// kStoreOwnerLost where the account does not hold it.
int OwnerGive(HANDLE temp, PSID owner)
{
    DWORD error = SetSecurityInfo(temp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    if (error == ERROR_SUCCESS)
        return 0;
    if (error != ERROR_INVALID_OWNER && error != ERROR_PRIVILEGE_NOT_HELD && error != ERROR_ACCESS_DENIED)
        return ErrnoOf(error);
    PrivilegeUse use;
    int err = PrivilegeEnable(L"SeRestorePrivilege", use);
    if (err)
        return err == EPERM ? kStoreOwnerLost : err;
    error = SetSecurityInfo(temp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
    PrivilegeEnd(use);
    return error == ERROR_SUCCESS ? 0 : ErrnoOf(error);
}

// Gives the new temporary file (open as temp, at tempPath) the identity of
// cfg: its attributes, owner, access control list, compression and named
// streams (encryption is given at creation). What cannot be given refuses
// the set, before anything changed.
int IdentityCopy(const StoreDir &dir, const StoreFile &cfg, HANDLE temp, const wchar_t *tempPath)
{
    int err;
    wchar_t *wide = EntryPath(dir, cfg.name, err);
    if (!wide)
        return err;
    HANDLE source =
        SystemOpen(wide, READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    StoreId id;
    FILE_BASIC_INFO basic;
    DWORD attributes = 0;
    if (source == INVALID_HANDLE_VALUE)
        err = LastErrno();
    else if (!IdOf(source, id, &attributes) || !SameId(id, cfg.id))
        err = kStoreMoved;
    else if (!GetFileInformationByHandleEx(temp, FileBasicInfo, &basic, sizeof basic))
        err = LastErrno();
    if (!err) {
        // Times of 0 are left as they are.
        basic = {};
        basic.FileAttributes = (attributes & kKeptAttributes) ? attributes & kKeptAttributes : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(temp, FileBasicInfo, &basic, sizeof basic))
            err = kStoreAttrLost;
    }
    if (!err && (attributes & FILE_ATTRIBUTE_ENCRYPTED)) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(temp, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED))
            err = kStoreAttrLost;
    }
    if (!err && (attributes & FILE_ATTRIBUTE_COMPRESSED)) {
        USHORT format = COMPRESSION_FORMAT_DEFAULT;
        DWORD n = 0;
        if (!DeviceIoControl(temp, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &n, nullptr))
            err = kStoreAttrLost;
    }
    PSID owner = nullptr, tempOwner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr, tempDescriptor = nullptr;
    if (!err && GetSecurityInfo(source, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        err = kStoreAclLost;
    // The owner only where it differs from ours: giving a file away takes a
    // privilege that most users lack, and then the set is refused.
    DWORD error = ERROR_SUCCESS;
    if (!err && (error = GetSecurityInfo(temp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &tempOwner, nullptr,
                                         nullptr, nullptr, &tempDescriptor)) != ERROR_SUCCESS)
        err = ErrnoOf(error);
    if (!err && owner && tempOwner && !EqualSid(owner, tempOwner))
        err = OwnerGive(temp, owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!err && !GetSecurityDescriptorControl(descriptor, &control, &revision))
        err = kStoreAclLost;
    // Inherited entries come again from the directory, as they did for cfg;
    // a protected list stays protected.
    SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION |
                                 (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                                              : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (!err && SetSecurityInfo(temp, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS)
        err = kStoreAclLost;
    if (!err)
        err = StreamsCopy(wide, tempPath);
    LocalFree(descriptor);
    LocalFree(tempDescriptor);
    if (source != INVALID_HANDLE_VALUE)
        CloseHandle(source);
    free(wide);
    return err;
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

int StoreEnvGet(const char *name, char *value, size_t valueRoom, size_t &length)
{
    length = 0;
    value[0] = '\0';
    wchar_t wideName[64];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wideName, 64) == 0)
        return ENOENT;
    // Sized by the call itself, again if the variable grew in between.
    wchar_t *wide = nullptr;
    DWORD units = 0, room = kWideMax;
    for (;;) {
        wchar_t *grown = static_cast<wchar_t *>(realloc(wide, room * sizeof(wchar_t)));
        if (!grown) {
            free(wide);
            return ENOMEM;
        }
        wide = grown;
        SetLastError(ERROR_SUCCESS);
        units = GetEnvironmentVariableW(wideName, wide, room);
        if (units < room)
            break;
        room = units;
    }
    if (units == 0) {
        bool unset = GetLastError() == ERROR_ENVVAR_NOT_FOUND;
        free(wide);
        return unset ? ENOENT : 0;
    }
    // A lone surrogate is no character: refused, never turned into U+FFFD,
    // which would name another directory than the one the user set. The
    // report shows it as U+FFFD, so that the user can find it.
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(units), nullptr, 0, nullptr,
                                    nullptr);
    int err = 0;
    char *whole = nullptr;
    if (bytes <= 0) {
        err = kStoreNotUnicode;
        int shown = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), value,
                                        static_cast<int>(valueRoom - 1), nullptr, nullptr);
        value[shown > 0 ? shown : 0] = '\0';
    } else if (static_cast<size_t>(bytes) < valueRoom) {
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), value, bytes, nullptr, nullptr);
        value[bytes] = '\0';
    } else if (!(whole = static_cast<char *>(malloc(static_cast<size_t>(bytes))))) {
        err = ENOMEM;
    } else {
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), whole, bytes, nullptr, nullptr);
        // Its start, cut before a whole character.
        size_t cut = static_cast<size_t>(bytes) < kStoreEnvStartMax ? static_cast<size_t>(bytes) : kStoreEnvStartMax;
        while (cut > 0 && cut < static_cast<size_t>(bytes) && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80)
            cut--;
        snprintf(value, valueRoom, "%.*s...", static_cast<int>(cut), whole);
        err = ENAMETOOLONG;
    }
    if (bytes > 0)
        length = static_cast<size_t>(bytes);
    free(whole);
    free(wide);
    return err;
}

int StoreDirOpen(const char *path, StoreDir &dir)
{
    dir = {kStoreNoDir, path};
    int err;
    wchar_t *wide = SystemPath(path, err);
    if (!wide)
        return err;
    // Not shared for deletion: nobody renames or removes the directory while
    // we work in it. Where we may not list it, it serves all the same.
    HANDLE handle = SystemOpen(wide, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION))
        handle = SystemOpen(wide, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    StoreWinDir *opened =
        handle == INVALID_HANDLE_VALUE ? nullptr : static_cast<StoreWinDir *>(malloc(sizeof *opened));
    DWORD attributes = 0;
    if (handle == INVALID_HANDLE_VALUE)
        err = LastErrno();
    else if (!opened)
        err = ENOMEM;
    else if (!IdOf(handle, opened->id, &attributes))
        err = LastErrno();
    else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        err = ENOTDIR;
    if (err) {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        free(opened);
        free(wide);
        return err;
    }
    // Where the path led now: a link on it changed later steers nothing.
    wchar_t *final = FinalPath(handle);
    if (final && wcsncmp(final, L"\\\\?\\", 4) == 0) {
        free(wide);
        wide = final;
    } else {
        free(final);
    }
    opened->path = wide;
    opened->handle = handle;
    dir.handle = opened;
    return 0;
}

void StoreDirClose(StoreDir &dir)
{
    if (dir.handle == kStoreNoDir)
        return;
    StoreWinDir *opened = dir.handle;
    CloseHandle(opened->handle);
    free(opened->path);
    free(opened);
    dir.handle = kStoreNoDir;
}

int StoreCommitSync(const StoreDir &, StoreTemp &temp)
{
    // What MOVEFILE_WRITE_THROUGH does: the move is on disk when the moved
    // file is flushed.
    int err = FlushFileBuffers(temp.handle) ? 0 : LastErrno();
    CloseHandle(temp.handle);
    temp.handle = kStoreNoHandle;
    return err;
}

bool StoreExists(const StoreDir &dir, const char *name)
{
    DWORD attributes = 0;
    return AttributesGet(dir, name, attributes) == 0;
}

int StoreFileOpen(const StoreDir &dir, const char *name, StoreFile &file)
{
    file = {kStoreNoHandle, {}, name};
    DWORD attributes = 0;
    if (int err = AttributesGet(dir, name, attributes))
        return err;
    // A directory is refused here: opening one would fail as access denied.
    if (int err = KindCheck(attributes))
        return err;
    HANDLE handle;
    if (int err = FileOpen(dir, name, GENERIC_READ, OPEN_EXISTING, handle, file.id))
        return err;
    file.handle = handle;
    return 0;
}

int StoreFileRead(const StoreFile &file, char *text, size_t max, size_t &size)
{
    size = 0;
    if (file.handle == kStoreNoHandle)
        return EBADF;
    HANDLE handle = file.handle;
    LARGE_INTEGER length, start = {};
    int err = 0;
    // From the start: a read that found the room too small is read again.
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !GetFileSizeEx(handle, &length))
        err = LastErrno();
    else if (static_cast<uint64_t>(length.QuadPart) > max)
        err = EFBIG;
    // Room for one byte more than the limit tells a file that grew since.
    size_t used = 0;
    while (!err) {
        size_t room = max + 1 - used;
        DWORD n = 0;
        // Another program's byte-range lock is kStoreBusy, like its hold.
        if (!ReadFile(handle, text + used, room < MAXDWORD ? static_cast<DWORD>(room) : MAXDWORD, &n, nullptr)) {
            err = LastErrno();
            break;
        }
        if (n == 0)
            break;
        used += n;
        if (used > max)
            err = EFBIG;
    }
    size = used;
    return err;
}

void StoreFileClose(StoreFile &file)
{
    if (file.handle != kStoreNoHandle)
        CloseHandle(file.handle);
    file.handle = kStoreNoHandle;
}

int StoreMayReplace(const StoreDir &dir, const StoreFile &file)
{
    DWORD attributes = 0;
    if (int err = AttributesGet(dir, file.name, attributes))
        return err;
    if (int err = KindCheck(attributes))
        return err;
    // Said as such: the access list may grant the writer everything, and
    // "access denied" would give no lead.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return kStoreReadOnly;
    // A replace gives the name a new file: the file's other names would
    // keep the old text.
    unsigned long links = 0;
    if (int err = StoreLinkCount(file, links))
        return err;
    if (links > 1)
        return kStoreHardLinked;
    HANDLE handle;
    StoreId id;
    int err = FileOpen(dir, file.name, GENERIC_WRITE, OPEN_EXISTING, handle, id);
    // Access is checked before sharing: a program that holds the file has
    // not denied us, and the replace waits for it.
    if (err == kStoreBusy)
        return 0;
    if (err)
        return err;
    CloseHandle(handle);
    return 0;
}

int StoreLinkCount(const StoreFile &file, unsigned long &count)
{
    count = 0;
    if (file.handle == kStoreNoHandle)
        return EBADF;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.handle, &info))
        return LastErrno();
    count = info.nNumberOfLinks;
    return 0;
}

int StoreLockTry(const StoreDir &dir, const char *name, StoreLockMode mode, bool create, StoreLock &lock)
{
    lock = {kStoreNoHandle, {}, name};
    HANDLE handle;
    if (int err = LockOpen(dir, name, create, handle, lock.id))
        return err;
    if (!LockRange(handle, mode == kStoreLockExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0)) {
        DWORD error = GetLastError();
        CloseHandle(handle);
        return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? kStoreBusy : ErrnoOf(error);
    }
    lock.handle = handle;
    return 0;
}

bool StoreLockCurrent(const StoreDir &dir, const StoreFile &cfg, const StoreLock &lock)
{
    return lock.handle != kStoreNoHandle && IdentityAt(dir, cfg.name, cfg.id, true) &&
           IdentityAt(dir, lock.name, lock.id);
}

void StoreLockRelease(StoreLock &lock)
{
    LockEnd(lock);
}

int StoreTempCreate(const StoreDir &dir, const StoreFile &cfg, StoreTemp &temp)
{
    temp.handle = kStoreNoHandle;
    temp.id = {};
    temp.graceUntil = 0;
    temp.denied = 0;
    temp.name[0] = '\0';
    // Writers are serialised by the lock, so one name serves them all and a
    // crashed writer's leftover is removed by the next; where an entry there
    // cannot be removed, another name is tried.
    DWORD attributes = 0;
    int err = AttributesGet(dir, cfg.name, attributes);
    if (err)
        return err;
    bool encrypted = attributes & FILE_ATTRIBUTE_ENCRYPTED;
    for (int attempt = 0; attempt < 3; attempt++) {
        if ((err = TempName(temp.name, cfg.name, attempt)) != 0)
            return err;
        EntryRemove(dir, temp.name);
        wchar_t *wide = EntryPath(dir, temp.name, err);
        if (!wide)
            return err;
        // Not shared: nobody else opens it for data or moves it; DELETE lets
        // the commit move it by this handle, the rest gives it cfg's
        // identity. Encrypted from the start, so that no plain text is ever
        // on the disk.
        HANDLE handle = SystemOpen(wide, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, 0, CREATE_NEW,
                                   (encrypted ? FILE_ATTRIBUTE_ENCRYPTED : FILE_ATTRIBUTE_NORMAL) |
                                       FILE_FLAG_OPEN_REPARSE_POINT);
        err = handle == INVALID_HANDLE_VALUE ? LastErrno() : 0;
        if (!err && !IdOf(handle, temp.id))
            err = LastErrno();
        if (handle != INVALID_HANDLE_VALUE && err) {
            FILE_DISPOSITION_INFO gone = {TRUE};
            SetFileInformationByHandle(handle, FileDispositionInfo, &gone, sizeof gone);
            CloseHandle(handle);
        }
        free(wide);
        if (!err)
            temp.handle = handle;
        // Denied: a leftover removed while another program holds it stays
        // until that program lets go; the next name does not wait for it.
        if (err != EEXIST && err != EACCES)
            return err;
    }
    return err;
}

int StoreTempMetaCopy(const StoreDir &dir, StoreTemp &temp, const StoreFile &from)
{
    // Encryption was given when the file was made, the only time it can be.
    int err;
    wchar_t *wide = EntryPath(dir, temp.name, err);
    if (!wide)
        return err;
    err = IdentityCopy(dir, from, temp.handle, wide);
    free(wide);
    return err;
}

int StoreTempWrite(StoreTemp &temp, const char *text, size_t size)
{
    HANDLE file = temp.handle;
    size_t done = 0;
    while (done < size) {
        size_t rest = size - done;
        DWORD n = 0;
        if (!WriteFile(file, text + done, rest < MAXDWORD ? static_cast<DWORD>(rest) : MAXDWORD, &n, nullptr))
            return LastErrno();
        done += n;
    }
    return 0;
}

int StoreTempSync(StoreTemp &temp)
{
    return FlushFileBuffers(temp.handle) ? 0 : LastErrno();
}

int StoreTempCommit(const StoreDir &dir, StoreTemp &temp, const StoreFile &cfg)
{
    // Someone else's hand on either file since we began: give up, change
    // nothing (cfg is looked at before every try of the replace).
    int err = IdentityAt(dir, temp.name, temp.id) ? 0 : kStoreMoved;
    wchar_t *to = err ? nullptr : EntryPath(dir, cfg.name, err);
    if (to)
        err = ReplaceTry(temp.handle, to, cfg.id, temp.graceUntil, temp.denied);
    free(to);
    if (err == kStoreBusy)
        return err;
    if (err) {
        int left = TempDiscard(temp);
        return left ? left : err;
    }
    if (IdentityAt(dir, cfg.name, temp.id))
        return 0;
    // Not ours to flush or remove any more: only our handle ends.
    CloseHandle(temp.handle);
    temp.handle = kStoreNoHandle;
    return kStoreReplacedByOther;
}

int StoreDirOwners(const char *, char *, size_t, char *, size_t, bool &groupMayUse)
{
    groupMayUse = false;
    return ENOSYS;
}

int StoreOwnerName(const StoreFile &, char *name, size_t size)
{
    // No refusal on Windows is about who owns the file.
    if (size > 0)
        name[0] = '\0';
    return 0;
}

int StoreTempRollback(const StoreDir &, StoreTemp &temp)
{
    return TempDiscard(temp);
}

uint64_t StoreNowMs()
{
    return GetTickCount64();
}

void StoreSleepMs(unsigned ms)
{
    Sleep(ms);
}

StoreCaps StoreCapsGet()
{
    // An open file cannot be replaced, and a new file takes encryption,
    // compression and named streams best before its data.
    return {true, true};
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
