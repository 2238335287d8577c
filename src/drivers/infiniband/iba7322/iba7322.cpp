// The IBA7322 driver (see the header).  The receive side, the EEPROM read
// and the PIO copy are the IBA7220's; the ports share the adapter record
// as their driver_priv.
#include "drivers/infiniband/iba7322/iba7322.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci_io.h"

namespace nimb {

// Runs a two-port InfiniBand adapter. Probing resets the chip, reads its GUID, divides the PIO
// send buffers into three sets, programs the registers and registers the ports that are present;
// later calls arrive through the operations table. A send takes a buffer number from a set's free
// ring and copies the packet there, and polling the completion queue returns the number once the
// adapter reports it done. Each queue pair receives through a context of its own. Both ports
// change the common receive and LED registers by read-modify-write, so that one port's bits
// survive the other's work.
FILE_NUMBER(FILENO_iba7322);

namespace {

// Polls are 1 us apart, so a bus transaction is given up after about 500 us.
constexpr unsigned int SERDES_POLLS = 500;
constexpr size_t SEND_AVAIL_LEN = 48;
constexpr unsigned int RESET_MS = 1000;

// The adapter gets the pointer's own value as its bus address, which needs memory mapped one to
// one.
uint64_t host_address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

iba7322_device* dev_of(ib_port* port) { return static_cast<iba7322_device*>(port->driver_priv); }

uint64_t rd(iba7322_device* d, uint32_t offset) { return readq(d->regs + offset); }
void wr(iba7322_device* d, uint32_t offset, uint64_t value) { writeq(value, d->regs + offset); }
// Ports count from 1, so port 1's registers start one whole stride into the window.
uint32_t port_reg(unsigned int port, uint32_t offset) { return IBA7322_PORT_STRIDE * port + offset; }
uint32_t user_reg(unsigned int context, uint32_t offset) {
	return IBA7220_USER_BASE + IBA7220_USER_STRIDE * context + offset;
}

// Port p's contexts are p - 1, p + 1 and p + 3; their queue pairs are
// numbered 0, 2 and 4 on the port.
unsigned int context_of(const ib_port* port, const ib_qpair* qp) {
	// Port 2 with queue pair 2 gives 2 + 2 - 1 = context 3.
	return static_cast<unsigned int>(port->port + qp->qpn - 1);
}

// ---- SerDes configuration bus

int config_step(iba7322_device* d, unsigned int target, uint64_t transaction, uint64_t* value) {
	wr(d, IBA7322_SERDES_ACCESS, target << 1 | 1);
	wr(d, IBA7322_SERDES_CONFIG, transaction);
	int rc = ERR(ETIMEDOUT, 1);
	for (unsigned int i = 0; i < SERDES_POLLS; i++) {
		uint64_t v = rd(d, IBA7322_SERDES_CONFIG);
		if (v & (uint64_t{1} << 31)) {
			*value = v;
			rc = 0;
			break;
		}
		timer_delay_us(1);
	}
	wr(d, IBA7322_SERDES_ACCESS, 0);
	return rc;
}

// Clears data bits 9-11 of location (channel offset | 4) of both ports'
// SerDes; the first failure ends it.
void serdes_setup(iba7322_device* d) {
	constexpr uint32_t channels[] = { 0, 128, 384, 512 };
	for (unsigned int target = 2; target <= 3; target++) {
		for (uint32_t channel : channels) {
			uint64_t location = uint64_t{ channel | 4 } << 16, v;
			if (config_step(d, target, location, &v) != 0)
				return;
			// The reply carries its data in the upper 32 bits. The same location goes back with
			// bit 27 set, which makes it a write, and with the changed data in the upper half.
			uint64_t data = (v >> 32) & ~uint64_t{ 7 << 9 };
			if (config_step(d, target, location | uint64_t{1} << 27 | data << 32, &v) != 0)
				return;
		}
	}
}

// ---- queues

int iba7322_create_cq(ib_port*, ib_cqueue* cq) {
	// The counter is common to all ports and adapters, so numbers do not repeat between them.
	static constinit unsigned long next_cqn = 1;
	cq->cqn = next_cqn++;
	return 0;
}

void iba7322_destroy_cq(ib_port*, ib_cqueue*) {}

// Switches the context off in the port's register and in the common one before freeing the ring,
// because the adapter writes to the ring of an enabled context. Also undoes a half-finished
// iba7322_create_qp.
void release_context(iba7322_device* d, unsigned int port, unsigned int c) {
	uint32_t own = port_reg(port, IBA7322_P_RCV_CONTROL);
	wr(d, own, rd(d, own) & ~(uint64_t{1} << c));
	wr(d, IBA7322_RCV_CONTROL, rd(d, IBA7322_RCV_CONTROL) & ~(uint64_t{1} << (20 + c)));
	iba7220_recv_state* rs = &d->recv[c];
	if (rs->ring)
		heap_free_block(rs->ring, IBA7220_HDR_RING);
	rs->ring = nullptr;
	d->context_used[c] = false;
}

int iba7322_create_qp(ib_port* port, ib_qpair* qp) {
	iba7322_device* d = dev_of(port);
	if (!iba7220_carries(qp->type))
		return ERR(ENOTSUP, 2);
	unsigned int p = port->port, c = p - 1;
	// Steps through this port's contexts only: port 2 tries 1, 3 and 5. The bound is tested first,
	// so context_used is not read past the port's last context.
	while (c <= p + 3 && d->context_used[c])
		c += 2;
	if (c > p + 3)
		return ERR(ENOENT, 1);
	d->context_used[c] = true;
	// Dropping bit 0 removes the port from the number: contexts 2 and 3 both become queue pair 2,
	// each on its own port. context_of relies on this.
	qp->qpn = c & ~1u;
	iba7220_recv_state* rs = &d->recv[c];
	rs->ring = static_cast<uint8_t*>(heap_alloc_block(IBA7220_HDR_RING, 64, 0));
	if (!rs->ring) {
		d->context_used[c] = false;
		return ERR(ENOMEM, 1);
	}
	memset(rs->ring, 0, IBA7220_HDR_RING);
	rs->tail = 0;
	rs->consumer = 0;
	rs->payload_producer = rs->payload_consumer = 0;
	// The ring is cleared and the indices are zero before the adapter learns the addresses, and
	// the context is enabled only after that.
	wr(d, IBA7322_RCV_HDR_ADDR + 8 * c, host_address(rs->ring));
	wr(d, IBA7322_RCV_TAIL_ADDR + 8 * c, host_address(const_cast<uint64_t*>(&rs->tail)));
	wr(d, user_reg(c, IBA7220_USER_HDR_HEAD), uint64_t{1} << 32);
	wr(d, user_reg(c, IBA7220_USER_PAYLOAD_HEAD), 1);
	uint32_t own = port_reg(p, IBA7322_P_RCV_CONTROL);
	wr(d, own, rd(d, own) | uint64_t{1} << c);
	wr(d, IBA7322_RCV_CONTROL, rd(d, IBA7322_RCV_CONTROL) | uint64_t{1} << (20 + c));
	iba7322_send_state* ss = &d->send[c];
	// Management sends use the port's private one-buffer set, so they do not compete with other
	// traffic; all other queue pairs of both ports draw on set 0.
	ss->set = qp->type == IB_QPT_SMI ? d->sets[p] : d->sets[0];
	// Keeps the allocation from being zero bytes when the queue pair has no send entries.
	uint32_t slots = qp->send.num_wqes ? qp->send.num_wqes : 1;
	ss->numbers = static_cast<uint16_t*>(malloc_zeroed(slots * sizeof(uint16_t)));
	if (!ss->numbers) {
		release_context(d, p, c);
		return ERR(ENOMEM, 2);
	}
	ss->producer = ss->consumer = 0;
	return 0;
}

int iba7322_modify_qp(ib_port*, ib_qpair*) { return 0; }

void iba7322_destroy_qp(ib_port* port, ib_qpair* qp) {
	iba7322_device* d = dev_of(port);
	unsigned int c = context_of(port, qp);
	free(d->send[c].numbers);
	d->send[c].numbers = nullptr;
	release_context(d, port->port, c);
}

int iba7322_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	iba7322_device* d = dev_of(port);
	iba7322_send_state* ss = &d->send[context_of(port, qp)];
	iba7322_send_buffer_set* set = ss->set;
	// Both refusals come before a buffer is taken, so a failed post leaves the set and the queue
	// as they were.
	if (io_buffer_length(iobuf) > IB_MAX_PAYLOAD)
		return ERR(EINVAL, 1);
	// The producer counts buffers taken and the consumer those returned, so their difference is
	// the number in use.
	if (set->producer - set->consumer >= set->count)
		return ERR(ENOBUFS, 1);
	// Each use of a buffer flips its generation bit, which tells this use's completion from the
	// last one's. Buffer 5 goes out as 0x8005 the first time and as 0x0005 the second.
	auto number = static_cast<uint16_t>(set->free[set->producer % set->count] ^ IBA7322_GENERATION);
	set->producer++;
	uint32_t slot = ss->producer;
	ss->numbers[slot] = number;
	qp->send.iobufs[slot] = iobuf;
	// The generation bit is masked off and the index counted from the set's first buffer: number
	// 161 in the set that starts at 161 lies at the set's offset itself.
	volatile uint8_t* buffer = d->regs + set->offset + set->size * ((number & ~IBA7322_GENERATION) - set->first);
	// Bits 58 and up carry the zero-based port, and bit 63 marks a management packet.
	uint64_t control = uint64_t{ port->port - 1 } << 58 | (qp->type == IB_QPT_SMI ? uint64_t{1} << 63 : 0);
	iba7220_pio_write(port, qp, dest, iobuf, buffer, control);
	ss->producer = (ss->producer + 1) % qp->send.num_wqes;
	return 0;
}

int iba7322_post_recv(ib_port* port, ib_qpair* qp, io_buffer* iobuf) {
	iba7322_device* d = dev_of(port);
	unsigned int c = context_of(port, qp);
	return iba7220_post_payload(d->regs, &d->recv[c], c, &qp->recv, iobuf, nimb_file_number);
}

// Completes sends strictly in posting order: the first buffer not yet done ends the pass, even if
// later ones have finished.
void complete_sends(ib_port* port, iba7322_device* d, ib_qpair* qp) {
	iba7322_send_state* ss = &d->send[context_of(port, qp)];
	ib_wqueue* wq = &qp->send;
	while (wq->fill) {
		uint16_t number = ss->numbers[ss->consumer];
		if (!iba7220_send_done(d->send_avail, number & ~IBA7322_GENERATION, number >> 15))
			return;
		io_buffer* iobuf = wq->iobufs[ss->consumer];
		wq->iobufs[ss->consumer] = nullptr;
		iba7322_send_buffer_set* set = ss->set;
		// The number goes back with its current generation bit, so the next post flips it to the
		// opposite value. Queue pairs sharing a set may return buffers in a different order than
		// they were taken; the ring accepts any order.
		set->free[set->consumer % set->count] = number;
		set->consumer++;
		ss->consumer = (ss->consumer + 1) % wq->num_wqes;
		// Buffer and slot are already released here, so a send posted during delivery finds them
		// available. An entry without an iobuf has nothing to deliver and is only uncounted.
		if (iobuf)
			ib_qp_send_done(port, qp, iobuf, 0);
		else
			wq->fill--;
	}
}

void iba7322_poll_cq(ib_port* port, ib_cqueue* cq) {
	iba7322_device* d = dev_of(port);
	list_for_each_entry_safe(wq, tmp, &cq->work_queues, ib_wqueue, list) {
		ib_qpair* qp = wq->qp;
		if (wq->is_send) {
			complete_sends(port, d, qp);
		} else {
			unsigned int c = context_of(port, qp);
			// A management queue pair handles one header entry per poll, others up to a full ring.
			unsigned int limit = qp->type == IB_QPT_SMI ? 1 : IBA7220_HDR_ENTRIES;
			iba7220_poll_recv(port, qp, d->regs, &d->recv[c], c, limit, nimb_file_number);
		}
	}
}

// ---- link

void link_state(ib_port* port) {
	iba7322_device* d = dev_of(port);
	bool link, active;
	iba7220_link_fields(port, rd(d, port_reg(port->port, IBA7322_P_LINK_STATUS)), &link, &active);
	// Each port has two LED bits: 0 and 1 for port 1, 2 and 3 for port 2. A link without activity
	// on port 2 writes 2 << 2 = 8. The other bits are kept, since this register also drives the
	// I2C pins.
	unsigned int shift = 2 * (port->port - 1);
	uint64_t ext = rd(d, IBA7322_EXT_CONTROL) & ~(uint64_t{3} << shift);
	wr(d, IBA7322_EXT_CONTROL, ext | uint64_t{ (link ? 2u : 0u) | (active ? 1u : 0u) } << shift);
	ib_port_link_changed(port);
}

void iba7322_poll_eq(ib_port* port) {
	iba7322_device* d = dev_of(port);
	uint64_t status = rd(d, port_reg(port->port, IBA7322_P_INT_STATUS));
	if (!status)
		return;
	// Acknowledged before the link status is read, so a change that comes in meanwhile raises the
	// bit again instead of being lost.
	wr(d, port_reg(port->port, IBA7322_P_INT_CLEAR), status);
	if (status & IBA7322_INT_LINK_STATE)
		link_state(port);
}

int iba7322_open(ib_port* port) {
	iba7322_device* d = dev_of(port);
	uint32_t control = port_reg(port->port, IBA7322_P_LINK_CONTROL);
	wr(d, control, rd(d, control) | IBA7322_LINK_ENABLE);
	return 0;
}

void iba7322_close(ib_port* port) {
	iba7322_device* d = dev_of(port);
	uint32_t control = port_reg(port->port, IBA7322_P_LINK_CONTROL);
	wr(d, control, rd(d, control) & ~IBA7322_LINK_ENABLE);
}

// Attaching succeeds without programming anything in the adapter.
int iba7322_mcast_attach(ib_port*, ib_qpair*, const uint8_t*) { return 0; }
void iba7322_mcast_detach(ib_port*, ib_qpair*, const uint8_t*) {}

int iba7322_set_port_info(ib_port* port, const uint8_t* mad) {
	iba7322_device* d = dev_of(port);
	iba7220_request_state(d->regs, port_reg(port->port, IBA7322_P_LINK_CONTROL),
		port_reg(port->port, IBA7322_P_LINK_STATUS), iba7220_requested_state(mad));
	// Refreshes the port's fields and LEDs at once, rather than waiting for the link event.
	link_state(port);
	return 0;
}

int iba7322_set_pkey_table(ib_port*, const uint8_t*) { return 0; }

// The entries are positional and must follow the member order of ib_port_operations. Both ports
// use this one table.
constinit const ib_port_operations iba7322_operations = {
	iba7322_create_cq,
	iba7322_destroy_cq,
	iba7322_create_qp,
	iba7322_modify_qp,
	iba7322_destroy_qp,
	iba7322_post_send,
	iba7322_post_recv,
	iba7322_poll_cq,
	iba7322_poll_eq,
	iba7322_open,
	iba7322_close,
	iba7322_mcast_attach,
	iba7322_mcast_detach,
	iba7322_set_port_info,
	iba7322_set_pkey_table,
};

// ---- probe

iba7322_send_buffer_set* set_create(uint32_t offset, uint32_t size, uint16_t first, uint16_t count) {
	auto* set = static_cast<iba7322_send_buffer_set*>(malloc_zeroed(sizeof(iba7322_send_buffer_set)));
	if (!set)
		return nullptr;
	set->free = static_cast<uint16_t*>(malloc(count * sizeof(uint16_t)));
	if (!set->free) {
		free(set);
		return nullptr;
	}
	set->offset = offset;
	set->size = size;
	set->first = first;
	set->count = count;
	for (uint16_t i = 0; i < count; i++)
		set->free[i] = static_cast<uint16_t>(first + i);
	return set;
}

// Stops sending before freeing the block the adapter reports into; the read back pushes the write
// out to the chip first. Copes with a partly built setup, and needs the registers still mapped.
void iba7322_fini(iba7322_device* d) {
	wr(d, IBA7322_SEND_CONTROL, 0);
	(void)rd(d, IBA7322_SEND_CONTROL);
	if (d->send_avail)
		heap_free_block(d->send_avail, SEND_AVAIL_LEN);
	d->send_avail = nullptr;
	for (iba7322_send_buffer_set*& set : d->sets) {
		if (set) {
			free(set->free);
			free(set);
		}
		set = nullptr;
	}
}

// Comes last in every teardown, since it unmaps the registers and frees the record the ports point
// to.
void free_record(pci_device* pci, iba7322_device* d) {
	for (ib_port*& port : d->ports) {
		if (port)
			ref_put(port);
		port = nullptr;
	}
	if (d->regs)
		pci_platform_iounmap(const_cast<uint8_t*>(d->regs));
	pci_set_drvdata(pci, nullptr);
	free(d);
}

// Saves PCI configuration space around the reset and restores it after the wait, so the window
// answers again before the next register access. The exception list is empty, so no register is
// left out.
void chip_reset(pci_device* pci, iba7322_device* d) {
	uint32_t backup[PCI_CONFIG_BACKUP_DWORDS];
	const uint8_t keep_all[] = { PCI_CONFIG_BACKUP_END };
	pci_config_save(pci, backup, keep_all);
	wr(d, IBA7322_CONTROL, 1);
	timer_delay_ms(RESET_MS);
	pci_config_restore(pci, backup, keep_all);
}

int setup_sends(iba7322_device* d) {
	uint64_t at = rd(d, IBA7322_SEND_BUFFERS_AT);
	// The register holds two 21-bit window offsets, one in each half.
	auto small = static_cast<uint32_t>(at & 0x1fffff), large = static_cast<uint32_t>((at >> 32) & 0x1fffff);
	d->sets[0] = set_create(small, 4096, 0, 32);
	// 0x40000 is 32 buffers of 8192 bytes, and buffer 161 follows one buffer later at 0x42000.
	d->sets[1] = set_create(large + 0x40000, 8192, 160, 1);
	d->sets[2] = set_create(large + 0x42000, 8192, 161, 1);
	d->send_avail = static_cast<uint8_t*>(heap_alloc_block(SEND_AVAIL_LEN, 64, 0));
	// Whatever was allocated stays in the record for iba7322_fini to free.
	if (!d->sets[0] || !d->sets[1] || !d->sets[2] || !d->send_avail)
		return ERR(ENOMEM, 3);
	// A zeroed block shows generation 0 while first uses carry generation 1, so no send looks done
	// before the adapter has reported it.
	memset(d->send_avail, 0, SEND_AVAIL_LEN);
	wr(d, IBA7322_SEND_AVAIL_ADDR, host_address(d->send_avail));
	return 0;
}

void setup_registers(iba7322_device* d) {
	constexpr uint64_t maps[IBA7322_PORTS][2] = { { 0x14831040, 0x41cc }, { 0x16939461, 0x45ed } };
	for (unsigned int p = 1; p <= IBA7322_PORTS; p++)
		wr(d, port_reg(p, IBA7322_P_SEND_CONTROL), 8);
	wr(d, IBA7322_SEND_CONTROL, 4);
	// Sets the base value; creating and releasing contexts later changes only their own bits on
	// top of it.
	wr(d, IBA7322_RCV_CONTROL, uint64_t{1} << 47);
	for (unsigned int p = 1; p <= IBA7322_PORTS; p++)
		wr(d, port_reg(p, IBA7322_P_RCV_CONTROL), uint64_t{7} << 39);
	for (unsigned int p = 1; p <= IBA7322_PORTS; p++) {
		wr(d, port_reg(p, IBA7322_P_QP_MAP_0), maps[p - 1][0]);
		wr(d, port_reg(p, IBA7322_P_QP_MAP_1), maps[p - 1][1]);
	}
	for (unsigned int p = 1; p <= IBA7322_PORTS; p++)
		wr(d, port_reg(p, IBA7322_P_170), p - 1);
	wr(d, IBA7322_RCV_HDR_COUNT, IBA7220_HDR_ENTRIES);
	// Counted in 32-bit words: 96 / 4 = 24.
	wr(d, IBA7322_RCV_HDR_SIZE, IBA7220_HDR_ENTRY / 4);
	auto base = static_cast<uint32_t>(rd(d, IBA7322_PAYLOAD_BASE));
	for (unsigned int c = 0; c < IBA7322_CONTEXTS; c++) {
		// Array entries take 8 bytes: contexts 0 and 1 have 1024 each (0x2000 bytes), the rest
		// 4096 each (0x8000 bytes). Context 3 therefore starts at base + 0xc000.
		d->recv[c].payload_offset = base + (c < 2 ? 0x2000 * c : 0x4000 + 0x8000 * (c - 2));
		d->recv[c].payload_count = c < 2 ? 1024 : 4096;
	}
	// Port 1's value serves as the base for both ports.
	uint64_t r568 = rd(d, port_reg(1, IBA7322_P_568));
	r568 = (r568 & ~uint64_t{ 1 | 0x7c | 0x100 | 0x30000 }) | 0x4 | 0x20;
	for (unsigned int p = 1; p <= IBA7322_PORTS; p++) {
		wr(d, port_reg(p, IBA7322_P_108), 0xdead0);
		wr(d, port_reg(p, IBA7322_P_280), 0x1f7);
		wr(d, port_reg(p, IBA7322_P_2F8), 9);
		wr(d, port_reg(p, IBA7322_P_LINK_CONTROL), IBA7322_LINK_CONTROL_PROBE);
		wr(d, port_reg(p, IBA7322_P_568), r568);
	}
}

int create_ports(pci_device* pci, iba7322_device* d) {
	bool forced = ((d->revision >> 32) & 0xff) == 6;
	uint64_t presence = rd(d, IBA7322_PORT_PRESENCE);
	for (unsigned int i = 0; i < IBA7322_PORTS; i++) {
		// Each port has three presence bits, any of which counts: 0x08 means port 2 alone.
		// Revision field 6 skips the test. An absent port leaves a null entry, which later code
		// checks for.
		if (!forced && !((presence >> (3 * i)) & 7))
			continue;
		ib_port* port = ib_port_alloc(0);
		if (!port)
			return ERR(ENOMEM, 4);
		// Recorded at once, so that free_record drops the reference if a later step fails.
		d->ports[i] = port;
		port->driver_priv = d;
		port->dev = &pci->dev;
		port->op = &iba7322_operations;
		port->port = i + 1;
		port->ports = IBA7322_PORTS;
		port->link_width_supported = port->link_width_enabled = 2;
		port->link_speed_supported = port->link_speed_enabled = 1;
		memcpy(port->node_guid, d->guid, 8);
		memcpy(port->gid + 8, d->guid, 8);
		// Both ports share the node GUID; the port index goes into the last GID byte, so one
		// ending in 0x10 becomes 0x11 on port 2.
		port->gid[15] = static_cast<uint8_t>(port->gid[15] | i);
	}
	return 0;
}

} // namespace

int iba7322_probe(pci_device* pci) {
	auto* d = static_cast<iba7322_device*>(malloc_zeroed(sizeof(iba7322_device)));
	if (!d)
		return ERR(ENOMEM, 5);
	pci_set_drvdata(pci, d);
	pci_enable_device(pci);
	d->regs = pci->membase ? static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, pci->membase, IBA7220_WINDOW))
			       : nullptr;
	if (!d->regs) {
		free_record(pci, d);
		return ERR(ENODEV, 1);
	}
	// Must precede all other register setup, which the reset would undo.
	chip_reset(pci, d);
	d->revision = rd(d, IBA7322_REVISION);
	int rc;
	if (!iba7220_read_guid(&d->i2c, d->regs, IBA7322_EXT_STATUS, IBA7322_EXT_CONTROL, IBA7322_GPIO_OUT, d->guid)) {
		// No send resources exist yet, so only the record needs freeing here.
		free_record(pci, d);
		return ERR(ENODEV, 2);
	}
	if ((rc = setup_sends(d)) != 0)
		goto err;
	setup_registers(d);
	// A SerDes timeout is not reported and does not stop the probe.
	serdes_setup(d);
	for (unsigned int p = 1; p <= IBA7322_PORTS; p++)
		wr(d, port_reg(p, IBA7322_P_5D8), 0);
	if ((rc = create_ports(pci, d)) != 0)
		goto err;
	if (d->ports[0] && (rc = ib_port_register(d->ports[0])) != 0)
		goto err;
	if (d->ports[1] && (rc = ib_port_register(d->ports[1])) != 0) {
		// Port 1 is already registered and must be withdrawn before its resources go.
		if (d->ports[0])
			ib_port_unregister(d->ports[0]);
		goto err;
	}
	return 0;
err:
	iba7322_fini(d);
	free_record(pci, d);
	return rc;
}

void iba7322_remove(pci_device* pci) {
	auto* d = static_cast<iba7322_device*>(pci_get_drvdata(pci));
	// Unregisters in reverse order, before the send buffers are freed; the port pointers stay set
	// so that free_record can drop their references.
	for (unsigned int i = IBA7322_PORTS; i-- > 0;) {
		if (d->ports[i])
			ib_port_unregister(d->ports[i]);
	}
	iba7322_fini(d);
	free_record(pci, d);
}

namespace {

constinit const pci_device_id iba7322_ids[] = {
	PCI_ROM(0x1077, 0x7322, "iba7322", "QLogic IBA7322", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver iba7322_driver = {
	iba7322_ids, sizeof(iba7322_ids) / sizeof(iba7322_ids[0]), 0, 0, iba7322_probe, iba7322_remove,
};

} // namespace nimb
