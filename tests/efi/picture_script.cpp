// Pictures and the console commands in the firmware: a PNG (made by
// Pillow, the unit tests' grey1.png) and a PPM built into a test image of
// the product, with a script that registers ahead of the boot menu.  The
// firmware console has no configuration of its own, so a picture is
// decoded and the console command succeeds; plain text is refused as a
// picture; colour definitions reach the console.
#include "core/format.h"
#include "core/image.h"
#include "core/init.h"
#include "core/string.h"

namespace nimb {
namespace {

constexpr uint8_t png[] = {
	0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
	0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x0b,
	0x01, 0x00, 0x00, 0x00, 0x00, 0x8c, 0xc9, 0x3a, 0xcc, 0x00, 0x00, 0x00,
	0x2a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x50, 0x60, 0x12,
	0x35, 0x60, 0x64, 0x52, 0x63, 0x09, 0xfe, 0xcd, 0x74, 0x85, 0x83, 0x29,
	0x47, 0x80, 0xe9, 0x80, 0x07, 0x13, 0xa3, 0x06, 0xe3, 0xea, 0xb3, 0x0c,
	0x7b, 0x5f, 0x30, 0x49, 0x09, 0x00, 0x00, 0x69, 0x7c, 0x07, 0xbe, 0x5a,
	0x3b, 0xab, 0xcd, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
	0x42, 0x60, 0x82
};

constexpr char ppm[] = "P3\n2 1\n255\n255 0 0  0 0 255\n";

constexpr char notes[] = "plain text\n";

constexpr char script[] = "#!nimb\n"
			  "imgstat pic.png\n"
			  "imgstat pic.ppm\n"
			  "console --picture pic.png --keep && echo png taken\n"
			  "console --picture pic.ppm && echo ppm taken\n"
			  "imgstat pic.ppm || echo ppm unregistered\n"
			  "console --picture notes.txt || echo text refused\n"
			  "colour --rgb 0x123456 1 && cpair --foreground 1 0 && echo coloured\n"
			  "cpair 0\n";

void picture_script_register() {
	if (!image_from_memory("test.nimb", script, strlen(script)) || !image_from_memory("pic.png", png, sizeof(png)) ||
	    !image_from_memory("pic.ppm", ppm, strlen(ppm)) || !image_from_memory("notes.txt", notes, strlen(notes)))
		printf("Could not register the test images\n");
}

TABLE_ENTRY(init_steps, INIT_KEY_SMBIOS_SETTINGS) init_step picture_script_step = { picture_script_register };

} // namespace
} // namespace nimb
