/*
 * Makes, reads, lists, dumps and removes the files that tests work on, and finds test inputs
 * through environment variables. FileRead and FileWrite are binary, so content comes back byte for
 * byte, and they throw on failure; InstanceMake and TreeDump build on them. TreeRemove ignores
 * errors instead, so cleaning up does not fail a test.
 */
#include "files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

// Paths are UTF-8 on every platform; Windows would read them in its ANSI code page.
static fs::path PathOf(const std::string &path)
{
    return fs::u8path(path);
}

void InstanceMake(const std::string &dir, const std::vector<InstanceFile> &files)
{
    fs::create_directories(PathOf(dir));
    for (const InstanceFile &file : files) {
        std::string path = dir + "/" + file.name;
        // The content goes in before the write permission is taken away, as a read-only file would
        // refuse it.
        FileWrite(path, file.content);
        if (file.readOnly)
            fs::permissions(PathOf(path), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
    }
}

std::string FileRead(const std::string &path)
{
    std::ifstream in(PathOf(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // An empty file inserts nothing, which sets the fail bit of text but not of in; the result is
    // then an empty string, not an error.
    text << in.rdbuf();
    return text.str();
}

void FileWrite(const std::string &path, const std::string &content)
{
    std::ofstream out(PathOf(path), std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open leaves the stream failed too, so this one check covers opening, writing and
    // flushing.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

void FileCreateNew(const std::string &path, const std::string &content)
{
    // The x makes the open fail when path exists, so no gap lies between checking and creating.
    FILE *file = fopen(path.c_str(), "wbx");
    if (!file)
        return;
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

std::vector<std::string> DirList(const std::string &dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(PathOf(dir)))
        names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

void TreeRemove(const std::string &dir)
{
    // Read-only entries, which some tests make, would stop the removal on Windows.
    std::error_code ignored;
    // dir itself comes first, since without its permissions the walk below could not list it.
    fs::permissions(PathOf(dir), fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::recursive_directory_iterator it(PathOf(dir), ignored), end; !ignored && it != end; it.increment(ignored))
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove_all(PathOf(dir), ignored);
}

std::string TreeDump(const std::string &dir)
{
    std::vector<std::string> lines;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(PathOf(dir))) {
        std::string line = entry.path().generic_u8string();
        // A directory adds its path alone, so an empty one still shows. A file d/a holding x adds
        // the lines d/a and x.
        if (entry.is_regular_file())
            line += "\n" + FileRead(entry.path().u8string());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string dump;
    for (const std::string &line : lines)
        dump += line + "\n";
    return dump;
}

std::string TestPath(const char *variable)
{
    const char *value = getenv(variable);
    if (!value || !*value)
        throw std::runtime_error(std::string(variable) + " is not set; run the tests through ctest");
#ifdef _WIN32
    // Under wine, the build tree's POSIX paths are on drive Z:.
    if (value[0] == '/')
        return std::string("Z:") + value;
#endif
    return value;
}
