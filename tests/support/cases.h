#ifndef TESTS_CASES_H
#define TESTS_CASES_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// Test names from a case table's labels: every other character becomes '_'.
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *p = info.param.label; *p; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

#endif
