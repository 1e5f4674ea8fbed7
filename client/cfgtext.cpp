#include "cfgtext.h"

#include "dbclient/dbclient.h"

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

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

static std::string Trim(const std::string &s, size_t begin, size_t end)
{
    while (begin < end && IsBlank(s[begin]))
        begin++;
    while (end > begin && IsBlank(s[end - 1]))
        end--;
    return s.substr(begin, end - begin);
}

// One line of a configuration file, without its line end.
enum class LineKind { Skip, Setting, Bad };

static LineKind LineSplit(const std::string &line, std::string &name, std::string &value)
{
    std::string content = Trim(line, 0, line.size());
    if (content.empty() || content[0] == '#')
        return LineKind::Skip;
    size_t eq = content.find('=');
    if (eq == std::string::npos)
        return LineKind::Bad;
    name = Trim(content, 0, eq);
    value = Trim(content, eq + 1, content.size());
    return name.empty() ? LineKind::Bad : LineKind::Setting;
}

static int NameIndex(const std::string &name)
{
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (name == kCfgParams[i].name)
            return static_cast<int>(i);
    return -1;
}

// Calls visit(begin, end, lineEnd) for each line; end excludes "\r\n" or "\n".
template <typename Visit> static void LinesEach(const std::string &text, Visit visit)
{
    size_t begin = 0;
    while (begin < text.size()) {
        size_t nl = text.find('\n', begin);
        size_t next = nl == std::string::npos ? text.size() : nl + 1;
        size_t end = nl == std::string::npos ? text.size() : nl;
        if (end > begin && text[end - 1] == '\r')
            end--;
        if (!visit(begin, end, next))
            return;
        begin = next;
    }
}

static bool ValueParse(const std::string &text, uint16_t &value)
{
    if (text.empty() || text.size() > 5)
        return false;
    uint32_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number > 65535)
        return false;
    value = static_cast<uint16_t>(number);
    return true;
}

// A UTF-8 byte order mark, which many editors write, is not content.
static size_t BomLength(const std::string &text)
{
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

int CfgTextParse(const std::string &whole, uint16_t *values, std::string &detail)
{
    const std::string text = whole.substr(BomLength(whole));
    bool seen[kCfgParamCount] = {};
    for (size_t i = 0; i < kCfgParamCount; i++)
        values[i] = kCfgParams[i].defaultValue;
    if (whole.size() > kCfgTextMax) {
        detail = "larger than 64 KiB";
        return -1;
    }
    size_t lineNumber = 0;
    bool parsed = true;
    LinesEach(text, [&](size_t begin, size_t end, size_t) {
        lineNumber++;
        std::string line = text.substr(begin, end - begin);
        std::string name, value;
        const char *reason = nullptr;
        int index = -1;
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                reason = "control character";
        if (!reason) {
            LineKind kind = LineSplit(line, name, value);
            if (kind == LineKind::Skip)
                return true;
            if (kind == LineKind::Bad)
                reason = "expected NAME = VALUE";
            else if ((index = NameIndex(name)) < 0)
                reason = "unknown parameter";
            else if (seen[index])
                reason = "parameter given twice";
            else if (!ValueParse(value, values[index]))
                reason = "value is not a number from 0 to 65535";
        }
        if (reason) {
            detail = "line " + std::to_string(lineNumber) + ": " + reason;
            parsed = false;
            return false;
        }
        seen[index] = true;
        return true;
    });
    return parsed ? 0 : -1;
}

std::string CfgTextUpdate(const std::string &whole, size_t index, uint16_t value)
{
    size_t bom = BomLength(whole);
    const std::string text = whole.substr(bom);
    // A line added goes in the file's own line end.
    size_t firstEnd = text.find('\n');
    const char *lineEnd = firstEnd != std::string::npos && firstEnd > 0 && text[firstEnd - 1] == '\r' ? "\r\n" : "\n";
    std::string setting = std::string(kCfgParams[index].name) + " = " + std::to_string(value);
    std::string result = whole.substr(0, bom);
    bool replaced = false;
    LinesEach(text, [&](size_t begin, size_t end, size_t next) {
        std::string name, ignored;
        std::string line = text.substr(begin, end - begin);
        if (!replaced && LineSplit(line, name, ignored) == LineKind::Setting && name == kCfgParams[index].name) {
            result += setting;
            replaced = true;
        } else {
            result += line;
        }
        result.append(text, end, next - end);
        return true;
    });
    if (!replaced) {
        // An open last line is ended first; one ending in a carriage return
        // only lacks its line feed.
        if (result.size() > bom && result.back() == '\r')
            result += '\n';
        else if (result.size() > bom && result.back() != '\n')
            result += lineEnd;
        result += setting + lineEnd;
    }
    return result;
}

int CfgTextChange(const std::string &text, const CfgChange *changes, size_t count, std::string &changed,
                  std::string &detail)
{
    uint16_t values[kCfgParamCount], check[kCfgParamCount];
    if (CfgTextParse(text, values, detail) != 0)
        return kCfgRefusedBroken;
    changed = text;
    for (size_t i = 0; i < count; i++) {
        changed = CfgTextUpdate(changed, changes[i].index, changes[i].value);
        values[changes[i].index] = changes[i].value;
    }
    if (changed.size() > kCfgTextMax)
        return kCfgRefusedTooLarge;
    if (CfgTextParse(changed, check, detail) != 0)
        return kCfgRefusedBroken;
    for (size_t i = 0; i < kCfgParamCount; i++)
        if (check[i] != values[i]) {
            detail = "the change does not read back";
            return kCfgRefusedBroken;
        }
    return 0;
}
