// nimb-host: the system as a Linux process, for tests.
//   nimb-host [--tap NAME]... [IMAGE]...
#include <stdio.h>
#include <string.h>

#include "core/init.h"
#include "platform/host/host_images.h"
#include "platform/host/host_tap.h"

int main(int argc, char** argv) {
	for (int i = 1; i < argc; i++) {
		if (::strcmp(argv[i], "--help") == 0) {
			::printf("usage: %s [--tap NAME]... [IMAGE]...\n", argv[0]);
			return 0;
		}
		if (::strcmp(argv[i], "--tap") == 0) {
			if (i + 1 >= argc || nimb::host_tap_add(argv[i + 1]) != 0) {
				::fprintf(stderr, "%s: --tap needs a TAP interface name\n", argv[0]);
				return 2;
			}
			i++;
			continue;
		}
		if (argv[i][0] == '-') {
			::fprintf(stderr, "%s: unsupported argument \"%s\"\n", argv[0], argv[i]);
			return 2;
		}
		if (!nimb::host_image_add(argv[i]))
			return 2;
	}
	int rc = nimb::program_main();
	if (rc == 0)
		return 0;
	// As the firmware entry would: the UEFI status from the low byte.
	int status = (0 - static_cast<unsigned int>(rc)) & 0x7f;
	return status ? status : 1;
}
