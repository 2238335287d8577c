// The host terminal console, for tests that hand it a new standard input.
#pragma once

namespace nimb {

// Forgets a byte read ahead and a past end of input, so that keys are read
// from whatever standard input is now.
void host_console_reopen_input();

} // namespace nimb
