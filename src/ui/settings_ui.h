// The full-screen settings editor: walks the settings tree, shows each
// setting that applies to a block with its current value, and edits or
// deletes values in place.
#pragma once

namespace nimb {

struct settings_block;

// Runs the editor on the open screen, starting at the block (none: the
// root), until the user leaves it with Ctrl-X.  Store failures are shown
// as alerts, so it only ends with 0.
int settings_ui(settings_block* settings);

} // namespace nimb
