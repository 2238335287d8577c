// The emulator's pseudo adapter (see the header).
#include "drivers/net/pnic/pnic.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace nimb {

// Runs the adapter by synchronous commands: each one writes its input to the ports, starts, and
// reads status and output back before it returns. Sending, receiving and interrupt masking all
// pass through that one routine, so there are no rings and nothing stays in flight between calls.
// A sent frame is therefore completed inside the transmit call, and polling asks for the queue
// length before it fetches a frame. The probe sets the port base before its first command.
FILE_NUMBER(FILENO_pnic);

// The order is fixed: input length, input bytes, command, then status, output length and output
// bytes. Without an output_len the caller expects exactly output_max_len bytes, and a different
// count is printed but is no error. The result is the device's status, so callers compare it with
// PNIC_STATUS_OK.
uint16_t pnic_command(pnic* nic, uint16_t command, const void* input, uint16_t input_len, void* output,
	uint16_t output_max_len, uint16_t* output_len) {
	if (input) {
		outw(input_len, static_cast<uint16_t>(nic->ioaddr + PNIC_REG_LEN));
		const auto* in = static_cast<const uint8_t*>(input);
		for (uint16_t i = 0; i < input_len; i++)
			outb(in[i], static_cast<uint16_t>(nic->ioaddr + PNIC_REG_DATA));
	}
	outw(command, static_cast<uint16_t>(nic->ioaddr + PNIC_REG_CMD));
	uint16_t status = inw(static_cast<uint16_t>(nic->ioaddr + PNIC_REG_CMD));
	uint16_t length = inw(static_cast<uint16_t>(nic->ioaddr + PNIC_REG_LEN));
	if (!output_len && length != output_max_len)
		printf("pnic_command %#hx: wrong data length returned (expected %d, got %d)\n", command,
			static_cast<int>(output_max_len), static_cast<int>(length));
	if (output) {
		if (length > output_max_len) {
			printf("pnic_command %#hx: output buffer too small (have %d, need %d)\n", command,
				static_cast<int>(output_max_len), static_cast<int>(length));
			// Cuts the copy to the caller's buffer, and *output_len then reports the shortened
			// length.
			length = output_max_len;
		}
		auto* out = static_cast<uint8_t*>(output);
		for (uint16_t i = 0; i < length; i++)
			out[i] = inb(static_cast<uint16_t>(nic->ioaddr + PNIC_REG_DATA));
	}
	if (output_len)
		*output_len = length;
	if (status != PNIC_STATUS_OK)
		printf("PNIC command %#hx (len %#hx) failed with status %#hx\n", command, input_len, status);
	return status;
}

namespace {

pnic* priv_of(net_device* netdev) { return static_cast<pnic*>(netdev->priv); }

// Open and close have nothing to do: no memory is shared with the device, and the probe has
// already set the address and the link.
int pnic_open(net_device*) { return 0; }
void pnic_close(net_device*) {}

// Short frames are padded to ETH_ZLEN first. The return value is 0 even for a refused frame,
// because the completion has already handed it back with its error.
int pnic_transmit(net_device* netdev, io_buffer* iobuf) {
	io_buffer_pad(iobuf, ETH_ZLEN);
	uint16_t status = pnic_command(priv_of(netdev), PNIC_CMD_XMIT, iobuf->data,
		static_cast<uint16_t>(io_buffer_length(iobuf)), nullptr, 0, nullptr);
	// A refused frame is reported as such, not as sent.
	net_device_transmit_complete(netdev, iobuf, status == PNIC_STATUS_OK ? 0 : ERR(EIO, 1));
	return 0;
}

// Each turn asks for the length of the next frame, and 0 ends the poll. The buffer is allocated
// before the frame is fetched, so when memory is short the fetch command is not sent.
void pnic_poll(net_device* netdev) {
	pnic* nic = priv_of(netdev);
	for (unsigned int n = 0; n < PNIC_RX_PER_POLL; n++) {
		uint16_t qlen = 0;
		if (pnic_command(nic, PNIC_CMD_RECV_QLEN, nullptr, 0, &qlen, sizeof(qlen), nullptr) != PNIC_STATUS_OK)
			return;
		if (qlen == 0)
			return;
		io_buffer* iobuf = io_buffer_alloc(ETH_FRAME_LEN);
		if (!iobuf) {
			net_device_receive_failed(netdev, nullptr, ERR(ENOMEM));
			return;
		}
		uint16_t length = 0;
		if (pnic_command(nic, PNIC_CMD_RECV, nullptr, 0, iobuf->data, ETH_FRAME_LEN, &length) !=
			PNIC_STATUS_OK) {
			net_device_receive_failed(netdev, iobuf, ERR(EIO, 2));
			return;
		}
		// The length cannot exceed ETH_FRAME_LEN, the room allocated, since pnic_command cuts it
		// to that limit.
		io_buffer_put(iobuf, length);
		net_device_receive(netdev, iobuf);
	}
}

void pnic_irq(net_device* netdev, int enable) {
	uint8_t mask = enable ? 1 : 0;
	(void)pnic_command(priv_of(netdev), PNIC_CMD_MASK_IRQ, &mask, sizeof(mask), nullptr, 0, nullptr);
}

constinit const net_device_operations pnic_operations = {
	pnic_open, pnic_close, pnic_transmit, pnic_poll, pnic_irq,
};

// Dropping the reference comes last, as the device may be gone after it.
void pnic_release(pci_device* pci, net_device* netdev) {
	pci_set_drvdata(pci, nullptr);
	netdev_init(netdev, &null_net_device_operations);
	netdev_put(netdev);
}

} // namespace

int pnic_probe(pci_device* pci) {
	net_device* netdev = ethernet_device_alloc(sizeof(pnic));
	if (!netdev)
		return ERR(ENOMEM);
	netdev_init(netdev, &pnic_operations);
	pci_set_drvdata(pci, netdev);
	netdev->dev = &pci->dev;
	pnic* nic = priv_of(netdev);
	nic->ioaddr = static_cast<uint16_t>(pci->ioaddr);
	pci_enable_device(pci);
	uint8_t version[2] = {};
	uint16_t status = pnic_command(nic, PNIC_CMD_API_VER, nullptr, 0, version, sizeof(version), nullptr);
	if (status != PNIC_STATUS_OK) {
		printf("PNIC failed installation check, code %#hx\n", status);
		pnic_release(pci, netdev);
		return ERR(EIO, 3);
	}
	// The low byte comes first: bytes 0x00, 0x01 give 0x0100, printed as 1.0. A version other than
	// PNIC_API_VERSION brings a warning, and the probe goes on.
	uint16_t api = static_cast<uint16_t>(version[0] | (version[1] << 8));
	if (api != PNIC_API_VERSION) {
		printf("Warning: API version mismatch! (NIC's is %d.%d, ours is %d.%d)\n", api >> 8, api & 0xff,
			PNIC_API_VERSION >> 8, PNIC_API_VERSION & 0xff);
		if (api <= 0x0100)
			printf("** You may need to update your copy of Bochs **\n");
	}
	(void)pnic_command(nic, PNIC_CMD_READ_MAC, nullptr, 0, netdev->hw_addr, ETH_ALEN, nullptr);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		pnic_release(pci, netdev);
		return rc;
	}
	net_device_link_up(netdev);
	return 0;
}

// The reset needs the port base kept in the device's private data, so it must come before
// pnic_release.
void pnic_remove(pci_device* pci) {
	auto* netdev = static_cast<net_device*>(pci_get_drvdata(pci));
	net_device_unregister(netdev);
	(void)pnic_command(priv_of(netdev), PNIC_CMD_RESET, nullptr, 0, nullptr, 0, nullptr);
	pnic_release(pci, netdev);
}

namespace {

constinit const pci_device_id pnic_ids[] = {
	PCI_ROM(0xfefe, 0xefef, "pnic", "Bochs Pseudo NIC Adaptor", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver pnic_driver = {
	pnic_ids, sizeof(pnic_ids) / sizeof(pnic_ids[0]), 0, 0, pnic_probe, pnic_remove,
};

} // namespace nimb
