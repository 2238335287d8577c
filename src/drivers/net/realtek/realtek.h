// Realtek RTL8129/RTL8139 and RTL8169/8168/8136 adapters: one driver for
// three generations, told apart at probe by how the chip answers two
// register writes.  The plain RTL8139 receives into one ring buffer and
// sends from four fixed slots; the RTL8139 with descriptor rings and the
// RTL8169 family use two rings of four descriptors.  On both RTL8139
// variants a three-wire EEPROM gives the MAC address and keeps settings.
#pragma once

#include "core/dma.h"
#include "core/nvo.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"

namespace nimb {

struct io_buffer;
struct pci_device;

// Registers, as offsets in the 256-byte window.
enum : uint32_t {
	RTL_IDR0 = 0x00,
	RTL_MAR0 = 0x08,
	RTL_MAR4 = 0x0c,
	RTL_TSD0 = 0x10,
	RTL_TSAD0 = 0x20,
	RTL_TNPDS = 0x20,
	RTL_RBSTART = 0x30,
	RTL_CR = 0x37,
	RTL_CAPR = 0x38,
	RTL_IMR = 0x3c,
	RTL_ISR = 0x3e,
	RTL_TCR = 0x40,
	RTL_RCR = 0x44,
	RTL_9346CR = 0x50,
	RTL_CONFIG1 = 0x52,
	RTL_MSR = 0x58,
	RTL_PHYAR = 0x60,
	RTL_PHYSTATUS = 0x6c,
	RTL_TPPOLL_8139 = 0xd9,
	RTL_RMS = 0xda,
	RTL_CPCR = 0xe0,
	RTL_RDSAR = 0xe4,
	RTL_TPPOLL_8169 = 0x38,
};

enum : uint8_t {
	RTL_CR_RST = 0x10,
	RTL_CR_RE = 0x08,
	RTL_CR_TE = 0x04,
	RTL_CR_BUFE = 0x01,
};

enum : uint16_t {
	RTL_IRQ_ROK = 0x01,
	RTL_IRQ_RER = 0x02,
	RTL_IRQ_TOK = 0x04,
	RTL_IRQ_TER = 0x08,
	RTL_IRQ_LINK = 0x20,
};

// Descriptor flags.
enum : uint16_t {
	RTL_DESC_OWN = 0x8000,
	RTL_DESC_EOR = 0x4000,
	RTL_DESC_FS = 0x2000,
	RTL_DESC_LS = 0x1000,
	RTL_DESC_RES = 0x0020,
	RTL_DESC_SIZE_MASK = 0x3fff,
};

inline constexpr unsigned int RTL_NUM_TX_DESC = 4;
inline constexpr unsigned int RTL_NUM_RX_DESC = 64;
inline constexpr size_t RTL_RX_MAX_LEN = 1526;
// The legacy ring and the padding the chip writes a wrapping frame into.
inline constexpr size_t RTL_RXBUF_LEN = 8192;
inline constexpr size_t RTL_RXBUF_PAD = 2038;
// Frames taken from the legacy ring in one poll: more than it can hold.
inline constexpr unsigned int RTL_LEGACY_RX_PER_POLL = 192;
inline constexpr uint16_t RTL_EEPROM_SIGNATURE = 0x8129;
inline constexpr unsigned int RTL_EEPROM_MAC = 0x07;
inline constexpr unsigned int RTL_EEPROM_NVO = 0x20;
inline constexpr size_t RTL_EEPROM_NVO_LEN = 64;

struct realtek_descriptor {
	uint16_t length;
	uint16_t flags;
	uint32_t reserved;
	uint64_t address;
};
static_assert(sizeof(realtek_descriptor) == 16);

struct realtek_ring {
	realtek_descriptor* desc;
	dma_mapping map;
	uint32_t prod;
	uint32_t cons;
	uint32_t reg;
	uint32_t len;
};

struct realtek_private {
	volatile uint8_t* regs;
	dma_device* dma;
	spi_bitbash_master spibit;
	spi_eeprom eeprom;
	nvo_block nvo;
	mdio_interface mdio;
	mii_phy mii;
	uint32_t legacy;
	uint32_t phy_regs;
	uint32_t tppoll;
	realtek_ring tx;
	realtek_ring rx;
	io_buffer* rx_iobuf[RTL_NUM_RX_DESC];
	uint8_t* rx_buffer;
	dma_mapping rx_map;
	uint32_t rx_offset;
	// Whether the NVO block was set up over the EEPROM.
	bool have_nvo;
	// Received lengths outside what a frame or the buffer can be.
	uint32_t rx_bad_length;
};

int realtek_probe(pci_device* pci);
void realtek_remove(pci_device* pci);

} // namespace nimb
