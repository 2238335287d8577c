// The ANSI escape-sequence parser (see the header).
#include "ui/ansi_esc.h"

#include <limits.h>

namespace nimb {

// Takes one character at a time and keeps its place in p: text outside a sequence is returned,
// while a sequence is swallowed as -1 and, at its final byte, passed to the matching handler.
int ansi_seq_feed(ansi_seq_parser* p, int c) {
	if (!p->count) {
		if (c != ANSI_ESC)
			return c;
		p->count = 1;
		for (int& param : p->params)
			param = -1;
		p->function = 0;
		return -1;
	}

	if (c == '[')
		return -1;
	if (c >= '0' && c <= '9') {
		int& param = p->params[p->count - 1];
		int digit = c - '0';
		// The stream may carry outside text: saturate, never overflow.
		if (param < 0)
			param = 0;
		param = param > (INT_MAX - digit) / 10 ? INT_MAX : param * 10 + digit;
		return -1;
	}
	if (c == ';') {
		if (++p->count > ANSI_SEQ_MAX_PARAMS)
			p->count = 0;
		return -1;
	}
	// For ESC [ ? 25 h this goes from 0x3f to 0x3f68, which equals ansi_function('?', 'h').
	p->function = p->function << 8 | static_cast<uint8_t>(c);
	if ((c >= 0x20 && c <= 0x2f) || c == '?')
		return -1;

	unsigned int count = p->count;
	p->count = 0;
	for (const ansi_seq_handler* h = p->handlers; h && h->function; h++) {
		if (h->function == p->function) {
			h->handle(p, count, p->params);
			break;
		}
	}
	return -1;
}

} // namespace nimb
