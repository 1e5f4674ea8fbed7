// The version resources that Explorer's properties and installers show, and
// the tool's manifest, read back from the built files as Windows reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <windows.h>

#include "files.h"
#include "wide.h"

namespace {

// Checks the resources of two built binaries through the Win32 version and resource calls. The
// first test loads the version block of each binary in its table, then compares the fixed numbers
// and the named strings with the build's macros and the table row. The second maps the tool as
// data and searches its manifest text. Narrow turns wide strings into plain ones for comparing and
// for failure messages.
std::string Narrow(const wchar_t *text)
{
    std::string narrow;
    for (; *text; text++)
        narrow += *text < 128 ? static_cast<char>(*text) : '?';
    return narrow;
}

struct VersionCase {
    const char *variable;
    const char *file;
    const char *description;
    DWORD type;
};

TEST(VersionTest, BinariesCarryTheirVersion)
{
    const VersionCase cases[] = {
        {"NCMTOOL", "ncmtool.exe", NCM_DESCRIPTION, VFT_APP},
        {"NCMTOOL_LIBRARY", "DB2APP64.dll", "Database configuration client library", VFT_DLL},
    };
    for (const VersionCase &c : cases) {
        std::wstring path = Wide(TestPath(c.variable));
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << c.file;
        // VerQueryValueW returns pointers into this buffer, so it must outlive fixed and each
        // value.
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << c.file;

        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &length)) << c.file;
        // Two 16-bit halves per DWORD: version 1.2.3 gives 0x00010002 here and 0x00030000 below,
        // where the low half must be zero.
        EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(NCM_VERSION_MAJOR << 16 | NCM_VERSION_MINOR)) << c.file;
        EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(NCM_VERSION_PATCH << 16)) << c.file;
        EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS) << c.file;
        EXPECT_EQ(fixed->dwFileType, c.type) << c.file;

        const struct {
            const wchar_t *name;
            std::string value;
        } strings[] = {
            {L"ProductName", "ncmtool"},       {L"FileDescription", c.description},
            {L"FileVersion", NCM_VERSION},     {L"ProductVersion", NCM_VERSION},
            {L"OriginalFilename", c.file},
        };
        for (const auto &s : strings) {
            // The block name in the key must match the one in the resource, or the query fails.
            std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.name;
            wchar_t *value = nullptr;
            ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void **>(&value), &length))
                << c.file << " " << Narrow(s.name);
            EXPECT_EQ(Narrow(value), s.value) << c.file << " " << Narrow(s.name);
        }
    }
}

TEST(VersionTest, ToolAsksForUtf8AndLongPaths)
{
    HMODULE tool = LoadLibraryExW(Wide(TestPath("NCMTOOL")).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(tool, nullptr);
    HRSRC found = FindResourceW(tool, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const char *data = static_cast<const char *>(LockResource(LoadResource(tool, found)));
    // Resource data has no terminator, so the size bounds the copy, which must be made before
    // FreeLibrary unmaps it.
    std::string manifest(data, SizeofResource(tool, found));
    FreeLibrary(tool);
    EXPECT_NE(manifest.find("WindowsSettings\">UTF-8</activeCodePage>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("WindowsSettings\">true</longPathAware>"), std::string::npos) << manifest;
}

} // namespace
