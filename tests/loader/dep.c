/* dep.dll, which the loader test's clients need. Built twice: the real one
 * answers 7; the planted one (PLANTED=1) answers 99 and leaves planted.ran
 * in the current directory the moment it is loaded, before anything of it
 * is called. */
#include <windows.h>

__declspec(dllexport) int DepValue(void)
{
    return PLANTED ? 99 : 7;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (PLANTED && reason == DLL_PROCESS_ATTACH) {
        HANDLE mark = CreateFileW(L"planted.ran", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (mark != INVALID_HANDLE_VALUE)
            CloseHandle(mark);
    }
    return TRUE;
}
