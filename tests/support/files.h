#ifndef TESTS_FILES_H
#define TESTS_FILES_H

#include <string>
#include <vector>

struct InstanceFile {
    std::string name;
    std::string content;
    bool readOnly;
};

// Makes directory dir holding files (dir may exist already).
void InstanceMake(const std::string &dir, const std::vector<InstanceFile> &files);

std::string FileRead(const std::string &path);
void FileWrite(const std::string &path, const std::string &content);
// Makes a new file at path with content; does nothing when path exists.
void FileCreateNew(const std::string &path, const std::string &content);

// Names of the entries of dir, sorted.
std::vector<std::string> DirList(const std::string &dir);

void TreeRemove(const std::string &dir);

// Every file below dir with its content, in a stable order: two dumps differ
// when anything below dir was made, removed or changed.
std::string TreeDump(const std::string &dir);

// Path of a file that a test uses, from an environment variable that the
// test registration sets.
std::string TestPath(const char *variable);

#endif
