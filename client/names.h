#ifndef DBCLIENT_NAMES_H
#define DBCLIENT_NAMES_H

#include <cstddef>

// Longest valid database name, in characters.
constexpr size_t kDbNameMax = 15;

// A database name becomes a file name, so only a closed set of names is
// valid: 1 to kDbNameMax ASCII characters, a letter first, then letters,
// digits, '_', '@' or '#'; never a device name that Windows reserves.
// Returns true for a valid name and writes its canonical form (upper case)
// into upper, which holds kDbNameMax + 1 bytes.
bool DbNameCanonical(const char *name, char *upper);

#endif
