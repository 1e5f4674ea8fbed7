/*
 * Parses a configuration text into an array of 16-bit values and rewrites such a text with some of
 * them changed. Both directions walk the text with the same line and name splitting, working on
 * offsets into the caller's buffer and allocating nothing. A change first parses the old text,
 * lays the new values over the result, copies the text line by line with the affected lines
 * replaced, appends what was absent, and then parses its own output to compare. The position of a
 * parameter in the table is the index that ties values, changes and flags together.
 */
#include "cfgtext.h"

#include <cstdio>
#include <cstring>

#include "dbclient/dbclient.h"

// The order matters: an index into this table is also the index into every values array, and
// absent parameters are appended in this order.
const CfgParamInfo kCfgParams[kCfgParamCount] = {
    {DBCLIENT_TOKEN_NCHAR_MAPPING, "NCHAR_MAPPING", 1},
    {DBCLIENT_TOKEN_USER_VALUE, "USER_VALUE", 0},
};

int CfgParamIndex(uint32_t token)
{
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (kCfgParams[i].token == token)
            return static_cast<int>(i);
    return -1;
}

namespace {

// A range [begin, end) of the text.
struct Span {
    // Offsets count from after any byte order mark, since callers pass the text with the mark
    // already skipped.
    size_t begin;
    size_t end;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A span of blanks only shrinks to an empty one at its end; the bounds are tested before each byte
// is read, so nothing outside the span is touched.
Span Trim(const char *text, Span s)
{
    while (s.begin < s.end && IsBlank(text[s.begin]))
        s.begin++;
    while (s.end > s.begin && IsBlank(text[s.end - 1]))
        s.end--;
    return s;
}

// One line of a configuration file, without its line end.
enum class LineKind { Skip, Setting, Bad };

// Splits at the first '=', so a second one lands in the value and is refused there as a non-digit.
// An empty value still counts as a Setting and is left to ValueParse; name and value are set only
// when there is an '='.
LineKind LineSplit(const char *text, Span line, Span &name, Span &value)
{
    Span content = Trim(text, line);
    if (content.begin == content.end || text[content.begin] == '#')
        return LineKind::Skip;
    const void *eq = memchr(text + content.begin, '=', content.end - content.begin);
    if (!eq)
        return LineKind::Bad;
    size_t at = static_cast<size_t>(static_cast<const char *>(eq) - text);
    name = Trim(text, {content.begin, at});
    value = Trim(text, {at + 1, content.end});
    return name.begin == name.end ? LineKind::Bad : LineKind::Setting;
}

// The span has no terminating null, so lengths are compared before the bytes. That also keeps a
// mere prefix of a name from matching; case counts.
int NameIndex(const char *text, Span name)
{
    size_t length = name.end - name.begin;
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (strlen(kCfgParams[i].name) == length && memcmp(text + name.begin, kCfgParams[i].name, length) == 0)
            return static_cast<int>(i);
    return -1;
}

// The next line from begin: its content (without "\r\n" or "\n") and where
// the line after it starts.
Span LineNext(const char *text, size_t size, size_t begin, size_t &next)
{
    const void *nl = memchr(text + begin, '\n', size - begin);
    size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) : size;
    next = nl ? end + 1 : size;
    // For "a=1\r\nb" from 0 the line feed is at 4, so the line is [0, 3) and next is 5. The bytes
    // from end to next are the line end, which CfgTextChange copies unchanged.
    if (end > begin && text[end - 1] == '\r')
        end--;
    return {begin, end};
}

bool ValueParse(const char *text, Span s, uint16_t &value)
{
    // Five digits reach 99999 at most, so number cannot overflow before the range check. The limit
    // counts leading zeros too: "00007" is read as 7, "000007" is refused.
    if (s.end == s.begin || s.end - s.begin > 5)
        return false;
    uint32_t number = 0;
    for (size_t i = s.begin; i < s.end; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (number > 65535)
        return false;
    value = static_cast<uint16_t>(number);
    return true;
}

// A UTF-8 byte order mark, which many editors write, is not content.
size_t BomLength(const char *text, size_t size)
{
    return size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

// Appends size bytes to out (holding used of capacity bytes); false when
// they do not fit.
bool Put(char *out, size_t capacity, size_t &used, const char *bytes, size_t size)
{
    // used never exceeds capacity, so the subtraction cannot wrap, whereas used + size might. On
    // refusal out and used are unchanged.
    if (size > capacity - used)
        return false;
    memcpy(out + used, bytes, size);
    used += size;
    return true;
}

// Appends "NAME = VALUE" for parameter index; false when it does not fit.
// Copied, not formatted: a set that succeeds then runs none of the C
// library's formatting code, which is cold in a new process.
bool SettingPut(char *out, size_t capacity, size_t &used, size_t index, uint16_t value)
{
    char digits[5];
    size_t start = sizeof digits;
    // Digits fill the array from its end: 905 stores '5', '0', '9' and leaves start at 2, so three
    // bytes are copied. The loop runs at least once so that 0 gives "0"; 65535 fills all five
    // places.
    do {
        digits[--start] = static_cast<char>('0' + value % 10);
        value = static_cast<uint16_t>(value / 10);
    } while (value != 0);
    const char *name = kCfgParams[index].name;
    return Put(out, capacity, used, name, strlen(name)) && Put(out, capacity, used, " = ", 3) &&
           Put(out, capacity, used, digits + start, sizeof digits - start);
}

} // namespace

// Defaults go in first and each setting overwrites its own. Parsing stops at the first bad line,
// so after -1 values may hold a mix of defaults and numbers already read.
int CfgTextParse(const char *whole, size_t wholeSize, uint16_t *values, char *detail)
{
    bool seen[kCfgParamCount] = {};
    for (size_t i = 0; i < kCfgParamCount; i++)
        values[i] = kCfgParams[i].defaultValue;
    detail[0] = '\0';
    if (wholeSize > kCfgTextMax) {
        snprintf(detail, kCfgDetailMax, "larger than 64 KiB");
        return -1;
    }
    size_t bom = BomLength(whole, wholeSize);
    const char *text = whole + bom;
    size_t size = wholeSize - bom;
    size_t lineNumber = 0;
    for (size_t begin = 0, next = 0; begin < size; begin = next) {
        Span line = LineNext(text, size, begin, next);
        lineNumber++;
        Span name = {0, 0}, value = {0, 0};
        const char *reason = nullptr;
        int index = -1;
        // Runs before the line is split, so comment lines are checked as well. Tabs and bytes from
        // 0x80 up pass; a carriage return not directly before the line's end is refused.
        for (size_t i = line.begin; i < line.end && !reason; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                reason = "control character";
        }
        if (!reason) {
            LineKind kind = LineSplit(text, line, name, value);
            if (kind == LineKind::Skip)
                continue;
            // The order of these tests matters: index must be known to be 0 or more before it is
            // used on seen and values.
            if (kind == LineKind::Bad)
                reason = "expected NAME = VALUE";
            else if ((index = NameIndex(text, name)) < 0)
                reason = "unknown parameter";
            else if (seen[index])
                reason = "parameter given twice";
            else if (!ValueParse(text, value, values[index]))
                reason = "value is not a number from 0 to 65535";
        }
        if (reason && index < 0 && name.end > name.begin && strcmp(reason, "unknown parameter") == 0) {
            // The name found and the names known, so that a misspelling shows.
            static_assert(kCfgParamCount == 2, "the reason names every parameter");
            size_t length = name.end - name.begin;
            int shown = static_cast<int>(length > kCfgNameShownMax ? kCfgNameShownMax : length);
            snprintf(detail, kCfgDetailMax, "line %lu: unknown parameter \"%.*s%s\" (the parameters are %s and %s)",
                     static_cast<unsigned long>(lineNumber), shown, text + name.begin,
                     length > kCfgNameShownMax ? "..." : "", kCfgParams[0].name, kCfgParams[1].name);
            return -1;
        }
        if (reason) {
            snprintf(detail, kCfgDetailMax, "line %lu: %s", static_cast<unsigned long>(lineNumber), reason);
            return -1;
        }
        seen[index] = true;
    }
    return 0;
}

// Each changes[i].index must be below kCfgParamCount, as it is used unchecked. After a refusal out
// may hold part of a text and should not be used.
int CfgTextChange(const char *whole, size_t wholeSize, const CfgChange *changes, size_t count, char *out,
                  size_t &outSize, char *detail, size_t capacity)
{
    uint16_t values[kCfgParamCount], check[kCfgParamCount];
    if (CfgTextParse(whole, wholeSize, values, detail) != 0)
        return kCfgRefusedBroken;
    bool wanted[kCfgParamCount] = {}, replaced[kCfgParamCount] = {};
    for (size_t i = 0; i < count; i++) {
        wanted[changes[i].index] = true;
        values[changes[i].index] = changes[i].value;
    }
    size_t bom = BomLength(whole, wholeSize);
    const char *text = whole + bom;
    size_t size = wholeSize - bom;
    // A line added goes in the file's own line end.
    const void *firstEnd = memchr(text, '\n', size);
    // The test against text keeps [-1] from reading before the start when the first byte is a line
    // feed. A text with no line feed gets "\n".
    const char *lineEnd = firstEnd && firstEnd != text && static_cast<const char *>(firstEnd)[-1] == '\r' ? "\r\n" : "\n";
    size_t used = 0;
    if (capacity > kCfgTextMax)
        capacity = kCfgTextMax;
    bool fits = Put(out, capacity, used, whole, bom);
    for (size_t begin = 0, next = 0; fits && begin < size; begin = next) {
        Span line = LineNext(text, size, begin, next);
        Span name = {0, 0}, value = {0, 0};
        // The text has already parsed, so -1 here means a blank or comment line, which is copied
        // as it is.
        int index = LineSplit(text, line, name, value) == LineKind::Setting ? NameIndex(text, name) : -1;
        if (index >= 0 && wanted[index] && !replaced[index]) {
            // The whole line is written anew, so "  USER_VALUE=3 " set to 7 becomes "USER_VALUE =
            // 7", without its former blanks. Its line end follows separately below.
            fits = SettingPut(out, capacity, used, static_cast<size_t>(index), values[index]);
            replaced[index] = true;
        } else {
            fits = Put(out, capacity, used, text + line.begin, line.end - line.begin);
        }
        fits = fits && Put(out, capacity, used, text + line.end, next - line.end);
    }
    // Setting NCHAR_MAPPING to 0 in "USER_VALUE = 3" with no line end first adds "\n", then
    // "NCHAR_MAPPING = 0\n". In an empty text, or one with only the mark, used equals bom and no
    // blank line is put in front.
    for (size_t i = 0; fits && i < kCfgParamCount; i++) {
        if (!wanted[i] || replaced[i])
            continue;
        // An open last line is ended first; one ending in a carriage return
        // only lacks its line feed.
        if (used > bom && out[used - 1] == '\r')
            fits = Put(out, capacity, used, "\n", 1);
        else if (used > bom && out[used - 1] != '\n')
            fits = Put(out, capacity, used, lineEnd, strlen(lineEnd));
        fits = fits && SettingPut(out, capacity, used, i, values[i]) &&
               Put(out, capacity, used, lineEnd, strlen(lineEnd));
    }
    // Never write what a reader would refuse: within the limit, and read
    // back to the new values with every other parameter kept.
    if (!fits)
        return kCfgRefusedTooLarge;
    outSize = used;
    if (CfgTextParse(out, used, check, detail) != 0)
        return kCfgRefusedBroken;
    // values holds the old numbers with the changes laid over them, so one comparison covers both
    // the parameters changed and those that had to stay.
    if (memcmp(check, values, sizeof values) != 0) {
        snprintf(detail, kCfgDetailMax, "the change does not read back");
        return kCfgRefusedBroken;
    }
    return 0;
}
