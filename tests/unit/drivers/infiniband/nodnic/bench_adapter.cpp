// Bench callbacks (see the header).
#include "drivers/infiniband/nodnic/bench_adapter.h"

#include <cstring>

#include "core/iobuf.h"

namespace hw_test {

namespace {

using namespace nimb;

uint32_t be32(const uint8_t* p) {
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
	       p[3];
}
void put_be32(uint8_t* p, uint32_t v) {
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The last byte carries the opcode in its high nibble and the owner bit in bit 0: 0x20 gives
// opcode 2, a receive with owner 0. Opcodes 0xe and 0xf are errors, which return early and leave
// wqe_counter and byte_count as they were.
int fill_completion(void* entry, nodnic_cqe_info* info) {
	auto* e = static_cast<const uint8_t*>(entry);
	info->owner = e[0x3f] & 1;
	uint32_t opcode = e[0x3f] >> 4;
	info->is_error = opcode > 0xd;
	if (info->is_error) {
		info->syndrome = e[0x37];
		info->vendor_syndrome = e[0x36];
		info->is_send = 0;
		info->qpn = be32(e + 0x20) & 0xffffff;
		return 0;
	}
	info->is_send = opcode == 0;
	info->wqe_counter = static_cast<uint32_t>(e[0x3c] << 8 | e[0x3d]);
	info->byte_count = be32(e + 0x2c);
	info->qpn = be32(e + (info->is_send ? 0x38 : 0x20)) & 0xffffff;
	return 0;
}

// Owner starts at 1 because the model's first pass over the queue writes 0, so an entry not yet
// written differs from a completed one.
int cqe_set_owner(void* entries, uint32_t count) {
	auto* e = static_cast<uint8_t*>(entries);
	for (uint32_t i = 0; i < count; i++) {
		static constexpr uint8_t tail[4] = { 0, 0, 0, 1 };
		std::memcpy(e + 64 * i + 0x3c, tail, 4);
	}
	return 0;
}

size_t cqe_size() { return 64; }

int fill_eth_send_wqe(ib_port* ibdev, ib_qpair* qp, const ib_path_address*, io_buffer* iobuf, void* wqe,
	uint32_t index) {
	auto* d = static_cast<uint8_t*>(wqe);
	std::memset(d, 0, 64);
	tarnwick_nodnic_port* tport = tarnwick_nodnic_port_of(ibdev);
	nodnic_qp* rings = static_cast<tarnwick_nodnic_qp*>(qp->driver_priv)->nodnic_queue_pair;
	uint32_t qpn = 0;
	int status = nodnic_port_get_qpn(&tport->port, &rings->send, &qpn);
	if (status)
		return status;
	// Only the low 16 bits of the index fit: index 0x1ff gives 0x0001ff0a, and 0x10000 gives the
	// same word as 0.
	put_be32(d + 0x00, ((index << 8) & 0xffff00) | 0x0a);
	put_be32(d + 0x04, (qpn << 8) | 4);
	d[0x0b] = 0x0c;
	d[0x1c] = 0;
	d[0x1d] = 18;
	// The first 18 bytes travel inside the descriptor. The pull has to come before the length and
	// address are taken, since those describe only the remainder: a 100-byte frame leaves 82 bytes
	// to fetch.
	std::memcpy(d + 0x1e, iobuf->data, 18);
	io_buffer_pull(iobuf, 18);
	put_be32(d + 0x30, static_cast<uint32_t>(io_buffer_length(iobuf)));
	put_be32(d + 0x34, tarnwick_nodnic_of(ibdev)->device.lkey);
	uint64_t address = reinterpret_cast<uintptr_t>(iobuf->data);
	put_be32(d + 0x38, static_cast<uint32_t>(address >> 32));
	put_be32(d + 0x3c, static_cast<uint32_t>(address));
	return 0;
}

} // namespace

const nodnic_adapter_callbacks bench_nodnic_callbacks = {
	fill_completion,
	cqe_set_owner,
	cqe_size,
	{ nullptr, nullptr, nullptr, nullptr, fill_eth_send_wqe },
	tarnwick_nodnic_eth_irq,
	nullptr,
};

} // namespace hw_test
