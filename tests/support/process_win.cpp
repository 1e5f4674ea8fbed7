/*
 * Starts child programs with CreateProcessW and reports how they ended. The API takes one command
 * line and one environment block, so the argument list is quoted into a single string and the
 * environment changes are merged into a copy of ours. ProcessRun sends the child's output to files
 * in a fresh temporary directory, reads them back after the child has ended, then removes the
 * directory. ProcessStart returns a process handle that stays open until ProcessWait closes it.
 */
#include "process.h"

#include <cstdlib>
#include <stdexcept>
#include <windows.h>

#include "files.h"
#include "wide.h"

namespace {

// Quotes arg so that the C runtime's command-line parser gives it back whole.
void ArgAppend(std::string &line, const std::string &arg)
{
    if (!line.empty())
        line += ' ';
    // An empty argument needs the quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            backslashes++;
            continue;
        }
        // Backslashes are special to the parser only before a quote. There each is doubled and one
        // more escapes the quote: one backslash and a quote become three backslashes and a quote.
        // Before other characters they stay as they are.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows these, so they are doubled to keep it from being escaped: an
    // argument with a space that ends in one backslash gets two.
    line.append(backslashes * 2, '\\');
    line += '"';
}

// Compares without regard to case, as Windows does for variable names. The = must follow right
// after the name, so PATH does not match PATHEXT=.EXE. The size test comes first and keeps the
// index in range.
bool SameName(const std::wstring &entry, const std::wstring &name)
{
    return entry.size() > name.size() && entry[name.size()] == L'=' &&
           CompareStringOrdinal(entry.c_str(), static_cast<int>(name.size()), name.c_str(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

std::wstring EnvironmentBlock(const std::vector<std::string> &changes)
{
    std::vector<std::wstring> entries;
    wchar_t *strings = GetEnvironmentStringsW();
    // The strings lie one after another, each with its own null, and an empty one ends the list.
    for (const wchar_t *p = strings; *p; p += wcslen(p) + 1)
        entries.push_back(p);
    FreeEnvironmentStringsW(strings);
    for (const std::string &change : changes) {
        std::wstring wide = Wide(change);
        std::wstring name = wide.substr(0, wide.find(L'='));
        // Going backwards, an erase moves only entries that were already looked at. The old entry
        // goes in either case; a change with = then adds the new one, so a later change of the
        // same name wins.
        for (size_t i = entries.size(); i-- > 0;)
            if (SameName(entries[i], name))
                entries.erase(entries.begin() + static_cast<long>(i));
        if (wide.find(L'=') != std::wstring::npos)
            entries.push_back(wide);
    }
    std::wstring block;
    for (const std::wstring &entry : entries)
        block += entry + L'\0';
    // Each entry has its own null; this extra one ends the block.
    return block + L'\0';
}

HANDLE Inheritable(const std::string &path, DWORD access, DWORD disposition)
{
    // The TRUE makes the handle inheritable, without which the child could not use it as a
    // standard stream.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    return file;
}

} // namespace

ProcessResult ProcessRun(const std::string &program, const std::vector<std::string> &argv, const std::string &cwd,
                         const std::vector<std::string> &env, StdoutTo to)
{
    if (to == StdoutTo::FullDevice)
        throw std::runtime_error("no full device on Windows");
    // Files rather than pipes: nothing to drain while the child runs.
    std::string capture = TempDirMake();
    HANDLE in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = Inheritable(capture + "\\out", GENERIC_WRITE, CREATE_ALWAYS);
    if (to == StdoutTo::ClosedPipe) {
        HANDLE reader;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        // The file made above stays behind empty, so reading it back later gives an empty
        // result.out. With the reader closed before the child starts, the child's first write
        // already fails.
        CloseHandle(out);
        if (!CreatePipe(&reader, &out, &inherit, 0))
            throw std::runtime_error("cannot make a pipe");
        CloseHandle(reader);
    }
    HANDLE err = Inheritable(capture + "\\err", GENERIC_WRITE, CREATE_ALWAYS);

    std::string line;
    for (const std::string &arg : argv)
        ArgAppend(line, arg);
    std::wstring wideLine = Wide(line);
    std::wstring block = EnvironmentBlock(env);
    std::wstring wideCwd = Wide(cwd);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // Without this flag the three handles set below would be ignored.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process;
    // wine, busy, now and then fails to start a process that starts at the
    // next try: a few tries before the harness gives up.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        if (attempt > 0)
            Sleep(200);
        // CreateProcessW may write into the command line, so it gets a writable buffer. The block
        // is made of wide characters, which the Unicode flag has to announce.
        started = CreateProcessW(Wide(program).c_str(), &wideLine[0], nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, &block[0], cwd.empty() ? nullptr : wideCwd.c_str(),
                                 &startup, &process);
        // Read at once, before another call can replace it. After five failed tries, with four
        // pauses of 200 ms between them, the last error is the one reported.
        error = started ? 0 : GetLastError();
    }
    // The child has its own copies of these, so ours can go whether or not it started.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program + " (Windows error " + std::to_string(error) + ")");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    ProcessResult result;
    result.out = FileRead(capture + "\\out");
    result.err = FileRead(capture + "\\err");
    // Codes above the int range turn negative: 0xC0000005, an access violation, becomes
    // -1073741819.
    result.status = static_cast<int>(code);
    TreeRemove(capture);
    return result;
}

std::string TempDirMake()
{
    static unsigned counter;
    wchar_t base[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, base);
    // When the buffer is too small, the call returns the size it needs, which is larger than
    // MAX_PATH.
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary directory");
    // The first call only measures. With an explicit length no null is counted, so the string gets
    // exactly the converted bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, base, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, base, static_cast<int>(length), &utf8[0], n, nullptr, nullptr);
    for (int attempt = 0; attempt < 1000; attempt++) {
        // The path from GetTempPathW ends in a backslash. The process id keeps test programs
        // running side by side apart, and the counter separates calls within one: process 1234
        // starts with ncmtool-test-1234-0.
        std::string dir = utf8 + "ncmtool-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(counter++);
        // Creation fails for a name that is taken, such as one left by an earlier process with the
        // same id, and the next number is tried.
        if (CreateDirectoryW(Wide(dir).c_str(), nullptr))
            return dir;
    }
    throw std::runtime_error("cannot make a temporary directory");
}

void EnvSet(const char *name, const char *value)
{
    // An empty value removes the variable here, so null and an empty string have the same effect.
    _wputenv_s(Wide(name).c_str(), Wide(value ? value : "").c_str());
}

ProcessChild ProcessStart(const std::string &program, const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &arg : argv)
        ArgAppend(line, arg);
    std::wstring wideLine = Wide(line);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(Wide(program).c_str(), &wideLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        throw std::runtime_error("cannot start " + program);
    // Only the process handle is needed for killing and waiting.
    CloseHandle(process.hThread);
    return {reinterpret_cast<intptr_t>(process.hProcess)};
}

void ProcessKill(ProcessChild child)
{
    // Gives the status 137 that a child killed by SIGKILL has on POSIX, so tests can expect one
    // number. The handle stays open for ProcessWait.
    TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 128 + 9);
}

int ProcessWait(ProcessChild child)
{
    HANDLE process = reinterpret_cast<HANDLE>(child.handle);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // The handle is invalid from here on, so a child can be waited for only once, and killed only
    // before that.
    CloseHandle(process);
    return static_cast<int>(code);
}

std::string ProcessSelf()
{
    wchar_t path[32768];
    DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    // A path that does not fit is cut off and returns the full buffer size, so that counts as
    // failure too.
    if (n == 0 || n >= 32768)
        throw std::runtime_error("cannot find the running program");
    int size = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), &utf8[0], size, nullptr, nullptr);
    return utf8;
}
