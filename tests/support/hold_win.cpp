// hold PATH SECONDS READY: holds PATH open as an editor or a virus scanner
// does, letting others read it but not write, replace or delete it; makes
// READY once it holds the file, then exits after SECONDS.
#include <cstdlib>
#include <windows.h>

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 2;
    HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
