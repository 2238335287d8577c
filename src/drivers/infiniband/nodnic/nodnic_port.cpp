// The NODNIC port layer (see the header).  Host memory the adapter reads
// and writes (event queue, completion queue, rings, doorbell records) is
// 4 KiB aligned and handed over by its own address.
#include "drivers/infiniband/nodnic/nodnic_port.h"

#include "core/string.h"
#include "net/byteorder.h"

namespace nimb {

// Sets up and runs one adapter port: its fields, event queue, completion queue, send and receive
// rings, doorbells and MAC filters. Rows here hold field number, byte offset in the port area,
// shift and mask; nodnic_port_query and nodnic_port_set index them by field, so row order must
// match the field numbers. nodnic_port_priv_init comes first, since the rest relies on the device,
// port offset and doorbell functions it sets. Queue creation allocates memory, maps it, then
// writes its bus address to the adapter, and a failure that ends it releases what was allocated.
const nodnic_port_data_entry nodnic_port_data_table[NODNIC_PORT_FIELDS] = {
	{ 0, 0x00, 4, 0x1 },
	{ 1, 0x0c, 0, 0xffffffff },
	{ 2, 0x08, 0, 0xffff },
	{ 3, 0x6c, 0, 0x3f },
	{ 4, 0x00, 31, 0x1 },
	{ 5, 0x04, 0, 0x1f },
	{ 6, 0x00, 0, 0xf },
	{ 7, 0x04, 31, 0x1 },
	{ 8, 0x04, 30, 0x1 },
	{ 9, 0x74, 0, 0xffffffff },
	{ 10, 0x70, 0, 0xffffffff },
	{ 11, 0x6c, 12, 0xfffff },
	{ 12, 0x68, 0, 0xffffffff },
	{ 13, 0x00, 30, 0x1 },
	{ 14, 0x04, 29, 0x1 },
	{ 15, 0x78, 8, 0xffffff },
	{ 16, 0x04, 28, 0x1 },
	{ 17, 0x108, 0, 0xffffffff },
	{ 18, 0x10c, 0, 0xffffffff },
	{ 19, 0x118, 0, 0xffffff },
};

namespace {

// Indexed by the zero-based port index and added to the device's nodnic_offset;
// nodnic_port_priv_init rejects an index above 1, which would read past the end.
constexpr uint32_t PORT_OFFSETS[2] = { 0x100, 0x280 };
constexpr size_t PAGE = 4096;
constexpr size_t DOORBELL_BYTES = 8;

// Port-area addresses outside the field table.
constexpr uint32_t MAC_FILTER_HIGH = 0x10;
// Each filter slot takes 8 bytes, high word first, so slot 1 has its words at 0x18 and 0x1c.
constexpr uint32_t MAC_FILTER_LOW = 0x14;
constexpr uint32_t CQ_DBR_HIGH = 0x110;
constexpr uint32_t CQ_DBR_LOW = 0x114;

// Ring areas of an Ethernet queue pair, and their words.
constexpr uint32_t SEND_RING = 0x80;
constexpr uint32_t RECV_RING = 0xc0;
// Offsets from here on are relative to a ring area, not to the port. In each address pair the high
// word sits 4 bytes below the low one.
constexpr uint32_t RING_ADDR_HIGH = 0x00;
constexpr uint32_t RING_ADDR_LOW = 0x04;
constexpr uint32_t RING_DOORBELL = 0x08;
constexpr uint32_t RING_QPN = 0x0c;
constexpr uint32_t RING_DBR_HIGH = 0x18;
constexpr uint32_t RING_DBR_LOW = 0x1c;
constexpr uint32_t QP_TYPE_ETH = 4;

mlx_util_ctx* utils_of(nodnic_port* port) { return port->device->utils; }

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Writes the enable field first and changes network_on only when that succeeds, so the flag keeps
// the last state the adapter accepted.
int set_network(nodnic_port* port, uint32_t on) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	int status = nodnic_port_set(port, NODNIC_PORT_NETWORK_EN, on);
	if (status) {
		NODNIC_PRINT(on ? "nodnic_port_init" : "nodnic_port_close", "nodnic_port_set_network failed (Status = %d)\n",
			status);
		return status;
	}
	port->network_on = static_cast<uint8_t>(on);
	return MLX_SUCCESS;
}

int switch_dma(nodnic_port* port, int on) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	// Already in the wanted state, so the adapter is not touched. dma_on changes only after a
	// successful switch, which lets a failed call be repeated.
	if (port->dma_on == on)
		return MLX_SUCCESS;
	// Goes through the port's own function pointer, which nodnic_port_priv_init points at
	// nodnic_port_set_dma, so that must have run before.
	int status = port->set_dma(port, on);
	if (status == MLX_SUCCESS)
		port->dma_on = static_cast<uint8_t>(on);
	return status;
}

void free_doorbell(nodnic_port* port, nodnic_doorbell* doorbell) {
	// A null record means no doorbell was allocated, which lets cleanup paths call this whether or
	// not they got that far. The reset that follows makes a second call harmless.
	if (doorbell->record) {
		void* record = doorbell->record;
		// The mapping has to go before the memory under it is freed.
		mlx_dma_unmap(utils_of(port), doorbell->map);
		mlx_dma_free(utils_of(port), DOORBELL_BYTES, &record);
	}
	*doorbell = {};
}

void free_ring(nodnic_port* port, nodnic_ring* ring) {
	mlx_dma_free(utils_of(port), ring->size, &ring->buffer);
	ring->size = 0;
}

// Allocates and maps one ring but frees nothing itself: on failure nodnic_port_create_qp releases
// the ring through nodnic_port_destroy_qp.
int ring_buffer(nodnic_port* port, nodnic_ring* ring, uint32_t bytes, const char* alloc_message,
	const char* map_message) {
	int status = mlx_dma_alloc(utils_of(port), bytes, PAGE, &ring->buffer);
	if (status) {
		NODNIC_PRINT("nodnic_port_create_qp", "%s (Status = %d)\n", alloc_message, status);
		return status;
	}
	// Set before mapping, because free_ring passes this size when it releases the buffer after a
	// map failure.
	ring->size = bytes;
	if ((status = mlx_dma_map(utils_of(port), ring->buffer, bytes, &ring->bus, nullptr))) {
		NODNIC_PRINT("nodnic_port_create_qp", "%s (Status = %d)\n", map_message, status);
		return status;
	}
	return MLX_SUCCESS;
}

int ring_address(nodnic_port* port, nodnic_ring* ring, const char* which) {
	int log_size = 0;
	mlx_log2(ring->size, &log_size);
	int status = nodnic_cmd_write(port->device, ring->offset + RING_ADDR_HIGH, high32(ring->bus));
	if (status) {
		NODNIC_PRINT("nodnic_port_create_qp", "%s address write error 1 (Status = %d)\n", which, status);
		return status;
	}
	// The ring's base is 4 KiB aligned, so the low twelve bits of its address are zero and can
	// carry the log2 of its size. A 4096-byte ring at low address 0x12345000 is written as
	// 0x1234500c.
	status = nodnic_cmd_write(port->device, ring->offset + RING_ADDR_LOW,
		low32(ring->bus) | static_cast<uint32_t>(log_size));
	if (status)
		NODNIC_PRINT("nodnic_port_create_qp", "%s address write error 2 (Status = %d)\n", which, status);
	return status;
}

} // namespace

// ---- fields

int nodnic_port_query(nodnic_port* port, uint32_t field, uint32_t* out) {
	if (!port || !out || field >= NODNIC_PORT_FIELDS)
		return MLX_INVALID_PARAMETER;
	const nodnic_port_data_entry& entry = nodnic_port_data_table[field];
	uint32_t word = 0;
	// The caller's output is written only after a successful read, so on failure it keeps its old
	// value.
	int status = nodnic_cmd_read(port->device, port->port_offset + entry.offset, &word);
	if (status)
		return status;
	*out = (word >> entry.shift) & entry.mask;
	return MLX_SUCCESS;
}

int nodnic_port_set(nodnic_port* port, uint32_t field, uint32_t value) {
	if (!port) {
		NODNIC_PRINT("nodnic_port_set", "port_priv is NULL\n");
		return MLX_INVALID_PARAMETER;
	}
	if (field >= NODNIC_PORT_FIELDS)
		return MLX_INVALID_PARAMETER;
	const nodnic_port_data_entry& entry = nodnic_port_data_table[field];
	// A value wider than the field is refused, not truncated, as its extra bits would spill into
	// neighbouring fields of the same word.
	if (value > entry.mask) {
		NODNIC_PRINT("nodnic_port_set", "in > data_entry->mask (%d > %d)\n", static_cast<int>(value),
			static_cast<int>(entry.mask));
		return MLX_INVALID_PARAMETER;
	}
	uint32_t word = 0;
	// Several fields share a word, such as rows 3 and 11 at offset 0x6c, so the word is read first
	// and the other bits are kept. The read and the write are separate commands with no lock here.
	int status = nodnic_cmd_read(port->device, port->port_offset + entry.offset, &word);
	if (status) {
		NODNIC_PRINT("nodnic_port_set", "nodnic_cmd_read failed (Status = %d)\n", status);
		return status;
	}
	// With shift 12 and mask 0xfffff, putting 0x12345 into a word holding 0x00000006 clears bits
	// 12 to 31 and gives 0x12345006.
	word = (word & ~(entry.mask << entry.shift)) | (value << entry.shift);
	if ((status = nodnic_cmd_write(port->device, port->port_offset + entry.offset, word))) {
		NODNIC_PRINT("nodnic_port_set", "nodnic_cmd_write failed (Status = %d)\n", status);
		return status;
	}
	return MLX_SUCCESS;
}

int nodnic_port_get_state(nodnic_port* port, uint32_t* out) { return nodnic_port_query(port, NODNIC_PORT_STATE, out); }

int nodnic_port_get_type(nodnic_port* port, uint32_t* out) {
	if (!port || !out)
		return MLX_INVALID_PARAMETER;
	// The type is read from the adapter once and then served from port->type. A failed read leaves
	// it unknown, so the next call tries again.
	if (port->type == NODNIC_PORT_TYPE_UNKNOWN) {
		uint32_t type = 0;
		int status = nodnic_port_query(port, NODNIC_PORT_LINK_TYPE, &type);
		if (status) {
			NODNIC_PRINT("nodnic_port_get_type", "nodnic_port_query failed (Status = %d)\n", status);
			return status;
		}
		port->type = type;
	}
	*out = port->type;
	return MLX_SUCCESS;
}

int nodnic_port_get_cq_size(nodnic_port* port, uint64_t* out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	// The adapter reports the size as a power of two: a field value of 8 gives 256. The shift is
	// done in 64 bits, so values above 31 still work.
	uint32_t log_size = 0;
	int status = nodnic_port_query(port, NODNIC_PORT_LOG_CQ_SIZE, &log_size);
	if (status) {
		NODNIC_PRINT("nodnic_port_get_cq_size", "nodnic_port_query failed (Status = %d)\n", status);
		return status;
	}
	*out = 1ull << log_size;
	return MLX_SUCCESS;
}

int nodnic_port_read_reset_needed(nodnic_port* port, uint8_t* out) {
	if (!out)
		return MLX_INVALID_PARAMETER;
	// Starts at zero because the output is written even when the query fails; callers must check
	// the status before they trust a zero.
	uint32_t value = 0;
	int status = nodnic_port_query(port, NODNIC_PORT_RESET_NEEDED, &value);
	*out = static_cast<uint8_t>(value);
	return status;
}

int nodnic_port_get_qpn(nodnic_port* port, nodnic_ring* ring, uint32_t* out) {
	if (!port || !ring || !out)
		return MLX_INVALID_PARAMETER;
	// Zero stands for "not read yet", so a number is fetched once per ring and then cached.
	if (ring->qpn == 0) {
		uint32_t word = 0;
		int status = nodnic_cmd_read(port->device, ring->offset + RING_QPN, &word);
		if (status) {
			NODNIC_PRINT("nodnic_port_get_qpn", "nodnic_cmd_read failed (Status = %d)\n", status);
			return status;
		}
		// Only the low 24 bits are the queue pair number: a word of 0xab000123 yields 0x123.
		ring->qpn = word & 0xffffff;
	}
	*out = ring->qpn;
	return MLX_SUCCESS;
}

int nodnic_port_read_uar_offset(nodnic_port* port) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	// Without this doorbell support uar_offset is left alone, and callers must tell this
	// unsupported result from a real failure.
	if (!port->device->uar_tx_doorbell)
		return MLX_UNSUPPORTED;
	uint32_t index = 0;
	int status = nodnic_port_query(port, NODNIC_PORT_SEND_RING0_UAR_INDEX, &index);
	if (status)
		return status;
	// A page size beyond the address width is the adapter's error.
	if (port->device->log_uar_page_size >= 64)
		return MLX_FAILED;
	// Widened to 64 bits before the shift so that high bits of the index survive. Index 3 with a
	// log page size of 12 gives 0x3000. nodnic_port_create_qp takes a zero offset as no send
	// doorbell record, so this has to run before it.
	port->device->uar_offset = static_cast<uint64_t>(index) << port->device->log_uar_page_size;
	return MLX_SUCCESS;
}

int nodnic_port_init(nodnic_port* port) { return set_network(port, 1); }
int nodnic_port_close(nodnic_port* port) { return set_network(port, 0); }
int nodnic_port_enable_dma(nodnic_port* port) { return switch_dma(port, 1); }
int nodnic_port_disable_dma(nodnic_port* port) { return switch_dma(port, 0); }

int nodnic_port_set_dma(nodnic_port* port, int value) {
	return nodnic_port_set(port, NODNIC_PORT_DMA_EN, static_cast<uint32_t>(value));
}

int nodnic_port_set_promisc(nodnic_port* port, int on) {
	return nodnic_port_set(port, NODNIC_PORT_PROMISC_EN, static_cast<uint32_t>(on));
}

int nodnic_port_priv_init(nodnic_device* device, nodnic_port* port, uint8_t index) {
	// Only indexes 0 and 1 have an entry in PORT_OFFSETS.
	if (!device || !port || index > 1)
		return MLX_INVALID_PARAMETER;
	port->device = device;
	port->port_offset = device->nodnic_offset + PORT_OFFSETS[index];
	// Port numbers count from one while the index counts from zero.
	port->port_number = static_cast<uint8_t>(index + 1);
	port->send_doorbell = nodnic_port_db_cmd;
	// The receive doorbell is chosen once, here: a record in host memory if the adapter can read
	// it by DMA, otherwise a command write. nodnic_port_create_qp tests the same capability when
	// it allocates that record.
	port->recv_doorbell = device->support_rx_pi_dma ? nodnic_port_rx_db_record : nodnic_port_db_cmd;
	port->set_dma = nodnic_port_set_dma;
	uint8_t reset_needed = 0;
	// The query uses the device and port offset, so both are set above it. A failed read ends the
	// setup.
	int status = nodnic_port_read_reset_needed(port, &reset_needed);
	if (status)
		return status;
	// Makes the first nodnic_port_get_type call ask the adapter.
	port->type = NODNIC_PORT_TYPE_UNKNOWN;
	return MLX_SUCCESS;
}

// ---- event queue

int nodnic_port_allocate_eq(nodnic_port* port, uint8_t log_size) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	nodnic_eq* eq = &port->eq;
	// Only the low three bits of log_size count, so the size runs from 1 KiB to 128 KiB: 3 gives 8
	// KiB, and 8 wraps round to 1 KiB.
	eq->size = 0x400u << (log_size & 0x7);
	int status = mlx_dma_alloc(utils_of(port), eq->size, PAGE, &eq->buffer);
	if (status) {
		NODNIC_PRINT("nodnic_port_allocate_eq", "eq allocation error (Status = %d)\n", status);
		return status;
	}
	// The chain stops at the first failing step and keeps its status, so one cleanup below serves
	// all of them.
	if ((status = mlx_dma_map(utils_of(port), eq->buffer, eq->size, &eq->bus, nullptr))) {
		NODNIC_PRINT("nodnic_port_allocate_eq", "eq map error (Status = %d)\n", status);
	} else if ((status = nodnic_port_set(port, NODNIC_PORT_EQ_ADDR_LOW, low32(eq->bus)))) {
		NODNIC_PRINT("nodnic_port_allocate_eq", "failed to set eq addr low (Status = %d)\n", status);
	} else if ((status = nodnic_port_set(port, NODNIC_PORT_EQ_ADDR_HIGH, high32(eq->bus)))) {
		NODNIC_PRINT("nodnic_port_allocate_eq", "failed to set eq addr high (Status = %d)\n", status);
	}
	if (status)
		nodnic_port_free_eq(port);
	return status;
}

// Clearing the whole structure drops the buffer pointer, size and bus address together, so no
// stale address remains in the port.
int nodnic_port_free_eq(nodnic_port* port) {
	if (!port)
		return MLX_INVALID_PARAMETER;
	mlx_dma_free(utils_of(port), port->eq.size, &port->eq.buffer);
	port->eq = {};
	return MLX_SUCCESS;
}

// ---- doorbell records

int nodnic_port_allocate_dbr_dma(nodnic_port* port, nodnic_doorbell* doorbell, uint32_t low_address,
	uint32_t high_address) {
	if (!port || !doorbell)
		return MLX_INVALID_PARAMETER;
	void* record = nullptr;
	int status = mlx_dma_alloc(utils_of(port), DOORBELL_BYTES, PAGE, &record);
	if (status) {
		NODNIC_PRINT("nodnic_port_allocate_dbr_dma", "doorbell record dma allocation error (Status = %d)\n",
			status);
		return status;
	}
	// Stored before mapping because free_doorbell releases memory only when the record pointer is
	// set.
	doorbell->record = static_cast<uint32_t*>(record);
	if ((status = mlx_dma_map(utils_of(port), record, DOORBELL_BYTES, &doorbell->bus, &doorbell->map))) {
		NODNIC_PRINT("nodnic_port_allocate_dbr_dma", "doorbell record map dma error (Status = %d)\n", status);
	} else if ((status = nodnic_cmd_write(port->device, low_address, low32(doorbell->bus)))) {
		NODNIC_PRINT("nodnic_port_allocate_dbr_dma", "failed to set doorbell addr low (Status = %d)\n", status);
	} else if ((status = nodnic_cmd_write(port->device, high_address, high32(doorbell->bus)))) {
		NODNIC_PRINT("nodnic_port_allocate_dbr_dma", "failed to set doorbell addr high (Status = %d)\n", status);
	}
	if (status)
		free_doorbell(port, doorbell);
	return status;
}

int nodnic_port_allocate_ring_db_dma(nodnic_port* port, nodnic_ring* ring, nodnic_doorbell* doorbell) {
	if (!port || !ring)
		return MLX_INVALID_PARAMETER;
	// The ring's offset must already be set, since the registers are found from it. For the send
	// ring of port index 0 the low word lies at 0x100 + 0x80 + 0x1c = 0x19c from nodnic_offset.
	int status = nodnic_port_allocate_dbr_dma(port, doorbell, ring->offset + RING_DBR_LOW, ring->offset + RING_DBR_HIGH);
	if (status)
		NODNIC_PRINT("nodnic_port_allocate_ring_db_dma", "failed to allocate doorbell record dma (Status = %d)\n",
			status);
	return status;
}

// ---- completion queue

int nodnic_port_create_cq(nodnic_port* port, uint32_t bytes, nodnic_cq** out) {
	if (!port || !out)
		return MLX_INVALID_PARAMETER;
	void* record = nullptr;
	// The record is zeroed.
	int status = mlx_mem_zalloc(utils_of(port), sizeof(nodnic_cq), &record);
	if (status) {
		NODNIC_PRINT("nodnic_port_create_cq", "cq priv allocation error (Status = %d)\n", status);
		return status;
	}
	auto* cq = static_cast<nodnic_cq*>(record);
	if ((status = mlx_dma_alloc(utils_of(port), bytes, PAGE, &cq->buffer))) {
		NODNIC_PRINT("nodnic_port_create_cq", "cq allocation error (Status = %d)\n", status);
		mlx_mem_free(utils_of(port), &record);
		return status;
	}
	cq->size = bytes;
	if ((status = mlx_dma_map(utils_of(port), cq->buffer, bytes, &cq->bus, nullptr))) {
		NODNIC_PRINT("nodnic_port_create_cq", "cq map error (Status = %d)\n", status);
		goto fail;
	}
	// The arm doorbell is optional: a failure is printed and kept out of status, so the completion
	// queue is still created without it.
	if (port->device->uar_cq_arm) {
		int dbr = nodnic_port_allocate_dbr_dma(port, &port->cq_doorbell, port->port_offset + CQ_DBR_LOW,
			port->port_offset + CQ_DBR_HIGH);
		if (dbr)
			NODNIC_PRINT("nodnic_port_cq_dbr_dma_init", "failed to allocate doorbell record dma (Status = %d)\n",
				dbr);
	}
	// The field takes the address in 4 KiB pages, so the twelve low bits, zero through the
	// alignment, are shifted out: 0x12345000 becomes 0x12345.
	if ((status = nodnic_port_set(port, NODNIC_PORT_CQ_ADDR_LOW, low32(cq->bus) >> 12))) {
		NODNIC_PRINT("nodnic_port_create_cq", "cq set addr low error (Status = %d)\n", status);
		goto fail;
	}
	if ((status = nodnic_port_set(port, NODNIC_PORT_CQ_ADDR_HIGH, high32(cq->bus)))) {
		NODNIC_PRINT("nodnic_port_create_cq", "cq set addr high error (Status = %d)\n", status);
		goto fail;
	}
	*out = cq;
	return MLX_SUCCESS;
fail:
	// Safe to reach before the doorbell was set up, since a null record is skipped.
	free_doorbell(port, &port->cq_doorbell);
	mlx_dma_free(utils_of(port), cq->size, &cq->buffer);
	mlx_mem_free(utils_of(port), &record);
	return status;
}

int nodnic_port_destroy_cq(nodnic_port* port, nodnic_cq* cq) {
	if (!port || !cq)
		return MLX_INVALID_PARAMETER;
	// The doorbell record belongs to the port, not to the completion queue, so it is released
	// separately from the queue's own memory.
	if (port->device->uar_cq_arm)
		free_doorbell(port, &port->cq_doorbell);
	mlx_dma_free(utils_of(port), cq->size, &cq->buffer);
	void* record = cq;
	mlx_mem_free(utils_of(port), &record);
	return MLX_SUCCESS;
}

// ---- queue pair

int nodnic_port_create_qp(nodnic_port* port, uint32_t type, uint32_t send_bytes, uint32_t send_wqes,
	uint32_t recv_bytes, uint32_t recv_wqes, nodnic_qp** out) {
	if (!port || !out)
		return MLX_INVALID_PARAMETER;
	// The adapter gives its ring limit as a power of two, and both rings are checked against it
	// before anything is allocated.
	uint64_t max_ring = 1ull << port->device->log_max_ring_size;
	if (send_bytes > max_ring || recv_bytes > max_ring)
		return MLX_INVALID_PARAMETER;
	void* record = nullptr;
	int status = mlx_mem_zalloc(utils_of(port), sizeof(nodnic_qp), &record);
	if (status) {
		NODNIC_PRINT("nodnic_port_create_qp", "qp allocation error (Status = %d)\n", status);
		return status;
	}
	auto* qp = static_cast<nodnic_qp*>(record);
	// Only the Ethernet queue pair has ring areas.
	if (type != QP_TYPE_ETH) {
		mlx_mem_free(utils_of(port), &record);
		return MLX_INVALID_PARAMETER;
	}
	// Set before the doorbell and address steps, which compute their registers from these offsets.
	qp->send.offset = port->port_offset + SEND_RING;
	qp->receive.offset = port->port_offset + RECV_RING;

	if ((status = ring_buffer(port, &qp->send, send_bytes, "send wq allocation error", "send wq map error")))
		goto fail;
	if ((status = ring_buffer(port, &qp->receive, recv_bytes, "receive wq allocation error", "receive wq map error")))
		goto fail;
	// Here the record is required: nodnic_port_priv_init has already chosen
	// nodnic_port_rx_db_record for such an adapter, and without a record that function would drop
	// every receive doorbell.
	if (port->device->support_rx_pi_dma) {
		if ((status = nodnic_port_allocate_ring_db_dma(port, &qp->receive, &qp->receive.doorbell))) {
			NODNIC_PRINT("nodnic_port_rx_pi_dma_alloc", "rx doorbell dma allocation error (Status = %d)\n", status);
			NODNIC_PRINT("nodnic_port_create_qp", "receive db dma error (Status = %d)\n", status);
			goto fail;
		}
	}
	// The send record is optional, unlike the receive one. A failure is only printed and leaves
	// send_doorbell as it was; only success moves it to the record.
	if (port->device->uar_tx_doorbell && port->device->uar_offset) {
		int dbr = nodnic_port_allocate_ring_db_dma(port, &qp->send, &qp->send.doorbell);
		if (dbr)
			NODNIC_PRINT("nodnic_port_tx_dbr_dma_init", "tx doorbell dma allocation error (Status = %d)\n", dbr);
		else
			port->send_doorbell = nodnic_port_tx_db_record;
	}
	qp->send.wqe_count = send_wqes;
	qp->receive.wqe_count = recv_wqes;
	// Both rings are filled before their addresses are written below, so the adapter is never
	// pointed at leftover memory. The send ring starts as all ones, the receive ring as zeros.
	memset(qp->send.buffer, 0xff, send_bytes);
	memset(qp->receive.buffer, 0, recv_bytes);
	if ((status = ring_address(port, &qp->send, "send")))
		goto fail;
	if ((status = ring_address(port, &qp->receive, "receive")))
		goto fail;
	*out = qp;
	return MLX_SUCCESS;
fail:
	// Also frees the zero-allocated qp itself, so it must not be used afterwards; doorbells not
	// yet allocated are still null and are skipped.
	nodnic_port_destroy_qp(port, type, qp);
	return status;
}

// Takes the queue pair's memory and its record, so the caller's pointer is dead after a successful
// return. The type argument is ignored.
int nodnic_port_destroy_qp(nodnic_port* port, uint32_t, nodnic_qp* qp) {
	if (!port || !qp)
		return MLX_INVALID_PARAMETER;
	free_doorbell(port, &qp->receive.doorbell);
	free_doorbell(port, &qp->send.doorbell);
	free_ring(port, &qp->send);
	free_ring(port, &qp->receive);
	void* record = qp;
	mlx_mem_free(utils_of(port), &record);
	return MLX_SUCCESS;
}

// ---- doorbells

int nodnic_port_db_cmd(nodnic_port* port, nodnic_ring* ring, uint16_t counter) {
	// The counter goes in bits 8 to 23 of the doorbell word: 5 is written as 0x500.
	nodnic_cmd_write(port->device, ring->offset + RING_DOORBELL, static_cast<uint32_t>(counter) << 8);
	return MLX_SUCCESS;
}

// Writes host memory, not a register. The counter is widened to 32 bits and stored big-endian, so
// 5 becomes the bytes 00 00 00 05.
int nodnic_port_rx_db_record(nodnic_port*, nodnic_ring* ring, uint16_t counter) {
	if (ring->doorbell.record)
		ring->doorbell.record[0] = htonl(counter);
	return MLX_SUCCESS;
}

int nodnic_port_tx_db_record(nodnic_port*, nodnic_ring* ring, uint16_t counter) {
	// The send counter uses the second word of its record and the receive counter the first,
	// although each ring has a record of its own.
	if (ring->doorbell.record)
		ring->doorbell.record[1] = htonl(counter);
	return MLX_SUCCESS;
}

// ---- MAC filters

int nodnic_port_add_mac_filter(nodnic_port* port, const uint8_t* value) {
	if (!port || !value)
		return MLX_INVALID_PARAMETER;
	static constexpr uint8_t zero[8] = {};
	int free_index = -1;
	for (unsigned int i = 0; i < NODNIC_MAC_FILTERS; i++) {
		// A value already held is refused. An all-zero value is refused too: it equals an empty
		// slot here, or finds no free slot below.
		if (memcmp(port->mac_filters[i], value, 8) == 0)
			return MLX_FAILED;
		// Remembers the first empty slot but keeps looping, since a duplicate may sit in a later
		// one.
		if (free_index < 0 && memcmp(port->mac_filters[i], zero, 8) == 0)
			free_index = static_cast<int>(i);
	}
	if (free_index < 0)
		return MLX_FAILED;
	uint32_t enabled = 0;
	int status = nodnic_port_query(port, NODNIC_PORT_MAC_FILTERS_EN, &enabled);
	if (status)
		return status;
	// The adapter's enable bits must agree with the local table: a slot that is empty here but
	// enabled there is not overwritten.
	if (enabled & (1u << free_index))
		return MLX_FAILED;
	auto i = static_cast<uint32_t>(free_index);
	memcpy(port->mac_filters[i], value, 8);
	uint32_t high = 0, low = 0;
	// The filter is handled as 8 bytes: bytes 4 to 7 form the high word and bytes 0 to 3 the low
	// one, copied without a byte swap.
	memcpy(&high, value + 4, 4);
	memcpy(&low, value, 4);
	// The enable bit is set last, so the adapter does not match against a half-written address. If
	// any of the three writes fails, the local slot is emptied again and can be reused.
	if ((status = nodnic_cmd_write(port->device, port->port_offset + MAC_FILTER_HIGH + 8 * i, high)) ||
		(status = nodnic_cmd_write(port->device, port->port_offset + MAC_FILTER_LOW + 8 * i, low)) ||
		(status = nodnic_port_set(port, NODNIC_PORT_MAC_FILTERS_EN, enabled | (1u << i)))) {
		memset(port->mac_filters[i], 0, 8);
		return status;
	}
	return MLX_SUCCESS;
}

int nodnic_port_remove_mac_filter(nodnic_port* port, const uint8_t* value) {
	if (!port || !value)
		return MLX_INVALID_PARAMETER;
	for (uint32_t i = 0; i < NODNIC_MAC_FILTERS; i++) {
		if (memcmp(port->mac_filters[i], value, 8) != 0)
			continue;
		uint32_t enabled = 0;
		int status = nodnic_port_query(port, NODNIC_PORT_MAC_FILTERS_EN, &enabled);
		if (status)
			return status;
		// A filter held locally but not enabled in the adapter is reported as a failure, and its
		// slot stays as it was.
		if (!(enabled & (1u << i)))
			return MLX_FAILED;
		memset(port->mac_filters[i], 0, 8);
		// Clears just this slot's bit: with slots 0 and 2 enabled, removing slot 2 turns 5 into 1.
		// The address words in the adapter stay, and nodnic_port_add_mac_filter overwrites them on
		// reuse.
		return nodnic_port_set(port, NODNIC_PORT_MAC_FILTERS_EN, enabled & ~(1u << i));
	}
	return MLX_FAILED;
}

} // namespace nimb
