// The NODNIC device layer: the adapter switched into NODNIC mode and out
// of it through its command space (gateway space 4), the NODNIC area found
// and its revision checked, the device capabilities read.  Statuses are
// the utility layer's (mlx_utils.h).
#pragma once

#include "core/format.h"
#include "drivers/infiniband/nodnic/mlx_utils.h"

// A failure: a line naming the routine, then the message with its status.
#define NODNIC_PRINT(routine, ...) (::nimb::printf("%s: ", routine), ::nimb::printf(__VA_ARGS__))

namespace nimb {

struct nodnic_device {
	mlx_util_ctx* utils;
	uint32_t nodnic_offset;
	uint8_t promisc_supported;
	uint8_t log_eq_size;
	uint8_t num_ports;
	uint8_t log_max_ring_size;
	uint8_t support_rx_pi_dma;
	uint8_t uar_tx_doorbell;
	uint8_t uar_cq_arm;
	uint8_t log_uar_page_size;
	uint8_t revision;
	uint32_t hardware_format;
	uint32_t lkey;
	uint64_t device_guid;
	uint64_t uar_offset;
	// The UAR page mapped (4 KiB), or none.
	uint8_t* uar;
	uint64_t uar_bus;
};

// Command-space words of the device.
enum : uint32_t {
	NODNIC_CMDQ_PHY_ADDR = 0x0014,
	NODNIC_INITIALIZING = 0x01fc,
	NODNIC_OFFSET = 0x0240,
	NODNIC_CLEAR_INT = 0x100c,
};

int nodnic_cmd_read(nodnic_device* device, uint32_t address, uint32_t* out);
int nodnic_cmd_write(nodnic_device* device, uint32_t address, uint32_t value);
int nodnic_device_wait_ready(nodnic_device* device);
int nodnic_device_init(nodnic_device* device);
int nodnic_device_get_cap(nodnic_device* device);
int nodnic_device_teardown(nodnic_device* device);
int disable_nodnic_inteface(nodnic_device* device);
int nodnic_device_clear_int(nodnic_device* device);

} // namespace nimb
