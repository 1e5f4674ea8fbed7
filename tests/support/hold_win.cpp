// hold PATH SECONDS READY [MODE]: holds PATH open as another program does,
// makes READY once it holds the file, then exits after SECONDS. MODE is what
// the holder lets others do meanwhile: "" or "r" read, "write" or "rw" read
// and write, "rd" read and delete, "rwd" all three, "none" nothing; "lock"
// shares all three but locks every byte of the file, as a database does;
// "attr" opens it for its attributes alone, sharing all (as a file browser
// does), which takes no part in sharing but keeps wine from replacing it.
// "edit", "link" and "readonly" share reading only and change the file once
// a set has made its temporary file PATH.new, so while it waits to replace
// PATH: "edit" writes it in place, "link" gives it the second name
// PATH.other, "readonly" gives it the read-only attribute. They then let go
// at once.
#include <cstdlib>
#include <cstring>
#include <string>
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
        {"edit", FILE_SHARE_READ},
        {"link", FILE_SHARE_READ},
        {"readonly", FILE_SHARE_READ},
        {"attr", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    const DWORD *share = nullptr;
    for (const auto &m : modes)
        if (strcmp(mode, m.mode) == 0)
            share = &m.share;
    if (!share)
        return 2;
    bool lock = strcmp(mode, "lock") == 0, edit = strcmp(mode, "edit") == 0, link = strcmp(mode, "link") == 0,
         readOnly = strcmp(mode, "readonly") == 0;
    DWORD access = strcmp(mode, "attr") == 0 ? FILE_READ_ATTRIBUTES : GENERIC_READ | (lock || edit ? GENERIC_WRITE : 0);
    HANDLE held = CreateFileA(argv[1], access, *share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED at = {};
    if (lock && !LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
        return 1;
    HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(ready);
    DWORD seconds = static_cast<DWORD>(atoi(argv[2]));
    if (!edit && !link && !readOnly) {
        Sleep(seconds * 1000);
        CloseHandle(held);
        return 0;
    }
    std::string temp = std::string(argv[1]) + ".new", other = std::string(argv[1]) + ".other";
    for (DWORD waited = 0; GetFileAttributesA(temp.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 10) {
        if (waited >= seconds * 1000)
            return 1;
        Sleep(10);
    }
    // Time for the set to reach its replace and find the file held.
    Sleep(300);
    static const char kEdited[] = "NCHAR_MAPPING = 2\n# edited while a set waited\n";
    DWORD n = 0;
    bool changed = edit ? WriteFile(held, kEdited, sizeof kEdited - 1, &n, nullptr) && n == sizeof kEdited - 1 &&
                              SetEndOfFile(held)
                   : link ? CreateHardLinkA(other.c_str(), argv[1], nullptr) != 0
                          : SetFileAttributesA(argv[1], FILE_ATTRIBUTE_READONLY) != 0;
    CloseHandle(held);
    return changed ? 0 : 1;
}
