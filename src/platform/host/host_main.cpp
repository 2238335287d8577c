// nimb-host: the system as a Linux process, for tests.
//   nimb-host [--tap NAME]... [--wlan SCRIPT] [--ib SOCKET] [IMAGE]...
#include <stdio.h>
#include <string.h>

#include "core/init.h"
#include "platform/host/host_images.h"
#include "platform/host/host_reset.h"
#include "platform/host/host_softhca.h"
#include "platform/host/host_tap.h"
#include "platform/host/host_wlan.h"

namespace {

// Arguments are handled strictly from left to right, each device or image being set up as it is
// met, and only when all have been accepted does program_main() start the system. The first bad
// argument ends the process with status 2, so nothing after it is looked at. The result of
// program_main() is then squeezed into an exit status.
void usage(const char* name) {
	::printf("usage: %s [--tap NAME]... [--wlan SCRIPT] [--ib SOCKET] [IMAGE]...\n"
		 "\n"
		 "Runs Nimb as a Linux process, for tests.  The console is this terminal\n"
		 "(standard input and output).\n"
		 "\n"
		 "  --tap NAME  open the existing TAP device NAME as a network device (bus\n"
		 "              type TAP); devices are numbered in the order given, so the\n"
		 "              first is net0\n"
		 "  --wlan SCRIPT  add a software wireless device (after the TAPs) that\n"
		 "              hears the access points SCRIPT describes\n"
		 "  --ib SOCKET  add a software InfiniBand adapter whose packets go to the\n"
		 "              fabric's Unix datagram socket SOCKET, from SOCKET.hca\n"
		 "  IMAGE       register the file as an image before the boot policy runs,\n"
		 "              in the order given; the first one is run as the built-in\n"
		 "              script would be (a \"#!nimb\" script, say)\n"
		 "  --help      print this and exit\n"
		 "\n"
		 "Exit status:\n"
		 "  0        the boot policy succeeded\n"
		 "  1-127    it failed: the UEFI status the firmware entry would return, less\n"
		 "           its error bit (7 DEVICE_ERROR, 14 NOT_FOUND, ...); 1 also for a\n"
		 "           failure that carries no UEFI status\n"
		 "  2        also a bad command line or an IMAGE that cannot be read (the\n"
		 "           reason is on standard error; the system did not start)\n"
		 "  %d      a cold reset was asked for (\"reboot\")\n"
		 "  %d      a warm reset was asked for (\"reboot --warm\")\n"
		 "  %d      a power-off was asked for (\"poweroff\")\n",
		 name, nimb::HOST_EXIT_COLD_RESET, nimb::HOST_EXIT_WARM_RESET, nimb::HOST_EXIT_POWER_OFF);
}

} // namespace

int main(int argc, char** argv) {
	for (int i = 1; i < argc; i++) {
		// Acts at once, so a bad argument before --help still ends with status 2, and one after it
		// goes unnoticed.
		if (::strcmp(argv[i], "--help") == 0) {
			usage(argv[0]);
			return 0;
		}
		if (::strcmp(argv[i], "--tap") == 0) {
			// The bound is tested first, so an option given last is refused without its missing
			// value being passed on. The same order is used for --wlan and --ib.
			if (i + 1 >= argc || nimb::host_tap_add(argv[i + 1]) != 0) {
				::fprintf(stderr, "%s: --tap needs a TAP interface name\n", argv[0]);
				return 2;
			}
			// Steps over the value, which would otherwise be taken as an image or an option on the
			// next round.
			i++;
			continue;
		}
		if (::strcmp(argv[i], "--wlan") == 0) {
			if (i + 1 >= argc || nimb::host_wlan_script(argv[i + 1]) != 0) {
				::fprintf(stderr, "%s: --wlan needs a script file\n", argv[0]);
				return 2;
			}
			i++;
			continue;
		}
		if (::strcmp(argv[i], "--ib") == 0) {
			if (i + 1 >= argc || nimb::host_softhca_socket(argv[i + 1]) != 0) {
				::fprintf(stderr, "%s: --ib needs a socket path\n", argv[0]);
				return 2;
			}
			i++;
			continue;
		}
		// Comes after the known options, so whatever else starts with a dash is refused; an image
		// whose name does so can be given as ./-name.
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
	// An rc of -14 becomes 14. An rc of -256 has its low seven bits clear and would give 0, which
	// reads as success, so 1 is returned instead.
	return status ? status : 1;
}
