// Message texts from any SQLCA: wrapped lines fit their width, and the copy
// into the caller's buffer always ends inside it.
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

    std::string message;
    if (MessageForCode(&ca, message))
        text += message;
    if (MessageForState(ca.sqlstate, message))
        text += message;
    std::string wrapped = MessageWrap(text, width);
    if (width > 0) {
        size_t column = 0;
        for (char c : wrapped) {
            column = c == '\n' ? 0 : column + 1;
            if (column > width)
                abort();
        }
    }
    std::vector<char> buffer(bufferSize + 1, '#');
    int32_t length = MessageCopy(wrapped, buffer.data(), bufferSize);
    if (length < 0 || static_cast<size_t>(length) >= bufferSize || buffer[static_cast<size_t>(length)] != '\0' ||
        buffer[bufferSize] != '#')
        abort();
    return 0;
}
