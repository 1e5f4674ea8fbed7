#include "process.h"

#include <cstdlib>
#include <stdexcept>
#include <windows.h>

#include "files.h"

namespace {

// Quotes arg so that the C runtime's command-line parser gives it back whole.
void ArgAppend(std::string &line, const std::string &arg)
{
    if (!line.empty())
        line += ' ';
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
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

bool SameName(const std::string &entry, const std::string &name)
{
    return entry.size() > name.size() && entry[name.size()] == '=' &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, entry.c_str(), static_cast<int>(name.size()),
                          name.c_str(), static_cast<int>(name.size())) == CSTR_EQUAL;
}

std::string EnvironmentBlock(const std::vector<std::string> &changes)
{
    std::vector<std::string> entries;
    char *strings = GetEnvironmentStringsA();
    for (const char *p = strings; *p; p += strlen(p) + 1)
        entries.push_back(p);
    FreeEnvironmentStringsA(strings);
    for (const std::string &change : changes) {
        std::string name = change.substr(0, change.find('='));
        for (size_t i = entries.size(); i-- > 0;)
            if (SameName(entries[i], name))
                entries.erase(entries.begin() + static_cast<long>(i));
        if (change.find('=') != std::string::npos)
            entries.push_back(change);
    }
    std::string block;
    for (const std::string &entry : entries)
        block += entry + '\0';
    return block + '\0';
}

HANDLE Inheritable(const std::string &path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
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
        CloseHandle(out);
        if (!CreatePipe(&reader, &out, &inherit, 0))
            throw std::runtime_error("cannot make a pipe");
        CloseHandle(reader);
    }
    HANDLE err = Inheritable(capture + "\\err", GENERIC_WRITE, CREATE_ALWAYS);

    std::string line;
    for (const std::string &arg : argv)
        ArgAppend(line, arg);
    std::string block = EnvironmentBlock(env);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process;
    BOOL started = CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, &block[0],
                                  cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    ProcessResult result;
    result.out = FileRead(capture + "\\out");
    result.err = FileRead(capture + "\\err");
    result.status = static_cast<int>(code);
    TreeRemove(capture);
    return result;
}

std::string TempDirMake()
{
    static unsigned counter;
    char base[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary directory");
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::string dir = std::string(base) + "ncmtool-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(counter++);
        if (CreateDirectoryA(dir.c_str(), nullptr))
            return dir;
    }
    throw std::runtime_error("cannot make a temporary directory");
}

void EnvSet(const char *name, const char *value)
{
    _putenv_s(name, value ? value : "");
}

ProcessChild ProcessStart(const std::string &program, const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &arg : argv)
        ArgAppend(line, arg);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        throw std::runtime_error("cannot start " + program);
    CloseHandle(process.hThread);
    return {reinterpret_cast<intptr_t>(process.hProcess)};
}

void ProcessKill(ProcessChild child)
{
    TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 128 + 9);
}

int ProcessWait(ProcessChild child)
{
    HANDLE process = reinterpret_cast<HANDLE>(child.handle);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

std::string ProcessSelf()
{
    char path[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        throw std::runtime_error("cannot find the running program");
    return std::string(path, n);
}
