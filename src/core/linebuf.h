// Assembles protocol header lines from data that arrives in pieces.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct linebuf {
	char* data;      // heap text or none
	size_t length;   // bytes held, the terminators that replace line ends included
	size_t consumed; // bytes taken by the last append
};

// Takes bytes up to and including the first line feed (or all of them);
// returns the count taken, EINVAL for a zero byte or ENOMEM (nothing taken).
int linebuf_append(linebuf* buf, const void* data, size_t count);

// The last line once it is complete, else none.  It stays in the buffer
// until linebuf_clear.
char* linebuf_get_line(linebuf* buf);

void linebuf_clear(linebuf* buf);

} // namespace nimb
