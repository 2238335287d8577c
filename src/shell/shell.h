// The interactive shell: read a line with the line editor, run it, until
// a command asks the shell to stop.
#pragma once

namespace nimb {

// The last line's status (0 when no line ran).
int shell();

} // namespace nimb
