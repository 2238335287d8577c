// The NODNIC device layer (see the header).
#include "drivers/infiniband/nodnic/nodnic_device.h"

namespace nimb {

namespace {

// Switches the adapter into NODNIC mode, finds the NODNIC area and reads the capabilities the
// upper layers rely on. All accesses are gateway transfers in one address space, so the utility
// context must be open before any call here. Initialization waits for the adapter, checks support,
// requests the mode and waits again, then stores the area's offset. Reading the capabilities
// depends on that offset and so comes after initialization; teardown requests the disabled mode
// and waits once more.
constexpr uint32_t NIC_INTERFACE_NODNIC = 0x200;
constexpr uint32_t NIC_INTERFACE_DISABLE = 0x100;
constexpr uint32_t INITIALIZING_BIT = 1u << 31;
constexpr uint32_t NODNIC_SUPPORTED_BIT = 1u << 26;
constexpr unsigned int READY_TRIES = 10;
// Ten tries 100 ms apart give the adapter about one second to become ready.
constexpr unsigned int READY_DELAY_MS = 100;
constexpr uint8_t NODNIC_REVISION = 1;

int check_nodnic_interface_supported(nodnic_device* device, bool* supported) {
	uint32_t word = 0;
	int status = nodnic_cmd_read(device, NODNIC_INITIALIZING, &word);
	if (status) {
		NODNIC_PRINT("check_nodnic_interface_supported", "failed to read nic_interface_supported (Status = %d)\n",
			status);
		return status;
	}
	*supported = (word & NODNIC_SUPPORTED_BIT) != 0;
	return MLX_SUCCESS;
}

int nodnic_device_start_nodnic(nodnic_device* device) {
	// Support is reported in the same word as the initializing bit, so the adapter is given time
	// to finish before that word is judged.
	int status = nodnic_device_wait_ready(device);
	if (status) {
		NODNIC_PRINT("nodnic_device_start_nodnic", "failed to initialize device (Status = %d)\n", status);
		return status;
	}
	bool supported = false;
	if ((status = check_nodnic_interface_supported(device, &supported))) {
		NODNIC_PRINT("nodnic_device_start_nodnic", "failed to check nic_interface_supported (Status = %d)\n",
			status);
		return status;
	}
	if (!supported)
		return MLX_UNSUPPORTED;
	if ((status = nodnic_cmd_write(device, NODNIC_CMDQ_PHY_ADDR, NIC_INTERFACE_NODNIC))) {
		NODNIC_PRINT("nodnic_device_start_nodnic", "failed to write cmdq_phy_addr + nic_interface (Status = %d)\n",
			status);
		return status;
	}
	// The mode request makes the adapter initialize again, and the NODNIC area is not looked up
	// until that has ended.
	if ((status = nodnic_device_wait_ready(device))) {
		NODNIC_PRINT("nodnic_device_start_nodnic", "failed to initialize device (Status = %d)\n", status);
		return status;
	}
	return MLX_SUCCESS;
}

int nodnic_device_get_nodnic_data(nodnic_device* device) {
	int status = nodnic_cmd_read(device, NODNIC_OFFSET, &device->nodnic_offset);
	if (status) {
		NODNIC_PRINT("nodnic_device_get_nodnic_data", "failed to read nodnic offset (Status = %d)\n", status);
		return status;
	}
	uint32_t word = 0;
	if ((status = nodnic_cmd_read(device, device->nodnic_offset, &word))) {
		NODNIC_PRINT("nodnic_device_get_nodnic_data", "failed to read nodnic revision (Status = %d)\n", status);
		return status;
	}
	// The top byte of the area's first word is the revision and the next byte the hardware format:
	// 0x01020000 gives revision 1 and format 2. Another revision is refused before any further
	// field is used.
	device->revision = static_cast<uint8_t>(word >> 24);
	if (device->revision != NODNIC_REVISION)
		return MLX_UNSUPPORTED;
	if ((status = nodnic_cmd_read(device, device->nodnic_offset, &word))) {
		NODNIC_PRINT("nodnic_device_get_nodnic_data", "failed to read nodnic revision (Status = %d)\n", status);
		return status;
	}
	device->hardware_format = (word >> 16) & 0xff;
	return MLX_SUCCESS;
}

} // namespace

int nodnic_cmd_read(nodnic_device* device, uint32_t address, uint32_t* out) {
	if (!device || !out)
		return MLX_INVALID_PARAMETER;
	return mlx_gateway_read(device->utils, MLX_SPACE_NODNIC, address, out);
}

int nodnic_cmd_write(nodnic_device* device, uint32_t address, uint32_t value) {
	if (!device)
		return MLX_INVALID_PARAMETER;
	return mlx_gateway_write(device->utils, MLX_SPACE_NODNIC, address, value);
}

// A failed read ends the wait at once, and a null device is caught by nodnic_cmd_read. Only an
// initializing bit that stays set uses up the tries.
int nodnic_device_wait_ready(nodnic_device* device) {
	for (unsigned int i = 0; i < READY_TRIES; i++) {
		uint32_t word = 0;
		int status = nodnic_cmd_read(device, NODNIC_INITIALIZING, &word);
		if (status)
			return status;
		if (!(word & INITIALIZING_BIT))
			return MLX_SUCCESS;
		mlx_delay_ms(READY_DELAY_MS);
	}
	return MLX_FAILED;
}

int disable_nodnic_inteface(nodnic_device* device) {
	int status = nodnic_cmd_write(device, NODNIC_CMDQ_PHY_ADDR, NIC_INTERFACE_DISABLE);
	if (status) {
		NODNIC_PRINT("disable_nodnic_inteface", "failed to write cmdq_phy_addr + nic_interface (Status = %d)\n",
			status);
		return status;
	}
	if ((status = nodnic_device_wait_ready(device))) {
		NODNIC_PRINT("disable_nodnic_inteface", "failed to initialize device (Status = %d)\n", status);
		return status;
	}
	return MLX_SUCCESS;
}

int nodnic_device_init(nodnic_device* device) {
	if (!device)
		return MLX_INVALID_PARAMETER;
	int status = nodnic_device_start_nodnic(device);
	if (status) {
		NODNIC_PRINT("nodnic_device_init", "nodnic_device_start_nodnic failed (Status = %d)\n", status);
		return status;
	}
	if ((status = nodnic_device_get_nodnic_data(device))) {
		// The mode was already switched on, so it is switched off again before the failure is
		// returned; the first status is the one reported.
		disable_nodnic_inteface(device);
		NODNIC_PRINT("nodnic_device_init", "nodnic_device_get_nodnic_data failed (Status = %d)\n", status);
		return status;
	}
	return MLX_SUCCESS;
}

int nodnic_device_get_cap(nodnic_device* device) {
	if (!device)
		return MLX_INVALID_PARAMETER;
	// The text serves the failure message; the offset counts from the start of the NODNIC area.
	struct step {
		uint32_t offset;
		const char* word;
	};
	static constexpr step steps[] = {
		{ 0x00, "first dword" },
		{ 0x04, "second dword" },
		{ 0x08, "third dword" },
		{ 0x10, "guid_h" },
		{ 0x14, "guid_l" },
		{ 0x1c, "support_rx_pi_dma" },
		{ 0x20, "log_uar_page_size" },
	};
	uint32_t words[7] = {};
	// Each word is decoded as soon as it is read, so a failure part way leaves the earlier fields
	// filled in. The offsets are not contiguous, which is why they come from the table and not
	// from the index.
	for (size_t i = 0; i < 7; i++) {
		int status = nodnic_cmd_read(device, device->nodnic_offset + steps[i].offset, &words[i]);
		if (status) {
			NODNIC_PRINT("nodnic_device_get_cap", "failed to read nodnic %s (Status = %d)\n", steps[i].word,
				status);
			return status;
		}
		switch (i) {
		case 0:
			// A first word of 0x4301 gives promiscuous support, an event queue log size of 3 and
			// two ports, since bit 0 holds the port count less one.
			device->promisc_supported = (words[0] >> 14) & 1;
			device->log_eq_size = (words[0] >> 8) & 0x7;
			device->num_ports = static_cast<uint8_t>(1 + (words[0] & 1));
			break;
		case 1:
			device->log_max_ring_size = (words[1] >> 24) & 0x3f;
			break;
		case 2:
			device->lkey = words[2];
			break;
		case 4:
			// The upper half was read one step earlier and falls to the default case; the
			// identifier is put together once both halves are present.
			device->device_guid = static_cast<uint64_t>(words[3]) << 32 | words[4];
			break;
		case 5:
			device->support_rx_pi_dma = (words[5] >> 31) & 1;
			device->uar_tx_doorbell = (words[5] >> 29) & 1;
			device->uar_cq_arm = (words[5] >> 27) & 1;
			break;
		case 6:
			device->log_uar_page_size = static_cast<uint8_t>(words[6]);
			break;
		default:
			break;
		}
	}
	return MLX_SUCCESS;
}

// Goes through the gateway, so it has to run before mlx_utils_free.
int nodnic_device_teardown(nodnic_device* device) {
	int status = disable_nodnic_inteface(device);
	if (status)
		NODNIC_PRINT("nodnic_device_teardown", "failed to disable nodnic interface (Status = %d)\n", status);
	return status;
}

int nodnic_device_clear_int(nodnic_device* device) { return nodnic_cmd_write(device, NODNIC_CLEAR_INT, 1); }

} // namespace nimb
