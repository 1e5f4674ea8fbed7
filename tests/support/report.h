#ifndef TESTS_REPORT_H
#define TESTS_REPORT_H

#include <string>

// The tool's output lines, as a user sees them.

inline const std::string kUsage = "ncmtool -u or -v database name\n";
inline const char kGet[] = "Get";
inline const char kSet[] = "Set";

inline const std::string kNameText =
    "The database name is not valid. A name has 1 to 15 characters: a letter, then\n"
    "letters, digits, \"_\", \"@\" or \"#\". The device names CON, PRN, AUX, NUL, COM1 to\n"
    "COM9 and LPT1 to LPT9 are not names.\n"
    "SQLSTATE 2E000: Invalid database name.\n";

inline std::string Heading(const std::string &verb, const std::string &db)
{
    return "  " + verb + " DB Config. fields for the \"" + db + "\" database:\n";
}

inline std::string Value(unsigned value)
{
    return "    NCHAR_MAPPING  = " + std::to_string(value) + "\n";
}

// The report block after a get or set with SQLCODE code; texts are the
// library's message lines.
inline std::string Report(const std::string &verb, long code, const std::string &texts)
{
    bool error = code < 0;
    return std::string(error ? "\n---- error report -----------------------------\n"
                             : "\n---- warning report ---------------------------\n") +
           "\napplication message = DB Config. -- " + verb + "\n" +
           "line                = " + (verb == kGet ? "181" : "216") + "\n" +
           "file                = ncmtool\n" +
           "SQLCODE             = " + std::to_string(code) + "\n\n" + texts +
           (error ? "---- end error report ------------------------\n"
                  : "---- end warning report ----------------------\n");
}

// The report's message lines joined back into one, so that where the
// library wraps them does not matter.
inline std::string Unwrapped(const std::string &text)
{
    std::string joined = text;
    for (char &c : joined)
        if (c == '\n')
            c = ' ';
    return joined;
}

// The text without line ends and blanks: a long path wraps inside itself,
// and a line may end where a blank stood.
inline std::string Bare(const std::string &text)
{
    std::string kept;
    for (char c : text)
        if (c != '\n' && c != ' ')
            kept += c;
    return kept;
}

#endif
