// Message texts from any SQLCA: wrapped lines fit their width (a UTF-8
// character is one column) unless marked whole, and the copy into the caller's buffer always
// ends inside it and reports the whole length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbclient/dbclient.h"
#include "messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 + sizeof(struct sqlca))
        return 0;
    size_t width = data[0] % 100;
    size_t bufferSize = 1 + data[1] * 4u;
    struct sqlca ca;
    memcpy(&ca, data + 2, sizeof ca);
    std::string text(reinterpret_cast<const char *>(data + 2 + sizeof ca), size - 2 - sizeof ca);

    char message[2048];
    int length = MessageForCode(&ca, message, sizeof message);
    if (length >= 0)
        text.append(message, static_cast<size_t>(length));
    length = MessageForState(ca.sqlstate, message, sizeof message);
    if (length >= 0)
        text.append(message, static_cast<size_t>(length));
    std::vector<char> out(2 * text.size() + 2);
    std::string wrapped(out.data(), MessageWrap(text.data(), text.size(), width, out.data(), out.size()));
    // A line marked whole (a command to copy: it begins with 037) is shown
    // as it is, without its mark, however long; every other line fits.
    std::vector<std::string> wholeLines;
    for (size_t begin = 0; begin <= text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin && text[begin] == '\037')
            wholeLines.push_back(text.substr(begin + 1, end - begin - 1));
        begin = end + 1;
    }
    if (width > 0) {
        for (size_t begin = 0; begin < wrapped.size();) {
            size_t end = wrapped.find('\n', begin);
            if (end == std::string::npos)
                end = wrapped.size();
            size_t columns = 0;
            for (size_t i = begin; i < end; i++)
                columns += (static_cast<unsigned char>(wrapped[i]) & 0xC0) != 0x80;
            std::string line = wrapped.substr(begin, end - begin);
            if (columns > width && std::find(wholeLines.begin(), wholeLines.end(), line) == wholeLines.end())
                abort();
            begin = end + 1;
        }
    }
    std::vector<char> buffer(bufferSize + 1, '#');
    int32_t whole = MessageCopy(wrapped.data(), wrapped.size(), buffer.data(), bufferSize);
    size_t copied = strnlen(buffer.data(), bufferSize);
    if (whole < 0 || static_cast<size_t>(whole) != wrapped.size() || copied >= bufferSize ||
        buffer[bufferSize] != '#' || wrapped.compare(0, copied, buffer.data(), copied) != 0)
        abort();
    // A cut backs off at most the three bytes that a character can have
    // after its first.
    if (copied < wrapped.size() && wrapped.find('\0') == std::string::npos && copied + 4 < bufferSize)
        abort();
    return 0;
}
