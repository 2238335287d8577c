/*
 * Collects bytes into one growing heap buffer, a line at a time. A caller appends, moves on by the
 * returned count and asks for the line; finished lines stay in front of the newest until the
 * buffer is cleared.
 */
#include "core/linebuf.h"

#include <limits.h>

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_linebuf);

int linebuf_append(linebuf* buf, const void* data, size_t count) {
	const char* in = static_cast<const char*>(data);
	const char* eol = static_cast<const char*>(memchr(in, '\n', count));
	size_t taken = eol ? static_cast<size_t>(eol - in) + 1 : count;

	// Zero bytes separate the stored lines, so one inside the input would split a line.
	if (memchr(in, '\0', taken))
		return ERR(EINVAL);
	// The count returned is an int, and old + new + terminator must not wrap.
	if (taken > INT_MAX || taken > SIZE_MAX - 1 - buf->length)
		return ERR(ENOMEM);

	char* grown = static_cast<char*>(realloc(buf->data, buf->length + taken + 1));
	if (!grown)
		return ERR(ENOMEM);
	buf->data = grown;
	memcpy(grown + buf->length, in, taken);
	buf->length += taken;
	grown[buf->length] = '\0';

	if (eol) {
		grown[buf->length - 1] = '\0';
		// The test looks in the buffer, not the input, so a carriage return from an earlier piece
		// is dropped too. For "ab\r\n" the length becomes 3, yet 4 is returned.
		if (buf->length > 1 && grown[buf->length - 2] == '\r') {
			grown[buf->length - 2] = '\0';
			buf->length--;
		}
	}
	buf->consumed = taken;
	return static_cast<int>(taken);
}

char* linebuf_get_line(linebuf* buf) {
	if (!buf->data || !buf->consumed || buf->length == 0 || buf->data[buf->length - 1] != '\0')
		return nullptr;
	// Back from the last terminator to the one before it, if any.
	size_t start = buf->length - 1;
	while (start && buf->data[start - 1] != '\0')
		start--;
	return buf->data + start;
}

void linebuf_clear(linebuf* buf) {
	free(buf->data);
	buf->data = nullptr;
	buf->length = 0;
	buf->consumed = 0;
}

} // namespace nimb
