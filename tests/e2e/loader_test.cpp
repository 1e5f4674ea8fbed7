// Where the tool's client library finds what it needs: a client in a PATH
// folder that imports dep.dll, or loads it by name when called, never gets
// the dep.dll that someone left in the current directory; and a client
// found whose own DLL is missing is reported as that, with its path.
#include <gtest/gtest.h>

#include <string>
#include <windows.h>

#include "files.h"
#include "process.h"
#include "report.h"
#include "tool.h"
#include "wide.h"

namespace {

bool Exists(const std::string &path)
{
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Copy(const std::string &from, const std::string &to)
{
    ASSERT_TRUE(CopyFileW(Wide(from).c_str(), Wide(to).c_str(), TRUE)) << from << " to " << to;
}

TEST(LoaderTest, NothingOfTheCurrentDirectoryIsLoaded)
{
    const std::string fixtures = TestPath("NCMTOOL_LOADER_FIXTURES");
    const std::string missing = "ncmtool: the client library %s was found, but a DLL it needs is missing (Windows "
                                "error 126); repair the database client, or install the stand-in client that comes "
                                "with ncmtool\n";
    const std::string seven = Heading("Get", "DB") + Value(7);
    // Where the real dep.dll is: beside the client, in another PATH folder,
    // or nowhere (then only the planted one in the current directory).
    enum Dep { Beside, OtherPathFolder, Nowhere };
    const struct {
        const char *label;
        const char *client; // which fixture: it imports dep.dll, or loads it late
        bool besideTool;    // the client in the tool's folder, not in a PATH folder
        Dep dep;
        std::string out;
        bool missingDep; // the report of a client whose DLL is missing
        int status;
    } cases[] = {
        {"imported, beside the client", "imports", false, Beside, seven, false, 0},
        // A client's imports are looked for beside it and in the system
        // folders, not along PATH.
        {"imported, in another PATH folder", "imports", false, OtherPathFolder, "", true, 3},
        {"imported, only planted", "imports", false, Nowhere, "", true, 3},
        {"imported, client beside the tool, only planted", "imports", true, Nowhere, "", true, 3},
        // Loaded by name at run time: the process's search, the client's
        // folder included, PATH and the current directory not.
        {"loaded late, beside the client", "late", false, Beside, seven, false, 0},
        {"loaded late, in another PATH folder", "late", false, OtherPathFolder, Heading("Get", "DB") + Value(0), false,
         0},
        {"loaded late, only planted", "late", false, Nowhere, Heading("Get", "DB") + Value(0), false, 0},
    };
    for (const auto &c : cases) {
        std::string work = TempDirMake();
        std::string alone = work + "\\alone", client = work + "\\client", other = work + "\\other",
                    cwd = work + "\\cwd";
        for (const std::string &dir : {alone, client, other, cwd})
            ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), nullptr)) << dir;
        Copy(TestPath("NCMTOOL"), alone + "\\ncmtool.exe");
        if (c.besideTool)
            client = alone;
        Copy(fixtures + "\\" + c.client + "\\DB2APP64.dll", client + "\\DB2APP64.dll");
        Copy(fixtures + "\\planted\\dep.dll", cwd + "\\dep.dll");
        if (c.dep != Nowhere)
            Copy(fixtures + "\\dep\\dep.dll", (c.dep == Beside ? client : other) + "\\dep.dll");
        std::string err;
        if (c.missingDep) {
            std::string path = client + "\\DB2APP64.dll";
            err = missing.substr(0, missing.find("%s")) + path + missing.substr(missing.find("%s") + 2);
        }
        ProcessResult result = ProcessRun(alone + "\\ncmtool.exe", {"ncmtool", "-v", "DB"}, cwd,
                                          {"PATH=" + client + ";" + other, "POSIXLY_CORRECT"});
        EXPECT_RESULT(result, c.out, err, c.status) << c.label;
        EXPECT_FALSE(Exists(cwd + "\\planted.ran")) << c.label << ": the planted dep.dll was loaded";
        TreeRemove(work);
    }
}

} // namespace
