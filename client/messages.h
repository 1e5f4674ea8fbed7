#ifndef DBCLIENT_MESSAGES_H
#define DBCLIENT_MESSAGES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

struct sqlca;

// Resets sqlca to success.
void SqlcaClear(struct sqlca *ca);

// Records code, its SQLSTATE and the message tokens in sqlca. The tokens
// share 70 bytes; when they do not fit, the last one loses its head (shown
// as "...", cut between UTF-8 characters), so put a path there.
void SqlcaSet(struct sqlca *ca, int32_t code, std::initializer_list<std::string> tokens);

// The text for the SQLCODE in sqlca, with its tokens filled in; false when
// the code has none.
bool MessageForCode(const struct sqlca *ca, std::string &text);

// The text for a five-character SQLSTATE; false when it has none.
bool MessageForState(const char *state, std::string &text);

// Breaks text into lines of at most width characters (0: as it is), at blanks
// where it can and inside a word where it must, never inside a UTF-8
// character; a character is one column.
std::string MessageWrap(const std::string &text, size_t width);

// Copies text into buffer, cut at a character boundary to leave room for the
// NUL. Returns the whole text's length, as snprintf does, so that a result
// of size or more tells the text was cut; size must be at least 1.
int32_t MessageCopy(const std::string &text, char *buffer, size_t size);

#endif
