/*
 * A bus-master network card with windowed registers: offsets below 0x0e mean different things
 * depending on the window last selected, while the command and list registers above are reached
 * from any window. Writes to 0x0e go to command, which switches the transmitter and receiver and
 * sets stalls. Frames leave through download, which follows the list at down_list as soon as
 * nothing holds it back; receive fills the descriptor at up_list and finishes it through
 * write_back. Both directions report progress in int_status and by moving their list pointer.
 */
#include "el90x_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// Bounds one pass over the transmit list, so a list that loops cannot hang a test.
constexpr unsigned int CHAIN_MAX = 64;

uint64_t read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<el90x_model*>(context)->port_read(static_cast<uint32_t>(offset), width);
}

void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<el90x_model*>(context)->port_write(static_cast<uint32_t>(offset), width, value);
}

} // namespace

el90x_model::el90x_model(uint16_t id) : device_id(id) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 10, 0), 0x10b7, id, 0x020000, 0);
	port_handler = { read_cb, write_cb, this };
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 0x80);
	nimb::host_io_map_ports(IO_BASE, 0x80, &port_handler);
	// Address words are stored high byte first, starting at word 10: bytes 0x12, 0x34 become
	// 0x1234.
	for (unsigned int i = 0; i < 3; i++)
		eeprom[10 + i] = static_cast<uint16_t>(mac[2 * i] << 8 | mac[2 * i + 1]);
}

el90x_model::~el90x_model() { nimb::host_io_unmap(&port_handler); }

bool el90x_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool el90x_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void el90x_model::command(uint16_t word) {
	if (recording)
		commands.push_back(word);
	// The upper five bits are the command, the lower eleven its argument: 0x0802 is command 1 with
	// argument 2, which selects window 2.
	unsigned int cmd = word >> 11, arg = word & 0x7ff;
	switch (cmd) {
	case 0:
		resets++;
		// The next status read shows the busy bit once; with reset_sticks it never clears, and the
		// lists, enables and stalls survive.
		reset_busy = 1;
		window = 0;
		if (!reset_sticks) {
			tx_on = rx_on = false;
			tx_stalled = rx_stalled = false;
			down_list = up_list = 0;
			int_status = 0;
		}
		break;
	case 1:
		window = arg & 7;
		break;
	case 2:
		coax_starts++;
		break;
	case 4:
		rx_on = true;
		break;
	case 6:
		if (arg == 0)
			rx_stalled = true;
		else if (arg == 1)
			rx_stalled = false;
		else if (arg == 2)
			tx_stalled = true;
		else if (arg == 3)
			tx_stalled = false;
		// Lifting the transmit stall must pick up a list that was left waiting; after the other
		// arguments this does only what the current state allows.
		download();
		break;
	case 9:
		tx_on = true;
		// The list address may have been written before the transmitter was enabled, so it is
		// looked at again here.
		download();
		break;
	case 13:
		// Bits set in the argument are acknowledged: 0x6c04 clears both 0x0400 and 0x0004.
		int_status = static_cast<uint16_t>(int_status & ~arg);
		break;
	case 14:
		int_mask = static_cast<uint16_t>(arg);
		break;
	case 16:
		filter = static_cast<uint16_t>(arg);
		break;
	default:
		break;
	}
}

uint64_t el90x_model::port_read(uint32_t offset, unsigned int width) {
	if (offset == 0x0e) {
		uint16_t v = int_status;
		if (reset_busy) {
			v |= 0x1000;
			if (!reset_sticks)
				reset_busy--;
		}
		return v;
	}
	if (offset == 0x24)
		return down_list;
	if (offset == 0x38)
		return up_list;
	if (offset < 0x0e) {
		switch (window) {
		case 0:
			if (offset == 0x0a) {
				// Busy for one read after each EEPROM command, so a driver has to poll before it
				// takes the data.
				if (eeprom_busy) {
					eeprom_busy--;
					return 0x8000;
				}
				return 0;
			}
			if (offset == 0x0c)
				return eeprom_data;
			return 0;
		case 2: {
			uint64_t v = 0;
			// The lowest offset lands in the lowest byte, and bytes past the end of the array read
			// as zero.
			for (unsigned int i = 0; i < width && offset + i < sizeof(w2); i++)
				v |= uint64_t{w2[offset + i]} << (8 * i);
			return v;
		}
		case 3:
			if (offset == 0x00)
				return w3_config;
			if (offset == 0x04)
				return w3_mac_control;
			if (offset == 0x08)
				return w3_media;
			return 0;
		default:
			return 0;
		}
	}
	return 0;
}

void el90x_model::port_write(uint32_t offset, unsigned int width, uint64_t value) {
	if (offset == 0x0e) {
		command(static_cast<uint16_t>(value));
		return;
	}
	if (offset == 0x24) {
		down_list = static_cast<uint32_t>(value);
		download();
		return;
	}
	if (offset == 0x38) {
		// Nothing runs yet; the list waits for the next receive.
		up_list = static_cast<uint32_t>(value);
		return;
	}
	if (offset == 0x2f) {
		tx_free_thresh = static_cast<uint8_t>(value);
		return;
	}
	if (offset >= 0x0e)
		return;
	switch (window) {
	case 0:
		if (offset == 0x0a) {
			auto v = static_cast<uint16_t>(value);
			eeprom_commands.push_back(v);
			unsigned int base = device_id == 0x6055 ? 0x230 : 0x80;
			// The word number is the command minus a base that depends on the device: 0x8a, or
			// 0x23a on device 0x6055, reads word 10. Commands outside the 64 words give 0xffff.
			eeprom_data = v >= base && v - base < 64 ? eeprom[v - base] : 0xffff;
			eeprom_busy = 1;
		}
		break;
	case 2:
		for (unsigned int i = 0; i < width && offset + i < sizeof(w2); i++)
			w2[offset + i] = static_cast<uint8_t>(value >> (8 * i));
		break;
	case 3:
		if (offset == 0x00)
			w3_config = static_cast<uint32_t>(value);
		else if (offset == 0x04)
			w3_mac_control = static_cast<uint32_t>(value);
		break;
	default:
		break;
	}
}

void el90x_model::download() {
	for (unsigned int n = 0; n < CHAIN_MAX && tx_on && !tx_stalled && !hold_tx && down_list; n++) {
		uint32_t d[4];
		// On a failed read down_list stays on this descriptor and no cause is raised, so the
		// driver sees the list stuck there.
		if (!dma_read(down_list, d, sizeof(d)))
			return;
		std::vector<uint8_t> frame(d[3] & 0x1fff);
		if (!frame.empty() && !dma_read(d[2], frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		int_status |= 0x0004;
		// The descriptor itself is not written; completion shows in the cause bit and in this
		// pointer, which becomes 0 at the end of the list.
		down_list = d[0];
	}
}

bool el90x_model::receive(const std::vector<uint8_t>& frame) {
	if (!rx_on || rx_stalled || !up_list)
		return false;
	uint32_t d[4];
	// A status that is not zero means the driver has not yet given this descriptor back, so it
	// must not be overwritten.
	if (!dma_read(up_list, d, sizeof(d)) || d[1] != 0)
		return false;
	// Too long for the buffer: the frame is dropped, yet the result is true. The descriptor stays
	// free and no cause is raised.
	if (frame.size() > (d[3] & 0x1fff))
		return true;
	dma_write(d[2], frame.data(), frame.size());
	// The data is in place before the status announces it; 60 bytes give 0x803c.
	write_back(0x8000 | static_cast<uint32_t>(frame.size()));
	return true;
}

// Takes any status, and checks neither the enable nor whether the descriptor is free, so a test
// can also report lengths that no frame had.
void el90x_model::write_back(uint32_t status) {
	uint32_t d[4];
	if (!dma_read(up_list, d, sizeof(d)))
		return;
	dma_write(up_list + 4, &status, 4);
	int_status |= 0x0400;
	up_list = d[0];
}

} // namespace hw_test
