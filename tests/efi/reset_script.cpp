// The product with a script that resets or powers off the machine (the
// command comes from the build: NIMB_RESET_LINE); neither returns.
#include "core/format.h"
#include "core/image.h"
#include "core/init.h"
#include "core/string.h"

namespace nimb {
namespace {

constexpr char script[] = "#!nimb\n"
			  "echo reset test: " NIMB_RESET_LINE "\n"
			  NIMB_RESET_LINE "\n"
			  "echo the command came back\n";

void reset_script_register() {
	if (!image_from_memory("reset.nimb", script, strlen(script)))
		printf("Could not register the test script\n");
}

TABLE_ENTRY(init_steps, INIT_KEY_EMBEDDED_IMAGE) init_step reset_script_step = { reset_script_register };

} // namespace
} // namespace nimb
