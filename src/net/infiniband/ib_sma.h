// The subnet management agent, for adapters whose firmware does not answer
// the subnet manager itself: handlers of the MAD table that answer
// NodeInfo, NodeDescription, GUIDInfo, PortInfo and P_KeyTable, LID-routed
// or directed-route.  It keeps no state of its own.
#pragma once

#include "net/infiniband/ib_mi.h"

namespace nimb {

int ib_sma_start(ib_port* port, ib_mgmt_channel* smi);
void ib_sma_stop(ib_port* port, ib_mgmt_channel* smi);

void ib_sma_answer_node_info(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source);
void ib_sma_answer_node_description(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad,
	const ib_path_address* source);
void ib_sma_answer_guid_info(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source);
void ib_sma_answer_port_info(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source);
void ib_sma_answer_pkey_table(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad,
	const ib_path_address* source);

} // namespace nimb
