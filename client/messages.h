#ifndef DBCLIENT_MESSAGES_H
#define DBCLIENT_MESSAGES_H

#include <cstddef>
#include <cstdint>

struct sqlca;

// Resets sqlca to success.
void SqlcaClear(struct sqlca *ca);

// Records code, its SQLSTATE and count message tokens in sqlca. The tokens
// share 70 bytes; when they do not fit, the last one keeps its tail and at
// least half of them (its head shown as "...", cut between UTF-8
// characters), so put a path there; a long token before it loses its tail
// instead ("..."), short ones stay whole. The whole tokens are kept for this
// thread's message functions (MessageForCode) until its next SqlcaSet or
// its end; the key in sqlerrd[5] is unique in the process.
// Control characters and bytes that are not UTF-8 are shown escaped.
void SqlcaSet(struct sqlca *ca, int32_t code, const char *const *tokens, size_t count);

// Writes the text for the SQLCODE in sqlca, with its tokens filled in, into
// out (size bytes, always terminated, cut to fit). For the SQLCA that this
// thread's last SqlcaSet filled, the tokens are shown whole, the path (the
// last token) shortened from its head to at most pathMax bytes; any other
// SQLCA is shown from its own tokens. Returns the length, or -1 when the
// code has no text.
int MessageForCode(const struct sqlca *ca, char *out, size_t size, size_t pathMax = SIZE_MAX);
// Bytes of the whole tokens that MessageForCode shows for sqlca (0 when it
// shows the SQLCA's own).
size_t MessageDetailBytes(const struct sqlca *ca);

// The same for a five-character SQLSTATE.
int MessageForState(const char *state, char *out, size_t size);

// The SQLCODEs that have a text: MessageCodeAt(i) for i below
// MessageCodeCount(), so that tests need not list them.
size_t MessageCodeCount(void);
int32_t MessageCodeAt(size_t index);

// Breaks text into lines of at most width characters (0: as it is), at blanks
// where it can and inside a word where it must, never inside a UTF-8
// character; a character is one column. A line that begins with the byte
// 037 (a command in a report, to be copied) stays whole, that byte left
// out; no token can hold it, as tokens show control characters escaped.
// Writes into out (outSize bytes,
// always terminated; twice the text's size and one byte more always
// suffice) and returns the length written.
size_t MessageWrap(const char *text, size_t size, size_t width, char *out, size_t outSize);

// Copies text into buffer, cut at a character boundary to leave room for the
// NUL. Returns the whole text's length, as snprintf does, so that a result
// of size or more tells the text was cut; size must be at least 1.
int32_t MessageCopy(const char *text, size_t length, char *buffer, size_t size);

#endif
