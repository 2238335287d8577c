// A script built into a test image of the product: registered one step
// ahead of the product's boot menu, so it is the first image and the boot
// policy runs it inside the firmware.
#include "core/image.h"
#include "core/init.h"
#include "core/format.h"
#include "core/string.h"

namespace nimb {
namespace {

constexpr char script[] = "#!nimb\n"
			  "echo Script running on ${buildarch}\n"
			  "goto checked\n"
			  "echo goto was not taken\n"
			  ":checked\n"
			  "iseq ${buildarch} x86_64 && echo architecture checked || exit 9\n"
			  "set test-value:int32 42\n"
			  "inc test-value:int32 8 && show test-value:int32\n";

void embedded_script_register() {
	if (!image_from_memory("test.nimb", script, strlen(script)))
		printf("Could not register the test script\n");
}

TABLE_ENTRY(init_steps, INIT_KEY_SMBIOS_SETTINGS) init_step embedded_script_step = { embedded_script_register };

} // namespace
} // namespace nimb
