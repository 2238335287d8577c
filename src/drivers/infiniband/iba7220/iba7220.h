// The QLogic IBA7220 host channel adapter: one InfiniBand port with no
// datagram engine.  Packets are sent by copying a send control word, the
// headers built in software and the payload into a PIO send buffer of the
// register window; they arrive as 96-byte entries of a per-context header
// ring plus, with a payload, a 2048-byte buffer the driver posted.  The
// system's own subnet management agent answers the subnet manager.
//
// The receive side, the EEPROM and its bit-bashed I2C bus, and the link
// state fields are shared with the IBA7322 driver, which follows this one.
#pragma once

#include "drivers/bus/pci.h"
#include "drivers/net/i2c_bit.h"
#include "net/infiniband/infiniband.h"

namespace nimb {

// The SerDes microcontroller program: the adapter maker's, embedded by the
// build when it is given one (see the folder's page); none otherwise.
struct iba7220_firmware {
	const uint8_t* data;
	size_t len;
};
extern constinit iba7220_firmware iba7220_serdes_program;
inline constexpr size_t IBA7220_SERDES_PROGRAM_LEN = 8192;

inline constexpr size_t IBA7220_WINDOW = 4 * 1024 * 1024;
inline constexpr unsigned int IBA7220_CONTEXTS = 5;
inline constexpr unsigned int IBA7220_SEND_BUFFERS = 32;
inline constexpr size_t IBA7220_SEND_BUFFER_SIZE = 4096;
inline constexpr uint8_t IBA7220_GENERATION = 0x80;

// Registers (64-bit).
enum : uint32_t {
	IBA7220_REVISION = 0x000,
	IBA7220_CONTROL = 0x008,
	IBA7220_SERDES_STATUS = 0x070,
	IBA7220_INT_STATUS = 0x088,
	IBA7220_INT_CLEAR = 0x090,
	IBA7220_LINK_STATUS = 0x0c0,
	IBA7220_LINK_CONTROL = 0x0c8,
	IBA7220_EXT_STATUS = 0x0d0,
	IBA7220_EXT_CONTROL = 0x0d8,
	IBA7220_GPIO_OUT = 0x0e0,
	IBA7220_RCV_CONTROL = 0x100,
	IBA7220_RCV_108 = 0x108,
	IBA7220_RCV_HDR_COUNT = 0x118,
	IBA7220_RCV_HDR_SIZE = 0x120,
	IBA7220_PAYLOAD_BASE = 0x138,
	IBA7220_REG_180 = 0x180,
	IBA7220_SEND_CONTROL = 0x1c0,
	IBA7220_SEND_BUFFERS_AT = 0x1c8,
	IBA7220_SEND_AVAIL_ADDR = 0x1e0,
	IBA7220_RCV_HDR_ADDR = 0x270,
	IBA7220_RCV_TAIL_ADDR = 0x300,
	IBA7220_SERDES_ACCESS = 0x3c0,
	IBA7220_SERDES_BUS = 0x3c8,
	IBA7220_REG_3D8 = 0x3d8,
	IBA7220_SERDES_RESET = 0x3e0,
	IBA7220_USER_BASE = 0x200000,
	IBA7220_USER_STRIDE = 0x10000,
	IBA7220_USER_HDR_HEAD = 0x08,
	IBA7220_USER_PAYLOAD_HEAD = 0x18,
};

inline constexpr uint64_t IBA7220_CONTROL_LINK_ENABLE = 1u << 2;
inline constexpr uint64_t IBA7220_INT_LINK_STATE = uint64_t{1} << 48;
inline constexpr uint64_t IBA7220_SERDES_READY = uint64_t{1} << 27;
inline constexpr uint64_t IBA7220_LINK_CONTROL_PROBE = 0x4ff43200503;
inline constexpr uint64_t IBA7220_RCV_CONTROL_PROBE = 0x4800000000;
inline constexpr unsigned int IBA7220_LINK_COMMAND_SHIFT = 19;

// The receive header ring: 8 entries of 96 bytes.
inline constexpr size_t IBA7220_HDR_ENTRY = 96;
inline constexpr unsigned int IBA7220_HDR_ENTRIES = 8;
inline constexpr size_t IBA7220_HDR_RING = IBA7220_HDR_ENTRY * IBA7220_HDR_ENTRIES;
// Bytes 88 to 95 of an entry.
inline constexpr size_t IBA7220_HDR_FLAGS = 88;
inline constexpr size_t IBA7220_PAYLOAD_BUFFER = 2048;

// The receive state of one context.
struct iba7220_recv_state {
	uint8_t* ring;
	// Where the adapter writes the ring's tail, in 32-bit words.
	volatile uint64_t tail;
	uint32_t consumer;	// bytes
	uint32_t payload_offset, payload_count, payload_producer, payload_consumer;
};

// The bit-bashed I2C bus of the GPIO pins and the EEPROM on it.
struct iba7220_i2c {
	i2c_bitbash_master bus;
	volatile uint8_t* regs;
	uint32_t input_reg, enable_reg, output_reg;
	i2c_target eeprom;
};

struct iba7220_send_state {
	uint8_t* numbers;
	uint32_t producer, consumer;
};

struct iba7220_device {
	volatile uint8_t* regs;
	uint64_t revision;
	bool context_used[IBA7220_CONTEXTS];
	iba7220_send_state send[IBA7220_CONTEXTS];
	iba7220_recv_state recv[IBA7220_CONTEXTS];
	uint32_t send_offset;
	uint8_t* send_avail;
	uint8_t free_ring[IBA7220_SEND_BUFFERS];
	uint32_t free_producer, free_consumer;
	uint32_t send_slots;
	iba7220_i2c i2c;
};

int iba7220_probe(pci_device* pci);
void iba7220_remove(pci_device* pci);

// ---- shared with the IBA7322

// Sets up the bus and finds the EEPROM (0x51, then 0x50); reads the 8-byte
// GUID at offset 3.  False when neither address answers or the read fails.
bool iba7220_read_guid(iba7220_i2c* i2c, volatile uint8_t* regs, uint32_t input_reg, uint32_t enable_reg,
	uint32_t output_reg, uint8_t* guid);

// Copies the send control word (the packet's length in words and the
// `control` bits), the headers built for the payload and the payload,
// padded to whole words, into a PIO send buffer.
void iba7220_pio_write(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf,
	volatile uint8_t* buffer, uint64_t control);

// Whether the send-available block shows buffer `number` done with the use
// of this generation (0 or 1): not busy, with that generation bit.
bool iba7220_send_done(const uint8_t* send_avail, unsigned int number, unsigned int generation);

// Posts a 2048-byte buffer (data on a 2048-byte boundary) to a context's
// payload array; `file` tags the error.
int iba7220_post_payload(volatile uint8_t* regs, iba7220_recv_state* rs, unsigned int context, ib_wqueue* wq,
	io_buffer* iobuf, uint32_t file);

// Handles the header entries the adapter wrote to a context (at most
// `limit`), delivering to `qp` or, on the queue pair numbered 0, to the
// queue pair the packet names.  Errors carry `file`.  The number of
// entries handled.
unsigned int iba7220_poll_recv(ib_port* port, ib_qpair* qp, volatile uint8_t* regs, iba7220_recv_state* rs,
	unsigned int context, unsigned int limit, uint32_t file);

// The port's state, width and speed from a link status value; whether the
// link LED and the active LED are lit.
void iba7220_link_fields(ib_port* port, uint64_t status, bool* link_led, bool* active_led);

// Whether queue pairs of this type can work here: only datagrams (the
// headers are built in software; there is no reliable connection, no RDMA
// and no raw Ethernet).
bool iba7220_carries(ib_qp_type type);

// The PortState a PortInfo Set asks for (0: none).
uint8_t iba7220_requested_state(const uint8_t* mad);
// Asks for a PortState (none for 0) through the link command of the link
// control register and waits briefly for the link status to show it.
void iba7220_request_state(volatile uint8_t* regs, uint32_t control, uint32_t status, uint8_t state);

} // namespace nimb
