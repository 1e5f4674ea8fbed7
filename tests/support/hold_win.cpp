// hold PATH SECONDS READY [MODE]: holds PATH open as another program does,
// makes READY once it holds the file, then exits after SECONDS. MODE is what
// the holder lets others do meanwhile: "" or "r" read, "write" or "rw" read
// and write, "rd" read and delete, "rwd" all three, "none" nothing; "lock"
// shares all three but locks every byte of the file, as a database does.
#include <cstdlib>
#include <cstring>
#include <windows.h>

int main(int argc, char *argv[])
{
    if (argc != 4 && argc != 5)
        return 2;
    const char *mode = argc == 5 ? argv[4] : "";
    const struct {
        const char *mode;
        DWORD share;
    } modes[] = {
        {"", FILE_SHARE_READ},
        {"r", FILE_SHARE_READ},
        {"write", FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"rw", FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"rd", FILE_SHARE_READ | FILE_SHARE_DELETE},
        {"rwd", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"none", 0},
        {"lock", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    const DWORD *share = nullptr;
    for (const auto &m : modes)
        if (strcmp(mode, m.mode) == 0)
            share = &m.share;
    if (!share)
        return 2;
    bool lock = strcmp(mode, "lock") == 0;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ | (lock ? GENERIC_WRITE : 0), *share, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED at = {};
    if (lock && !LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
        return 1;
    HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(ready);
    Sleep(static_cast<DWORD>(atoi(argv[2])) * 1000);
    CloseHandle(held);
    return 0;
}
