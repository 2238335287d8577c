// The ANSI escape-sequence parser: ESC [ params final, with intermediate
// bytes and "?" folded into the function code above the final byte.
#pragma once

#include "core/compiler.h"

namespace nimb {

inline constexpr int ANSI_ESC = 0x1b;
inline constexpr unsigned int ANSI_SEQ_MAX_PARAMS = 5;

struct ansi_seq_parser;

struct ansi_seq_handler {
	uint32_t function; // 0 ends a table
	void (*handle)(ansi_seq_parser* parser, unsigned int count, const int* params);
};

struct ansi_seq_parser {
	const ansi_seq_handler* handlers;
	unsigned int count; // 0 when idle
	int params[ANSI_SEQ_MAX_PARAMS]; // -1 when absent
	uint32_t function;
};

// A function code from its final byte and any prefix: ansi_function('?', 'h').
constexpr uint32_t ansi_function(char final) { return static_cast<uint8_t>(final); }
constexpr uint32_t ansi_function(char prefix, char final) {
	return static_cast<uint32_t>(static_cast<uint8_t>(prefix)) << 8 | static_cast<uint8_t>(final);
}

// The character when it is not part of a sequence, else -1.
int ansi_seq_feed(ansi_seq_parser* parser, int c);

} // namespace nimb
