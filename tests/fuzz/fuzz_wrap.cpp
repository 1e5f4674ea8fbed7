// Message texts from any SQLCA: wrapped lines fit their width (a UTF-8
// character is one column), and the copy into the caller's buffer always
// ends inside it and reports the whole length.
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
    if (width > 0) {
        size_t column = 0;
        for (char c : wrapped) {
            if ((static_cast<unsigned char>(c) & 0xC0) == 0x80)
                continue;
            column = c == '\n' ? 0 : column + 1;
            if (column > width)
                abort();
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
