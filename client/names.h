#ifndef DBCLIENT_NAMES_H
#define DBCLIENT_NAMES_H

#include <string>

// Longest valid database name, in characters.
constexpr size_t kDbNameMax = 15;

// A database name becomes a file name, so only a closed set of names is
// valid: 1 to kDbNameMax ASCII characters, a letter first, then letters,
// digits, '_', '@' or '#'; never a device name that Windows reserves.
// Returns true for a valid name and sets upper to its canonical form.
bool DbNameCanonical(const char *name, std::string &upper);

#endif
