// Error texts.  Each component contributes entries to one table: components
// with specific errors first, the POSIX class texts last.
#pragma once

#include "core/errno.h"
#include "core/table.h"

namespace nimb {

struct error_text {
	uint32_t code; // the positive form of the error
	const char* text;
};
TABLE_DECLARE(error_text, error_texts);

// Order keys of the error-text table.
#define ERRTEXT_KEY_SPECIFIC 10
#define ERRTEXT_KEY_SUCCESS 80
#define ERRTEXT_KEY_CLASS 90

// The prefix of the reference shown after each text.
inline constexpr const char* error_help_prefix = "nimb.example/e/";

const char* strerror(int error);

} // namespace nimb
