#ifndef TESTS_WIDE_H
#define TESTS_WIDE_H

#include <string>

// Strings are UTF-8 in the tests; Windows takes them as UTF-16 with no loss.
std::wstring Wide(const std::string &text);
// And back, for what Windows hands out.
std::string Narrow(const std::wstring &text);

#endif
