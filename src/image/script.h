// Script images: contents that begin with "#!nimb" (or the older
// "#!tovi"), run line by line through the command executor.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;

// Where the next line of the running script starts; shared by the line
// walker, "goto" and nested runs (each run saves and restores it).
extern uint64_t script_position;

int script_probe(image* img);
int script_exec(image* img);

// label: the text after a leading ":" up to white space, or none.
using script_line_handler = int (*)(image* img, uint64_t offset, const char* label, const char* command);
using script_stop_test = bool (*)(int rc);

// Calls handler for each logical line from the start until stop says so;
// returns the last handler status, ENOMEM, or EINVAL for a continuation
// that the contents end in.
int script_walk_lines(image* img, script_line_handler handler, script_stop_test stop);

} // namespace nimb
