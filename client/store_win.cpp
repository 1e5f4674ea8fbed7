#include "store.h"

#include <cerrno>
#include <windows.h>

#include "cfgtext.h"

namespace {

int ErrnoOf(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

int LastErrno()
{
    return ErrnoOf(GetLastError());
}

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

std::string StorePath(const std::string &dir, const std::string &name)
{
    size_t last = dir.find_last_of("/\\");
    char sep = last != std::string::npos && dir[last] == '\\' ? '\\' : '/';
    return dir + sep + name;
}

int StoreDirCheck(const std::string &dir)
{
    DWORD attributes = GetFileAttributesA(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return LastErrno();
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ENOTDIR;
}

int StoreRead(const std::string &path, std::string &text)
{
    // Share everything so that no other open fails; a replace still waits
    // for readers, who hold the lock file shared (StoreLockShared).
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrno();
    int err = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        err = LastErrno();
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        err = ELOOP;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        err = EISDIR;
    else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kCfgTextMax)
        err = EFBIG;
    if (!err) {
        // Room for one byte more than the size seen tells a file that grew since.
        text.resize(info.nFileSizeLow + 1);
        size_t used = 0;
        DWORD n = 0;
        for (;;) {
            if (used == text.size()) {
                if (used > kCfgTextMax) {
                    err = EFBIG;
                    break;
                }
                text.resize(kCfgTextMax + 1);
            }
            if (!ReadFile(file, &text[used], static_cast<DWORD>(text.size() - used), &n, nullptr)) {
                err = LastErrno();
                break;
            }
            if (n == 0)
                break;
            used += n;
        }
        text.resize(used);
    }
    CloseHandle(file);
    return err;
}

int StoreWritable(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return LastErrno();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return ELOOP;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return EISDIR;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return EACCES;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrno();
    CloseHandle(file);
    return 0;
}

bool StoreExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int StoreLock(const std::string &path, intptr_t &lock)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrno();
    OVERLAPPED at = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        int err = LastErrno();
        CloseHandle(file);
        return err;
    }
    lock = reinterpret_cast<intptr_t>(file);
    return 0;
}

void StoreLockShared(const std::string &path, intptr_t &lock)
{
    lock = kNoLock;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED at = {};
    if (!LockFileEx(file, 0, 0, 1, 0, &at)) {
        CloseHandle(file);
        return;
    }
    lock = reinterpret_cast<intptr_t>(file);
}

void StoreUnlock(intptr_t lock)
{
    // Closing the handle ends the lock.
    if (lock != kNoLock)
        CloseHandle(reinterpret_cast<HANDLE>(lock));
}

int StoreReplace(const std::string &path, const std::string &text, bool *renamed)
{
    *renamed = false;
    std::string temp = path + ".new";
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrno();
    int err = 0;
    size_t done = 0;
    while (!err && done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr))
            err = LastErrno();
        done += n;
    }
    if (!err && !FlushFileBuffers(file))
        err = LastErrno();
    if (!CloseHandle(file) && !err)
        err = LastErrno();
    // A reader without share-delete access holds the target for a moment:
    // wait for it rather than fail at once.
    for (int attempt = 0; !err; attempt++) {
        if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            break;
        DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100)
            err = ErrnoOf(error);
        else
            Sleep(10);
    }
    if (err) {
        DeleteFileA(temp.c_str());
        return err;
    }
    *renamed = true;
    return 0;
}
