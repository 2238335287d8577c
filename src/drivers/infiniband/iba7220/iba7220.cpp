// The IBA7220 driver (see the header).  The adapter is given host
// addresses of heap blocks and buffers directly.  Everything the adapter
// writes back (the header ring's tail, an entry's header offset and payload
// buffer index, the send-available bits) is checked before it is used.
#include "drivers/infiniband/iba7220/iba7220.h"

#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci_io.h"
#include "net/infiniband/ib_headers.h"
#include "net/infiniband/ib_mad.h"

namespace nimb {

// Drives the adapter through its mapped registers: received headers and send-available bits arrive
// in host memory, while packets to send are copied into buffers on the adapter. Probing reads the
// GUID over I2C, sets up the shared rings and loads the SerDes program, after which the port is
// registered. Each queue pair owns one receive context, chosen at creation and recovered from its
// number, plus a share of the send buffer pool. Polling a completion queue walks its work queues,
// reclaiming finished sends and matching header entries to posted payload buffers. The functions
// outside the unnamed namespace take registers and state as arguments where needed, so that
// another driver can share them.
FILE_NUMBER(FILENO_iba7220);

namespace {

// Poll counts, not times. The SerDes and link loops wait 1 microsecond a turn, about 500 and 20 in
// all; the ready loop waits 1 millisecond, so up to about a second.
constexpr unsigned int SERDES_POLLS = 500;
constexpr unsigned int READY_POLLS = 1000;
constexpr unsigned int LINK_POLLS = 20;
constexpr size_t SEND_AVAIL_LEN = 40;
constexpr size_t MICROCODE_BLOCK = 64;

uint64_t host_address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

iba7220_device* dev_of(ib_port* port) { return static_cast<iba7220_device*>(port->driver_priv); }

uint64_t rd(iba7220_device* d, uint32_t offset) { return readq(d->regs + offset); }
void wr(iba7220_device* d, uint32_t offset, uint64_t value) { writeq(value, d->regs + offset); }
// Each context has its own block of user registers, IBA7220_USER_STRIDE apart; context 2 starts
// two strides above the base.
uint32_t user_reg(unsigned int context, uint32_t offset) {
	return IBA7220_USER_BASE + IBA7220_USER_STRIDE * context + offset;
}

// The context a queue pair's number stands for.
unsigned int context_of(const ib_qpair* qp) { return static_cast<unsigned int>(qp->qpn / 2); }

// ---- SerDes bus

int serdes_wait(iba7220_device* d, uint64_t* value) {
	// Bit 30 reports a failed transaction and is tested first, so a failure wins over the ready
	// bit 31. The whole register is returned because a read's data sits in its low byte.
	for (unsigned int i = 0; i < SERDES_POLLS; i++) {
		uint64_t v = rd(d, IBA7220_SERDES_BUS);
		if (v & (uint64_t{1} << 30))
			return ERR(EIO, 1);
		if (v & (uint64_t{1} << 31)) {
			*value = v;
			return 0;
		}
		timer_delay_us(1);
	}
	return ERR(ETIMEDOUT, 1);
}

// Asks for the bus and waits until it is granted. Callers release it even after a timeout, since
// the request itself stays set.
int serdes_request(iba7220_device* d) {
	wr(d, IBA7220_SERDES_ACCESS, 1);
	for (unsigned int i = 0; i < SERDES_POLLS; i++) {
		if (rd(d, IBA7220_SERDES_ACCESS) & (1u << 8))
			return 0;
		timer_delay_us(1);
	}
	return ERR(ETIMEDOUT, 2);
}

void serdes_release(iba7220_device* d) { wr(d, IBA7220_SERDES_ACCESS, 0); }

// One transaction on the bus; a read returns its byte in *data.
int serdes_transact(iba7220_device* d, uint32_t address, bool read, uint8_t* data) {
	uint64_t v;
	// The bus must be idle before a new command is written; the second wait below tells how that
	// command ended.
	int rc = serdes_wait(d, &v);
	if (rc != 0)
		return rc;
	// Data goes in bits 0 to 7, the low address half in 8 to 23, the read flag in 24 and the upper
	// address from 25. Writing 0x12 to 0x20860 gives 0x4086012.
	uint64_t word = (read ? 0 : *data) | uint64_t{ address & 0xffff } << 8 | (read ? uint64_t{1} << 24 : 0) |
		uint64_t{ address >> 16 } << 25;
	wr(d, IBA7220_SERDES_BUS, word);
	if ((rc = serdes_wait(d, &v)) != 0)
		return rc;
	if (read)
		*data = static_cast<uint8_t>(v);
	return 0;
}

int serdes_write(iba7220_device* d, uint32_t address, uint8_t value) { return serdes_transact(d, address, false, &value); }

// One register change. The location packs element, channel and register, and the mask names the
// bits to replace. The value must stay inside the mask, as it is not masked when applied.
struct serdes_entry {
	uint16_t location;
	uint8_t value, mask;
};

// Ends with a mask of 0.
constinit const serdes_entry table_a[] = {
	{ 0x01f6, 0xd4, 0xff }, { 0x0bf6, 0x2d, 0xff }, { 0x11f6, 0x03, 0x0f }, { 0x4ff7, 0x10, 0xff },
	{ 0x51f7, 0x30, 0xff }, { 0x1df6, 0x40, 0xff }, { 0x0df7, 0x04, 0xff }, { 0x1ff6, 0x04, 0xff },
	{ 0, 0, 0 },
};
constinit const serdes_entry table_b[] = {
	{ 0x0df7, 0x00, 0xff }, { 0x01f9, 0x3f, 0xff }, { 0x03f9, 0x3b, 0xff }, { 0x13f9, 0x9c, 0xff },
	{ 0x15f9, 0xb4, 0xff }, { 0x0df9, 0x39, 0xff }, { 0x0ff9, 0x33, 0xff }, { 0x4ff7, 0x10, 0xff },
	{ 0x11f7, 0x00, 0xff }, { 0x43f7, 0x00, 0xff }, { 0x13f7, 0x02, 0xff }, { 0x47f7, 0x02, 0xff },
	{ 0x37f7, 0x0c, 0xff }, { 0x39f7, 0x0c, 0xff }, { 0x3df7, 0x10, 0xff }, { 0x3ff7, 0x10, 0xff },
	{ 0x0df6, 0x20, 0xff }, { 0x0df6, 0x00, 0xff }, { 0x2a70, 0x80, 0xff }, { 0, 0, 0 },
};
constinit const serdes_entry table_c[] = { { 0x4ff7, 0x00, 0x38 }, { 0, 0, 0 } };

// Replaces the masked bits of one register within a single hold of the bus. An old byte of 0xa7
// with mask 0x0f and value 0x03 becomes 0xa3.
int serdes_apply_one(iba7220_device* d, uint32_t address, const serdes_entry* e) {
	int rc = serdes_request(d);
	if (rc == 0) {
		uint8_t old = 0;
		// A full mask keeps nothing of the old byte, so the read is skipped.
		if (e->mask != 0xff)
			rc = serdes_transact(d, address, true, &old);
		if (rc == 0)
			rc = serdes_write(d, address, static_cast<uint8_t>((old & ~e->mask) | e->value));
	}
	serdes_release(d);
	return rc;
}

int iba7220_serdes_bus_apply(iba7220_device* d, const serdes_entry* table) {
	for (const serdes_entry* e = table; e->mask; e++) {
		uint32_t element = (e->location >> 9) & 0x3f, channel = (e->location >> 4) & 0x1f, reg = e->location & 0xf;
		// Channel 31 means channels 0 to 3. Location 0x03f5 is element 1, register 5, and writes
		// 0x10205, 0x10215, 0x10225 and 0x10235; location 0x0213 writes just 0x10213.
		uint32_t first = channel == 31 ? 0 : channel, last = channel == 31 ? 3 : channel;
		for (uint32_t c = first; c <= last; c++) {
			int rc = serdes_apply_one(d, element << 9 | c << 4 | reg | 0x10000, e);
			if (rc != 0)
				return rc;
		}
	}
	return 0;
}

// Writes (data) or reads (buffer) `len` bytes of the microcontroller's
// memory from `address`, the bus already requested; releases it.
int iba7220_serdes_microcode(iba7220_device* d, uint32_t address, const uint8_t* data, uint8_t* buffer, size_t len) {
	int rc = 0;
	for (size_t i = 0; i < len && rc == 0; i++) {
		uint32_t at = address + static_cast<uint32_t>(i);
		// The address is loaded at the start and at each 64-byte boundary; in between, bytes go
		// through the one data register without a new address. For 128 bytes from 0 that happens
		// at 0 and 64.
		if (i == 0 || at % MICROCODE_BLOCK == 0) {
			if ((rc = serdes_write(d, 0x20060, data ? 1 : 2)) != 0 ||
			    (rc = serdes_write(d, 0x20660, static_cast<uint8_t>(at >> 8))) != 0 ||
			    (rc = serdes_write(d, 0x20460, static_cast<uint8_t>(at))) != 0)
				break;
		}
		if (data) {
			rc = serdes_write(d, 0x20860, data[i]);
		} else {
			rc = serdes_transact(d, 0x20860, true, &buffer[i]);
		}
		// Ends the access after the last byte of a block, here 63 and 127, before the next block
		// is set up.
		if (rc == 0 && (at + 1) % MICROCODE_BLOCK == 0)
			rc = serdes_write(d, 0x20060, 0);
	}
	serdes_release(d);
	return rc;
}

// Brings up the SerDes: register tables, program load, read-back check, then start. The order
// matters, as the microcontroller is let go only once its memory has been compared.
int serdes_start(ib_port* port, iba7220_device* d) {
	const iba7220_firmware& program = iba7220_serdes_program;
	// The exact length is required, because the check below goes in whole 64-byte blocks.
	if (!program.data || program.len != IBA7220_SERDES_PROGRAM_LEN) {
		printf("%s: SerDes microcontroller program missing: this build carries none, and the link cannot "
		       "train without it\n",
			port->dev ? port->dev->name : "iba7220");
		return ERR(ENOENT, 1);
	}
	int rc = iba7220_serdes_bus_apply(d, table_a);
	if (rc != 0)
		return rc;
	timer_delay_us(415);
	if ((rc = iba7220_serdes_bus_apply(d, table_b)) != 0)
		return rc;
	// iba7220_serdes_microcode expects the bus to be held and releases it itself, so a release is
	// needed here only when the request fails.
	if ((rc = serdes_request(d)) != 0) {
		serdes_release(d);
		return rc;
	}
	if ((rc = iba7220_serdes_microcode(d, 0, program.data, nullptr, program.len)) != 0)
		return rc;
	// Reads the program back block by block. The bus is requested anew each time because each call
	// gives it up.
	for (uint32_t block = 0; block < program.len / MICROCODE_BLOCK; block++) {
		uint8_t back[MICROCODE_BLOCK];
		if ((rc = serdes_request(d)) != 0) {
			serdes_release(d);
			return rc;
		}
		if ((rc = iba7220_serdes_microcode(d, block * MICROCODE_BLOCK, nullptr, back, MICROCODE_BLOCK)) != 0)
			return rc;
		if (memcmp(back, program.data + block * MICROCODE_BLOCK, MICROCODE_BLOCK) != 0)
			return ERR(EIO, 2);
	}
	if ((rc = iba7220_serdes_bus_apply(d, table_c)) != 0)
		return rc;
	wr(d, IBA7220_SERDES_RESET, rd(d, IBA7220_SERDES_RESET) & ~uint64_t{1});
	bool ready = false;
	for (unsigned int i = 0; i < READY_POLLS && !ready; i++) {
		ready = (rd(d, IBA7220_SERDES_STATUS) & IBA7220_SERDES_READY) != 0;
		if (!ready)
			timer_delay_ms(1);
	}
	// Bit 0 is set again whether or not the ready bit appeared, so a timeout also leaves the
	// register as it was found in that bit.
	wr(d, IBA7220_SERDES_RESET, rd(d, IBA7220_SERDES_RESET) | 1);
	if (!ready)
		return ERR(ETIMEDOUT, 3);
	wr(d, IBA7220_REG_3D8, rd(d, IBA7220_REG_3D8) & ~uint64_t{ 0x5 });
	return 0;
}

// ---- I2C on the GPIO pins

iba7220_i2c* i2c_of(bitbash_device* basher) { return container_of(basher, iba7220_i2c, bus.basher); }

// Open drain: the output value stays 0; enabling the output pulls low.
void i2c_write_bit(bitbash_device* basher, unsigned int bit_id, uint32_t value) {
	iba7220_i2c* i2c = i2c_of(basher);
	// Clock is pin 0 and data is pin 1. The output register uses those bits directly, while the
	// enable and input registers hold them 48 bits higher.
	uint64_t pin = uint64_t{1} << (bit_id == I2C_BIT_SCL ? 0 : 1);
	uint64_t out = readq(i2c->regs + i2c->output_reg);
	writeq(out & ~pin, i2c->regs + i2c->output_reg);
	uint64_t enables = readq(i2c->regs + i2c->enable_reg);
	uint64_t enable = pin << 48;
	// A 1 releases the line and lets it float high; a 0 turns on the driver, which pulls it low.
	writeq(value ? enables & ~enable : enables | enable, i2c->regs + i2c->enable_reg);
	mb();
}

int i2c_read_bit(bitbash_device* basher, unsigned int bit_id) {
	iba7220_i2c* i2c = i2c_of(basher);
	uint64_t pin = uint64_t{1} << (bit_id == I2C_BIT_SCL ? 0 : 1);
	return ((readq(i2c->regs + i2c->input_reg) >> 48) & pin) ? 1 : 0;
}

constinit const bitbash_operations i2c_lines = { nullptr, nullptr, i2c_write_bit, i2c_read_bit };

// ---- send

int iba7220_create_cq(ib_port*, ib_cqueue* cq) {
	// There is no adapter object behind a completion queue, so a running number is enough and
	// destroying has nothing to undo.
	static constinit unsigned long next_cqn = 1;
	cq->cqn = next_cqn++;
	return 0;
}

void iba7220_destroy_cq(ib_port*, ib_cqueue*) {}

void release_context(iba7220_device* d, unsigned int c) {
	iba7220_recv_state* rs = &d->recv[c];
	// Switches the context off before its ring is freed, so the adapter is told to stop using that
	// memory first. For context 2 these are bits 2 and 19.
	wr(d, IBA7220_RCV_CONTROL, rd(d, IBA7220_RCV_CONTROL) & ~(uint64_t{1} << c | uint64_t{1} << (17 + c)));
	if (rs->ring)
		heap_free_block(rs->ring, IBA7220_HDR_RING);
	rs->ring = nullptr;
	d->context_used[c] = false;
}

// Takes the lowest free context and gives the queue pair twice its number, which context_of halves
// again. The first queue pair thus gets number 0, a case iba7220_poll_recv treats specially.
int iba7220_create_qp(ib_port* port, ib_qpair* qp) {
	iba7220_device* d = dev_of(port);
	if (!iba7220_carries(qp->type))
		return ERR(ENOTSUP, 1);
	unsigned int c = 0;
	while (c < IBA7220_CONTEXTS && d->context_used[c])
		c++;
	if (c == IBA7220_CONTEXTS)
		return ERR(ENOENT, 2);
	d->context_used[c] = true;
	qp->qpn = 2 * c;
	iba7220_recv_state* rs = &d->recv[c];
	rs->ring = static_cast<uint8_t*>(heap_alloc_block(IBA7220_HDR_RING, 64, 0));
	if (!rs->ring) {
		d->context_used[c] = false;
		return ERR(ENOMEM, 2);
	}
	memset(rs->ring, 0, IBA7220_HDR_RING);
	// The adapter writes its tail straight into this field, so it must match the consumer position
	// before the context is enabled.
	rs->tail = 0;
	rs->consumer = 0;
	rs->payload_producer = rs->payload_consumer = 0;
	wr(d, IBA7220_RCV_HDR_ADDR + 8 * c, host_address(rs->ring));
	wr(d, IBA7220_RCV_TAIL_ADDR + 8 * c, host_address(const_cast<uint64_t*>(&rs->tail)));
	wr(d, user_reg(c, IBA7220_USER_HDR_HEAD), uint64_t{1} << 32);
	// The head register holds the payload producer plus one, as in iba7220_post_payload; with the
	// producer at 0 that is 1.
	wr(d, user_reg(c, IBA7220_USER_PAYLOAD_HEAD), 1);
	// Enabled only after the ring, tail and head registers are set, since the adapter may write
	// from then on.
	wr(d, IBA7220_RCV_CONTROL, rd(d, IBA7220_RCV_CONTROL) | uint64_t{1} << c | uint64_t{1} << (17 + c));
	uint32_t slots = qp->send.num_wqes;
	// Send buffers are one pool for all queue pairs. Keeping the sum of their slots within the
	// pool means a post within the queue's size finds a free buffer.
	if (d->send_slots + slots > IBA7220_SEND_BUFFERS) {
		release_context(d, c);
		return ERR(ENOBUFS, 1);
	}
	iba7220_send_state* ss = &d->send[c];
	// One byte per send slot remembers which buffer it uses. At least one byte is allocated, so a
	// queue without slots is not mistaken for lack of memory.
	ss->numbers = static_cast<uint8_t*>(malloc_zeroed(slots ? slots : 1));
	if (!ss->numbers) {
		release_context(d, c);
		return ERR(ENOBUFS, 2);
	}
	ss->producer = ss->consumer = 0;
	d->send_slots += slots;
	return 0;
}

int iba7220_modify_qp(ib_port*, ib_qpair*) { return 0; }

void iba7220_destroy_qp(ib_port* port, ib_qpair* qp) {
	iba7220_device* d = dev_of(port);
	unsigned int c = context_of(qp);
	free(d->send[c].numbers);
	d->send[c].numbers = nullptr;
	d->send_slots -= qp->send.num_wqes;
	release_context(d, c);
}

// Copies the whole packet into a free adapter buffer. The length is checked before anything is
// taken from the ring, so a refused packet changes no state.
int iba7220_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	iba7220_device* d = dev_of(port);
	iba7220_send_state* ss = &d->send[context_of(qp)];
	size_t len = io_buffer_length(iobuf);
	if (len > IB_MAX_PAYLOAD)
		return ERR(EINVAL, 3);
	// Flips the generation bit at each use, so a stale available bit from the previous use is not
	// read as completion of this one. Buffer 5 starts as 0x05, is used as 0x85, goes back as 0x85
	// and is next used as 0x05.
	uint8_t number = static_cast<uint8_t>(d->free_ring[d->free_consumer % IBA7220_SEND_BUFFERS] ^ IBA7220_GENERATION);
	d->free_consumer++;
	uint32_t slot = ss->producer;
	ss->numbers[slot] = number;
	qp->send.iobufs[slot] = iobuf;
	volatile uint8_t* buffer =
		d->regs + d->send_offset + IBA7220_SEND_BUFFER_SIZE * (number & ~IBA7220_GENERATION);
	iba7220_pio_write(port, qp, dest, iobuf, buffer, uint64_t{1} << 63);
	ss->producer = (ss->producer + 1) % qp->send.num_wqes;
	return 0;
}

int iba7220_post_recv(ib_port* port, ib_qpair* qp, io_buffer* iobuf) {
	iba7220_device* d = dev_of(port);
	unsigned int c = context_of(qp);
	return iba7220_post_payload(d->regs, &d->recv[c], c, &qp->recv, iobuf, nimb_file_number);
}

// Reclaims sends in the order they were posted and stops at the first unfinished one, even if
// later ones are done.
void complete_sends(ib_port* port, iba7220_device* d, ib_qpair* qp) {
	iba7220_send_state* ss = &d->send[context_of(qp)];
	ib_wqueue* wq = &qp->send;
	while (wq->fill) {
		uint8_t number = ss->numbers[ss->consumer];
		if (!iba7220_send_done(d->send_avail, number & ~IBA7220_GENERATION, number >> 7))
			return;
		io_buffer* iobuf = wq->iobufs[ss->consumer];
		wq->iobufs[ss->consumer] = nullptr;
		// The number goes back with its current generation, ready to be flipped next time. Doing
		// this before the callback lets a send posted from there find the buffer free.
		d->free_ring[d->free_producer % IBA7220_SEND_BUFFERS] = number;
		d->free_producer++;
		ss->consumer = (ss->consumer + 1) % wq->num_wqes;
		// The core's completion call lowers fill itself; for a slot without a buffer it is done
		// here, or the loop would not end.
		if (iobuf)
			ib_qp_send_done(port, qp, iobuf, 0);
		else
			wq->fill--;
	}
}

void iba7220_poll_cq(ib_port* port, ib_cqueue* cq) {
	iba7220_device* d = dev_of(port);
	// The safe form allows a work queue to leave the list while its completions are being handled.
	list_for_each_entry_safe(wq, tmp, &cq->work_queues, ib_wqueue, list) {
		ib_qpair* qp = wq->qp;
		if (wq->is_send) {
			complete_sends(port, d, qp);
		} else {
			unsigned int c = context_of(qp);
			// The limit bounds one poll to a single turn of the header ring, even if packets keep
			// arriving.
			iba7220_poll_recv(port, qp, d->regs, &d->recv[c], c, IBA7220_HDR_ENTRIES, nimb_file_number);
		}
	}
}

// ---- link

void link_state(ib_port* port) {
	iba7220_device* d = dev_of(port);
	bool link, active;
	iba7220_link_fields(port, rd(d, IBA7220_LINK_STATUS), &link, &active);
	// Only the two light bits are replaced: bit 3 for a physical link, bit 2 for an active port.
	uint64_t ext = rd(d, IBA7220_EXT_CONTROL) & ~uint64_t{ 0xc };
	wr(d, IBA7220_EXT_CONTROL, ext | (link ? 8 : 0) | (active ? 4 : 0));
	ib_port_link_changed(port);
}

void iba7220_poll_eq(ib_port* port) {
	iba7220_device* d = dev_of(port);
	if (!(rd(d, IBA7220_INT_STATUS) & IBA7220_INT_LINK_STATE))
		return;
	link_state(port);
	wr(d, IBA7220_INT_CLEAR, IBA7220_INT_LINK_STATE);
}

// Only enables the link; rings and SerDes were set up at probe. Later state changes come in
// through iba7220_poll_eq.
int iba7220_open(ib_port* port) {
	iba7220_device* d = dev_of(port);
	wr(d, IBA7220_CONTROL, rd(d, IBA7220_CONTROL) | IBA7220_CONTROL_LINK_ENABLE);
	return 0;
}

void iba7220_close(ib_port* port) {
	iba7220_device* d = dev_of(port);
	wr(d, IBA7220_CONTROL, rd(d, IBA7220_CONTROL) & ~IBA7220_CONTROL_LINK_ENABLE);
}

int iba7220_mcast_attach(ib_port*, ib_qpair*, const uint8_t*) { return 0; }
void iba7220_mcast_detach(ib_port*, ib_qpair*, const uint8_t*) {}

int iba7220_set_port_info(ib_port* port, const uint8_t* mad) {
	iba7220_device* d = dev_of(port);
	iba7220_request_state(d->regs, IBA7220_LINK_CONTROL, IBA7220_LINK_STATUS, iba7220_requested_state(mad));
	// Reads the state back after the request, so the core sees what the port reached, not what was
	// asked for.
	link_state(port);
	return 0;
}

int iba7220_set_pkey_table(ib_port*, const uint8_t*) { return 0; }

// Filled by position, so the order must match the declaration of ib_port_operations.
constinit const ib_port_operations iba7220_operations = {
	iba7220_create_cq,
	iba7220_destroy_cq,
	iba7220_create_qp,
	iba7220_modify_qp,
	iba7220_destroy_qp,
	iba7220_post_send,
	iba7220_post_recv,
	iba7220_poll_cq,
	iba7220_poll_eq,
	iba7220_open,
	iba7220_close,
	iba7220_mcast_attach,
	iba7220_mcast_detach,
	iba7220_set_port_info,
	iba7220_set_pkey_table,
};

// ---- probe

void iba7220_fini(iba7220_device* d) {
	// Turns off sending and the writing of available bits. The read that follows pushes the write
	// out to the adapter before the memory is freed.
	wr(d, IBA7220_SEND_CONTROL, 0);
	(void)rd(d, IBA7220_SEND_CONTROL);
	if (d->send_avail)
		heap_free_block(d->send_avail, SEND_AVAIL_LEN);
	d->send_avail = nullptr;
}

void drop_port(pci_device* pci, ib_port* port) {
	iba7220_device* d = dev_of(port);
	if (d->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(d->regs));
	pci_set_drvdata(pci, nullptr);
	// The device state was allocated together with the port, so dropping the reference comes last;
	// nothing may use either afterwards.
	ref_put(port);
}

// Prepares everything short of enabling the link. A failure after send_avail is allocated leaves
// it set, which tells iba7220_probe to undo the send set-up.
int setup(ib_port* port, iba7220_device* d) {
	if (!iba7220_read_guid(&d->i2c, d->regs, IBA7220_EXT_STATUS, IBA7220_EXT_CONTROL, IBA7220_GPIO_OUT,
		    port->node_guid))
		return ERR(ENODEV, 1);
	// The GUID forms the lower half of the port's GID.
	memcpy(port->gid + 8, port->node_guid, 8);

	d->send_offset = static_cast<uint32_t>(rd(d, IBA7220_SEND_BUFFERS_AT) & 0x1fffff);
	// All buffers start free with generation 0, so each is first used with generation 1. That
	// differs from the zeroed available bits.
	for (unsigned int i = 0; i < IBA7220_SEND_BUFFERS; i++)
		d->free_ring[i] = static_cast<uint8_t>(i);
	d->free_producer = d->free_consumer = 0;
	d->send_avail = static_cast<uint8_t*>(heap_alloc_block(SEND_AVAIL_LEN, 64, 0));
	if (!d->send_avail)
		return ERR(ENOMEM, 3);
	memset(d->send_avail, 0, SEND_AVAIL_LEN);
	// The address must be in place before the next write turns on the reporting that uses it.
	wr(d, IBA7220_SEND_AVAIL_ADDR, host_address(d->send_avail));
	wr(d, IBA7220_SEND_CONTROL, 0x0c);

	wr(d, IBA7220_RCV_CONTROL, IBA7220_RCV_CONTROL_PROBE);
	wr(d, IBA7220_RCV_HDR_COUNT, IBA7220_HDR_ENTRIES);
	wr(d, IBA7220_RCV_HDR_SIZE, IBA7220_HDR_ENTRY / 4);
	uint32_t base = static_cast<uint32_t>(rd(d, IBA7220_PAYLOAD_BASE));
	for (unsigned int c = 0; c < IBA7220_CONTEXTS; c++) {
		// Payload entries take 8 bytes each: context 0 has 2048, filling 0x4000 bytes, and the
		// others 4096, filling 0x8000. Context 2 therefore starts at base + 0xc000.
		d->recv[c].payload_offset = base + (c == 0 ? 0 : 0x4000 + 0x8000 * (c - 1));
		d->recv[c].payload_count = c == 0 ? 2048 : 4096;
	}
	wr(d, IBA7220_RCV_108, 0xdead0);

	// The link stays off until iba7220_open.
	wr(d, IBA7220_CONTROL, rd(d, IBA7220_CONTROL) & ~IBA7220_CONTROL_LINK_ENABLE);
	wr(d, IBA7220_LINK_CONTROL, IBA7220_LINK_CONTROL_PROBE);
	uint64_t r180 = rd(d, IBA7220_REG_180) & ~uint64_t{ 1 | 1 << 3 | 1 << 4 | 1 << 16 | 1 << 17 };
	wr(d, IBA7220_REG_180, r180 | 1 << 2);
	return serdes_start(port, d);
}

} // namespace

// ---- shared with the IBA7322

bool iba7220_read_guid(iba7220_i2c* i2c, volatile uint8_t* regs, uint32_t input_reg, uint32_t enable_reg,
	uint32_t output_reg, uint8_t* guid) {
	i2c->regs = regs;
	i2c->input_reg = input_reg;
	i2c->enable_reg = enable_reg;
	i2c->output_reg = output_reg;
	// A stuck bus shows below as an EEPROM that does not answer.
	(void)i2c_bitbash_setup(&i2c->bus, &i2c_lines);
	constexpr uint32_t addresses[] = { 0x51, 0x50 };
	for (uint32_t address : addresses) {
		i2c->eeprom = { address, 1, 1 };
		// A write without data just tests whether a device answers at this address. The first one
		// that answers decides the result, even if reading from it then fails.
		if (i2c->bus.i2c.write(&i2c->bus.i2c, &i2c->eeprom, 0, nullptr, 0) == 0)
			return i2c->bus.i2c.read(&i2c->bus.i2c, &i2c->eeprom, 3, guid, 8) == 0;
	}
	return false;
}

void iba7220_pio_write(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf,
	volatile uint8_t* buffer, uint64_t control) {
	// Builds the headers in a scratch area, growing down from its end, then copies headers and
	// payload behind the 8-byte control word.
	size_t len = io_buffer_length(iobuf);
	uint8_t scratch[IB_MAX_HEADER_SIZE];
	io_buffer headers{};
	headers.head = scratch;
	headers.data = headers.tail = headers.end = scratch + sizeof(scratch);
	ib_headers_push(port, &headers, qp, len, dest);
	size_t header_len = io_buffer_length(&headers);
	// Length in 32-bit words, rounded up, plus one. For 28 header bytes and 256 of payload: 295 >>
	// 2 is 73, less 1 is 72, against 71 words of data.
	uint64_t words = ((header_len + len + 11) >> 2) - 1;
	writeq(words | control, buffer);
	size_t at = 8;
	// Copies whole words, so the header length has to be a multiple of 4.
	for (size_t i = 0; i < header_len; i += 4, at += 4) {
		uint32_t w;
		memcpy(&w, static_cast<uint8_t*>(headers.data) + i, 4);
		writel(w, buffer + at);
	}
	const auto* payload = static_cast<const uint8_t*>(iobuf->data);
	for (size_t i = 0; i < len; i += 4, at += 4) {
		uint32_t w = 0;
		// A last partial word is padded with zeros and does not read past the payload: with 6
		// bytes, the second word takes 2.
		memcpy(&w, payload + i, len - i < 4 ? len - i : 4);
		writel(w, buffer + at);
	}
	wmb();
}

bool iba7220_send_done(const uint8_t* send_avail, unsigned int number, unsigned int generation) {
	// Two bits for each buffer, 32 buffers to a word. Buffer 37 is in the second word, at byte 8,
	// shifted by 10.
	uint64_t word = *reinterpret_cast<const volatile uint64_t*>(send_avail + 8 * (number / 32));
	rmb();
	unsigned int bits = static_cast<unsigned int>(word >> (2 * (number % 32))) & 3;
	// Not busy, and this use's generation.
	return !(bits & 2) && (bits & 1) == generation;
}

// Gives one payload buffer to the adapter. It must be aligned to IBA7220_PAYLOAD_BUFFER and have
// exactly that much room, as no length is passed along.
int iba7220_post_payload(volatile uint8_t* regs, iba7220_recv_state* rs, unsigned int context, ib_wqueue* wq,
	io_buffer* iobuf, uint32_t file) {
	if (host_address(iobuf->data) % IBA7220_PAYLOAD_BUFFER || io_buffer_tailroom(iobuf) != IBA7220_PAYLOAD_BUFFER)
		return make_error(POSIX_EINVAL, file, 4);
	uint32_t index = rs->payload_producer;
	// The adapter's table and the core's ring differ in size, so the same index is reduced
	// separately for each; iba7220_poll_recv repeats this reduction.
	wq->iobufs[index % wq->num_wqes] = iobuf;
	// The address goes over in units of 2048 bytes, so 0x12345800 becomes 0x2468b.
	writeq(host_address(iobuf->data) >> 11 | uint64_t{1} << 37, regs + rs->payload_offset + 8 * index);
	rs->payload_producer = (index + 1) % rs->payload_count;
	// The table entry has to be written before the head that makes it usable. With 2048 entries,
	// posting index 2046 moves the producer to 2047 and the head to 0.
	wmb();
	writeq((rs->payload_producer + 1) % rs->payload_count,
		regs + IBA7220_USER_BASE + IBA7220_USER_STRIDE * context + IBA7220_USER_PAYLOAD_HEAD);
	return 0;
}

// Walks the header ring up to the adapter's tail, at most limit entries, and returns how many it
// handled. Each valid entry names a payload buffer, which goes to the core with its addresses or
// an error.
unsigned int iba7220_poll_recv(ib_port* port, ib_qpair* qp, volatile uint8_t* regs, iba7220_recv_state* rs,
	unsigned int context, unsigned int limit, uint32_t file) {
	// The tail is read once and kept, so the checks and the loop see the same value. It counts
	// 32-bit words, while the consumer position is in bytes.
	uint64_t tail_words = rs->tail;
	rmb();
	// A tail outside the ring or between entries is not acted on.
	if (tail_words * 4 >= IBA7220_HDR_RING || (tail_words * 4) % IBA7220_HDR_ENTRY)
		return 0;
	uint32_t tail = static_cast<uint32_t>(tail_words * 4);
	unsigned int handled = 0;
	while (rs->consumer != tail && handled < limit) {
		const uint8_t* entry = rs->ring + rs->consumer;
		uint64_t flags;
		memcpy(&flags, entry + IBA7220_HDR_FLAGS, 8);
		// The header offset is in words and must not reach beyond the flags, which end the header
		// space of an entry.
		size_t offset = 4 * ((flags >> 36) & 0x7ff);
		uint32_t index = static_cast<uint32_t>((flags >> 16) & 0xfff);
		bool bad = (flags >> 55) != 0 || offset > IBA7220_HDR_FLAGS;
		ib_qpair* target = nullptr;
		size_t payload_len = 0;
		ib_path_address dest{}, source{};
		if (!bad) {
			io_buffer headers{};
			headers.head = headers.data = const_cast<uint8_t*>(entry + offset);
			headers.tail = headers.end = const_cast<uint8_t*>(entry + IBA7220_HDR_FLAGS);
			// Packets on the context of queue pair 0 can belong to another queue pair, so there
			// the headers name the target. Elsewhere the context already settles it.
			bool any = qp->qpn == 0;
			if (ib_headers_pull(port, &headers, any ? &target : nullptr, &payload_len, &dest, &source) != 0)
				bad = true;
			if (!any)
				target = qp;
		}
		if (!target)
			target = qp;
		// Buffers are consumed only up to one the adapter was given.
		uint32_t posted = (rs->payload_producer + rs->payload_count - rs->payload_consumer) % rs->payload_count;
		// Distance from the consumer, allowing for wrap. With 2048 entries, consumer 2046 and
		// producer 3 there are 5 posted; index 1 is 3 ahead, so it is accepted, while index 3 is 5
		// ahead and refused.
		uint32_t ahead = (index + rs->payload_count - rs->payload_consumer) % rs->payload_count;
		if (index < rs->payload_count && ahead < posted) {
			while (rs->payload_consumer != rs->payload_producer) {
				uint32_t i = rs->payload_consumer;
				io_buffer* iobuf = qp->recv.iobufs[i % qp->recv.num_wqes];
				qp->recv.iobufs[i % qp->recv.num_wqes] = nullptr;
				// Takes the buffer out of the adapter's table before the core gets it back.
				writeq(0, regs + rs->payload_offset + 8 * i);
				rs->payload_consumer = (i + 1) % rs->payload_count;
				if (!iobuf)
					continue;
				// Buffers the adapter passed over are returned as cancelled, so they are not lost.
				if (i != index) {
					ib_qp_recv_done(port, qp, &dest, &source, iobuf, make_error(POSIX_ECANCELED, file, 1));
					continue;
				}
				// A faulty packet still gives its buffer back, with an error. Only a packet that
				// passes all three tests has its length added to the buffer.
				int rc = 0;
				if (bad)
					rc = make_error(POSIX_EIO, file, 5);
				else if (!(flags & (uint64_t{1} << 31)))
					rc = make_error(POSIX_ECANCELED, file, 2);
				else if (payload_len > io_buffer_tailroom(iobuf))
					rc = make_error(POSIX_EPROTO, file, 1);
				else
					io_buffer_put(iobuf, payload_len);
				// The buffer was counted on the queue it was posted to, but completes on another.
				// Moving the count first keeps both fill values right when the core lowers the
				// target's.
				if (target != qp) {
					qp->recv.fill--;
					target->recv.fill++;
				}
				ib_qp_recv_done(port, target, &dest, &source, iobuf, rc);
				break;
			}
		}
		// The entry is passed even when its buffer index was refused, so a bad entry cannot stall
		// the ring.
		rs->consumer = (rs->consumer + IBA7220_HDR_ENTRY) % IBA7220_HDR_RING;
		handled++;
	}
	if (handled) {
		// The adapter is told once per batch rather than per entry, with the position converted
		// back to words.
		writeq(rs->consumer / 4 | uint64_t{1} << 32,
			regs + IBA7220_USER_BASE + IBA7220_USER_STRIDE * context + IBA7220_USER_HDR_HEAD);
	}
	return handled;
}

void iba7220_link_fields(ib_port* port, uint64_t status, bool* link_led, bool* active_led) {
	unsigned int state = (status >> 5) & 7;
	// The adapter counts states from 0 and InfiniBand from 1, so 0 becomes down and 3 becomes
	// active. The active light follows the same value.
	port->port_state = static_cast<uint8_t>(state + 1);
	port->link_width_active = (status & (1u << 9)) ? 2 : 1;
	port->link_speed_active = (status & (1u << 8)) ? 2 : 1;
	*link_led = state != 0;
	*active_led = state > 2;
}

bool iba7220_carries(ib_qp_type type) { return type == IB_QPT_SMI || type == IB_QPT_GSI || type == IB_QPT_UD; }

// The wanted port state is the low four bits of this byte of the port information.
uint8_t iba7220_requested_state(const uint8_t* mad) { return mad[IB_SMP_DATA + 32] & 0x0f; }

// Asks the link to change state; 0 means no change is wanted. State 4 becomes command 3, matching
// the offset in iba7220_link_fields.
void iba7220_request_state(volatile uint8_t* regs, uint32_t control, uint32_t status, uint8_t state) {
	if (!state)
		return;
	uint64_t command = uint64_t{ static_cast<uint8_t>(state - 1) & 3u } << IBA7220_LINK_COMMAND_SHIFT;
	writeq((readq(regs + control) & ~(uint64_t{3} << IBA7220_LINK_COMMAND_SHIFT)) | command, regs + control);
	// Waits briefly for the state to appear and reports nothing if it does not, so callers must
	// read the status themselves.
	for (unsigned int i = 0; i < LINK_POLLS; i++) {
		if (((readq(regs + status) >> 5) & 7) == static_cast<uint64_t>(state - 1))
			return;
		timer_delay_us(1);
	}
}

// The port is registered last, when it can already be used. On failure the send set-up, mapping
// and reference are undone in that order.
int iba7220_probe(pci_device* pci) {
	ib_port* port = ib_port_alloc(sizeof(iba7220_device));
	if (!port)
		return ERR(ENOMEM, 1);
	pci_set_drvdata(pci, port);
	iba7220_device* d = dev_of(port);
	port->dev = &pci->dev;
	port->op = &iba7220_operations;
	port->port = 1;
	port->ports = 1;
	// These are bit masks in InfiniBand's encoding: 3 allows widths 1x and 4x, and 1 allows the
	// base speed.
	port->link_width_supported = port->link_width_enabled = 3;
	port->link_speed_supported = port->link_speed_enabled = 1;
	pci_enable_device(pci);
	d->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, IBA7220_WINDOW))
			       : nullptr;
	if (!d->regs) {
		drop_port(pci, port);
		return ERR(ENODEV, 2);
	}
	d->revision = rd(d, IBA7220_REVISION);
	int rc = setup(port, d);
	if (rc == 0)
		rc = ib_port_register(port);
	if (rc != 0) {
		// The send set-up is undone once it was done.
		if (d->send_avail)
			iba7220_fini(d);
		drop_port(pci, port);
	}
	return rc;
}

void iba7220_remove(pci_device* pci) {
	auto* port = static_cast<ib_port*>(pci_get_drvdata(pci));
	// Unregistering comes first, while the registers and memory that the port's operations use
	// still exist.
	ib_port_unregister(port);
	iba7220_fini(dev_of(port));
	drop_port(pci, port);
}

namespace {

constinit const pci_device_id iba7220_ids[] = {
	PCI_ROM(0x1077, 0x7220, "iba7220", "QLogic IBA7220", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver iba7220_driver = {
	iba7220_ids, sizeof(iba7220_ids) / sizeof(iba7220_ids[0]), 0, 0, iba7220_probe, iba7220_remove,
};

} // namespace nimb
