// The board configuration of thunder platforms on the host (see the header).
#include "platform/host/host_thunder.h"

#include "core/errno.h"
#include "drivers/net/thunder/thunder.h"

namespace nimb {

FILE_NUMBER(FILENO_host_thunder);

constinit int (*host_thunder_config)(unsigned int, unsigned int, unsigned int, uint64_t*) = nullptr;

int thunder_platform_mac(unsigned int node, unsigned int bgx, unsigned int port, uint64_t* value) {
	if (!host_thunder_config)
		return ERR(ENODEV);
	return host_thunder_config(node, bgx, port, value);
}

} // namespace nimb
