// hold PATH SECONDS READY [write|none]: holds PATH open as an editor or a
// virus scanner does, letting others read it (with "write" also write it,
// with "none" not even read it) but not replace or delete it; makes READY
// once it holds the file, then exits after SECONDS.
#include <cstdlib>
#include <cstring>
#include <windows.h>

int main(int argc, char *argv[])
{
    if (argc != 4 && argc != 5)
        return 2;
    const char *mode = argc == 5 ? argv[4] : "";
    DWORD share = strcmp(mode, "write") == 0 ? FILE_SHARE_READ | FILE_SHARE_WRITE
                  : strcmp(mode, "none") == 0 ? 0
                                              : FILE_SHARE_READ;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(ready);
    Sleep(static_cast<DWORD>(atoi(argv[2])) * 1000);
    CloseHandle(held);
    return 0;
}
