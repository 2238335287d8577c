// The subnet management agent (see the header).  Every answer is the
// request rewritten in place, sent back as a GetResp to where it came from;
// a send that fails is not reported (the subnet manager asks again).
#include "net/infiniband/ib_sma.h"

#include "core/device.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"

namespace nimb {

namespace {

// Turns each management request into its reply inside the same buffer: a handler clears the data
// area, fills it from the fields of the ib_port and passes it to answer, which sets the method and
// sends it. The port info and P_Key handlers also take a Set. They first store the request's
// values in the port, then show the untouched request to the driver, and only then clear and
// rebuild the data, so the reply carries what the port now holds. The table at the end ties each
// attribute to its handler.
uint8_t* data_of(uint8_t* mad) { return mad + IB_SMP_DATA; }

// Overwrites the method, so a handler has to test for a Set before it calls this.
void answer(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source) {
	mad[IB_MAD_METHOD] = IB_MGMT_METHOD_GET_RESP;
	(void)ib_mgmt_send(port, channel, mad, source);
}

} // namespace

int ib_sma_start(ib_port*, ib_mgmt_channel*) { return 0; }
void ib_sma_stop(ib_port*, ib_mgmt_channel*) {}

void ib_sma_answer_node_info(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source) {
	uint8_t* data = data_of(mad);
	memset(data, 0, 40);
	data[0] = 1;
	data[1] = 1;
	data[2] = 1;
	data[3] = static_cast<uint8_t>(port->ports);
	// The node GUID fills two fields, system image GUID and node GUID; the port GUID is the second
	// half of the GID.
	memcpy(data + 4, port->node_guid, 8);
	memcpy(data + 12, port->node_guid, 8);
	memcpy(data + 20, port->gid + 8, 8);
	// A partition capacity of one entry, matching the single P_Key the port keeps.
	mad_put16(data, 28, 1);
	data[36] = static_cast<uint8_t>(port->port);
	answer(port, channel, mad, source);
}

void ib_sma_answer_node_description(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad,
	const ib_path_address* source) {
	uint8_t* data = data_of(mad);
	memset(data, 0, IB_SMP_DATA_LEN);
	char hostname[64] = {};
	// Stays negative when there is no such setting, which drops both the host name and the space
	// after it from the text.
	int rc = -1;
	if (const setting* s = setting_find_by_name("hostname"))
		rc = settings_fetch_string(nullptr, s, hostname, sizeof(hostname));
	const uint8_t* g = port->node_guid;
	snprintf(reinterpret_cast<char*>(data), IB_SMP_DATA_LEN, "Nimb %s%s%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x (%s)",
		rc >= 0 ? hostname : "", rc >= 0 ? " " : "", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
		port->dev ? port->dev->name : "");
	answer(port, channel, mad, source);
}

void ib_sma_answer_guid_info(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source) {
	uint8_t* data = data_of(mad);
	memset(data, 0, IB_SMP_DATA_LEN);
	// Only the first GUID entry is filled; the others stay zero.
	memcpy(data, port->gid + 8, 8);
	answer(port, channel, mad, source);
}

void ib_sma_answer_port_info(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source) {
	uint8_t* data = data_of(mad);
	if (mad[IB_MAD_METHOD] == IB_MGMT_METHOD_SET) {
		// Replaces the subnet prefix alone; the port GUID in the upper eight bytes stays.
		memcpy(port->gid, data + 8, 8);
		port->lid = mad_get16(data, 16);
		port->sm_lid = mad_get16(data, 18);
		// Zero in the width or speed field means no change. Speed is the low four bits: 0x21
		// enables 1.
		if (data[29])
			port->link_width_enabled = data[29];
		if (data[35] & 0x0f)
			port->link_speed_enabled = data[35] & 0x0f;
		port->sm_sl = data[36] & 0x0f;
		// The driver reads the request's data, so this has to come before the memset below. A
		// refusal, or a driver without the operation, shows in the reply's status.
		if (ib_port_set_port_info(port, mad) != 0)
			mad_put16(mad, IB_MAD_STATUS, IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
	}
	memset(data, 0, 60);
	memcpy(data + 8, port->gid, 8);
	mad_put16(data, 16, port->lid);
	mad_put16(data, 18, port->sm_lid);
	data[28] = static_cast<uint8_t>(port->port);
	data[29] = port->link_width_enabled;
	data[30] = port->link_width_supported;
	data[31] = port->link_width_active;
	// Two four-bit values share the byte: supported speed 1 in state 4 gives 0x14.
	data[32] = static_cast<uint8_t>(port->link_speed_supported << 4 | port->port_state);
	data[33] = 0x22;
	data[35] = static_cast<uint8_t>(port->link_speed_active << 4 | port->link_speed_enabled);
	data[36] = static_cast<uint8_t>(0x40 | port->sm_sl);
	data[37] = 0x10;
	data[41] = 0x04;
	data[43] = 0x10;
	data[50] = 1;
	answer(port, channel, mad, source);
}

void ib_sma_answer_pkey_table(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad,
	const ib_path_address* source) {
	uint8_t* data = data_of(mad);
	if (mad[IB_MAD_METHOD] == IB_MGMT_METHOD_SET) {
		// The port holds one P_Key, so only the first entry of the block is taken and, below,
		// reported.
		port->pkey = mad_get16(data, 0);
		if (ib_port_set_pkey_table(port, mad) != 0)
			mad_put16(mad, IB_MAD_STATUS, IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR);
	}
	memset(data, 0, IB_SMP_DATA_LEN);
	mad_put16(data, 0, port->pkey);
	answer(port, channel, mad, source);
}

namespace {

TABLE_ENTRY(ib_mad_handlers, IB_MAD_HANDLER_KEY_SMA) ib_mad_handler sma_handlers[] = {
	{ IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_NODE_INFO, ib_sma_answer_node_info },
	{ IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_NODE_DESC, ib_sma_answer_node_description },
	{ IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_GUID_INFO, ib_sma_answer_guid_info },
	{ IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_PORT_INFO, ib_sma_answer_port_info },
	{ IB_MGMT_CLASS_SUBN_LID_ROUTED, 1, IB_SMP_ATTR_PKEY_TABLE, ib_sma_answer_pkey_table },
};

} // namespace

} // namespace nimb
