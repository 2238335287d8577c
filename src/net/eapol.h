// EAPOL: 802.1X frames, handed by packet type to their handlers.
#pragma once

#include "core/table.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct network_protocol;

struct eapol_handler {
	uint8_t type;
	// The buffer still starts at the EAPOL header; the handler frees it.
	int (*rx)(io_buffer* iobuf, net_device* netdev, const void* ll_source);
};
TABLE_DECLARE(eapol_handler, eapol_handlers);

// The "EAPOL" network protocol, for senders of EAPOL frames.
extern const network_protocol eapol_protocol;

#define EAPOL_HANDLER_KEY_EAP 01
#define EAPOL_HANDLER_KEY_WPA 02

inline constexpr uint8_t EAPOL_TYPE_EAP = 0;
inline constexpr uint8_t EAPOL_TYPE_KEY = 3;

} // namespace nimb
