// Prism2 (HFA384x) 802.11b adapters driven through the legacy adapter
// wrapper as Ethernet devices.  The card's firmware does the 802.11 work;
// the driver configures it with commands and configuration records, lets
// it join any open access point and moves frames through the card's buffer
// memory by the buffer access path.  Two builds share every routine here
// and differ in how the registers are reached and in their probe: the PCI
// build (memory window, register r at 2 x r) and the PLX9052 build
// (PCMCIA card behind the bridge, register r at I/O base + r).
#pragma once

#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

// Registers (HFA384x numbering).
enum : uint16_t {
	HFA384X_CMD = 0x00,
	HFA384X_PARAM0 = 0x02,
	HFA384X_PARAM1 = 0x04,
	HFA384X_PARAM2 = 0x06,
	HFA384X_STATUS = 0x08,
	HFA384X_RESP0 = 0x0a,
	HFA384X_RESP1 = 0x0c,
	HFA384X_RESP2 = 0x0e,
	HFA384X_INFO_FID = 0x10,
	HFA384X_SELECT0 = 0x18,
	HFA384X_OFFSET0 = 0x1c,
	HFA384X_RX_FID = 0x20,
	HFA384X_ALLOC_FID = 0x22,
	HFA384X_TX_COMPL_FID = 0x24,
	HFA384X_EV_STAT = 0x30,
	HFA384X_INT_EN = 0x32,
	HFA384X_EV_ACK = 0x34,
	HFA384X_DATA0 = 0x36,
};

enum : uint16_t {
	HFA384X_CMD_BUSY = 0x8000,
	HFA384X_OFFSET_BUSY = 0x8000,
	HFA384X_OFFSET_ERR = 0x4000,
	HFA384X_EV_RX = 0x01,
	HFA384X_EV_TX = 0x02,
	HFA384X_EV_TXEXC = 0x04,
	HFA384X_EV_ALLOC = 0x08,
	HFA384X_EV_CMD = 0x10,
	HFA384X_EV_INFO = 0x80,
	HFA384X_CMDCODE_INIT = 0x0000,
	HFA384X_CMDCODE_ENABLE = 0x0001,
	HFA384X_CMDCODE_ALLOC = 0x000a,
	HFA384X_CMDCODE_TX = 0x000b,
	HFA384X_CMDCODE_ACCESS_READ = 0x0021,
	HFA384X_CMDCODE_ACCESS_WRITE = 0x0121,
	HFA384X_RID_PORT_TYPE = 0xfc00,
	HFA384X_RID_OWN_MAC = 0xfc01,
	HFA384X_RID_DESIRED_SSID = 0xfc02,
	HFA384X_RID_MAX_DATA_LEN = 0xfc07,
	HFA384X_RID_AUTH_TYPE = 0xfc2a,
	HFA384X_RID_TX_RATE = 0xfc84,
	HFA384X_RID_CURRENT_BSSID = 0xfd42,
	HFA384X_INFO_LINK_STATUS = 0xf200,
	HFA384X_LINK_CONNECTED = 1,
	// Frame buffers: the descriptor, then the body.
	HFA384X_DESC_LEN = 60,
	HFA384X_DESC_STATUS = 0x00,
	HFA384X_DESC_TX_CONTROL = 0x0c,
	HFA384X_DESC_FRAME_CONTROL = 0x0e,
	HFA384X_DESC_ADDR1 = 0x12,
	HFA384X_DESC_ADDR2 = 0x18,
	HFA384X_DESC_ADDR3 = 0x1e,
	HFA384X_DESC_DATA_LEN = 0x2c,
	HFA384X_TX_BUFFER_SIZE = 0x93e,
	// The buffer access path reaches no further into a buffer.
	HFA384X_BAP_OFFSET_MAX = 0x1000,
};

// 802.11 frame control bits of a data frame.
enum : uint16_t {
	PRISM2_FC_DATA_TO_DS = 0x0108,
	PRISM2_FC_TO_DS = 0x0100,
	PRISM2_FC_FROM_DS = 0x0200,
};

// The body of every data frame is an RFC 1042 header (LLC/SNAP with
// organisation code 0) and the payload.
inline constexpr size_t PRISM2_SNAP_LEN = 8;
// The longest body the receive path takes: its Ethernet frame fills the
// wrapper's buffer.
inline constexpr uint32_t PRISM2_RX_BODY_MAX = LEGACY_PACKET_MAX - 14 + PRISM2_SNAP_LEN;
// How far the PLX build walks the card information structure, and the
// attribute memory it maps (the configuration option register inside).
inline constexpr uint32_t PRISM2_ATTR_WINDOW = 0x1000;
inline constexpr uint32_t PRISM2_COR = 0x3e0;
inline constexpr uint8_t PRISM2_COR_VALUE = 0x41;

struct prism2_hw {
	// PCI build: the mapped window; PLX build: the I/O base.
	volatile uint8_t* membase;
	uint16_t iobase;
	uint16_t last_cmd;
	uint16_t status, resp0, resp1, resp2;
	uint8_t bssid[6];
	// Frames the receive path refused (length beyond its buffer, or a body
	// that is no RFC 1042 frame).
	uint32_t rx_dropped;
};

uint16_t prism2_read(prism2_hw* hw, uint16_t reg);
void prism2_write(prism2_hw* hw, uint16_t reg, uint16_t value);

int hfa384x_cmd(prism2_hw* hw, uint16_t cmd, uint16_t param0);
uint16_t prism2_wait_event(prism2_hw* hw, uint16_t mask, uint16_t extra_ack, unsigned int wait_us,
	unsigned int tries, const char* what);
int prism2_bap_prepare(prism2_hw* hw, uint16_t id, uint16_t offset);
int copy_from_bap(prism2_hw* hw, uint16_t id, uint16_t offset, void* buffer, int length);
int copy_to_bap(prism2_hw* hw, uint16_t id, uint16_t offset, const void* buffer, int length);
int prism2_rid_read(prism2_hw* hw, uint16_t rid, uint8_t* buffer);
int prism2_rid_write(prism2_hw* hw, uint16_t rid, const void* data, int length);

// Common bring-up: 1 joined and ready, 0 not.  Sets nic->ops to `ops` and
// nic->driver_priv to hw.
int prism2_init(legacy_nic* nic, prism2_hw* hw, const legacy_nic_operations* ops);
int prism2_poll(legacy_nic* nic, int retrieve);
void prism2_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void prism2_irq(legacy_nic* nic, legacy_irq_action action);
void prism2_disable(legacy_nic* nic, void* hwdev);

// The PLX build's walk of the card information structure (`window` bytes
// of attribute memory): 1 when a version tuple was found (and printed).
int prism2_cis_walk(const volatile uint8_t* attr, uint32_t window);

// Each build's static state (for tests and diagnostics).
extern prism2_hw prism2_pci_hw;
extern prism2_hw prism2_plx_hw;
// Both builds' bus glue keeps the network device in the PCI function.
void prism2_set_drvdata(void* hwdev, void* netdev);
void* prism2_get_drvdata(void* hwdev);

// The legacy probes (1 found and ready, 0 not) and each build's bus glue.
int prism2_pci_probe(legacy_nic* nic, void* hwdev);
int prism2_plx_probe(legacy_nic* nic, void* hwdev);
int prism2_pci_attach(pci_device* pci);
void prism2_pci_remove(pci_device* pci);
int prism2_plx_attach(pci_device* pci);
void prism2_plx_remove(pci_device* pci);

} // namespace nimb
