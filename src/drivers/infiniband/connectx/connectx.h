// ConnectX, ConnectX-2 and ConnectX-3 host channel adapters.  The adapter
// runs its own firmware, reached through a command register in BAR 0; the
// driver gives it host memory for its firmware area and its context
// memory (ICM), then creates queues by command.  Each port is presented
// either as an InfiniBand port or as an Ethernet device running on a raw
// Ethernet queue pair; the adapter runs only while a port is open.
#pragma once

#include "core/nvo.h"
#include "drivers/bus/nvsvpd.h"
#include "drivers/bus/pci.h"
#include "net/infiniband/infiniband.h"
#include "net/netdevice.h"

namespace nimb {

struct connectx_device;

// Command words: opcode, mailbox bits and lengths in bytes.
constexpr uint32_t connectx_cmd(uint32_t opcode, bool in_mbox, uint32_t in_len, bool out_mbox, uint32_t out_len) {
	return opcode | (in_mbox ? 0x1000u : 0u) | (out_mbox ? 0x2000u : 0u) | (in_len / 4) << 14 | (out_len / 4) << 23;
}
constexpr uint32_t connectx_cmd_opcode(uint32_t cmd) { return cmd & 0xfff; }
constexpr uint32_t connectx_cmd_in_len(uint32_t cmd) { return (cmd >> 12) & 0x7fc; }
constexpr uint32_t connectx_cmd_out_len(uint32_t cmd) { return (cmd >> 21) & 0x7fc; }

inline constexpr uint32_t CX_QUERY_DEV_CAP = connectx_cmd(0x003, false, 0, true, 256);
inline constexpr uint32_t CX_QUERY_FW = connectx_cmd(0x004, false, 0, true, 256);
inline constexpr uint32_t CX_INIT_HCA = connectx_cmd(0x007, true, 512, false, 0);
inline constexpr uint32_t CX_CLOSE_HCA = connectx_cmd(0x008, false, 0, false, 0);
inline constexpr uint32_t CX_INIT_PORT = connectx_cmd(0x009, false, 0, false, 0);
inline constexpr uint32_t CX_CLOSE_PORT = connectx_cmd(0x00a, false, 0, false, 0);
inline constexpr uint32_t CX_SET_PORT = connectx_cmd(0x00c, true, 1024, false, 0);
inline constexpr uint32_t CX_SW2HW_MPT = connectx_cmd(0x00d, true, 64, false, 0);
inline constexpr uint32_t CX_HW2SW_MPT = connectx_cmd(0x00f, false, 0, false, 0);
inline constexpr uint32_t CX_WRITE_MTT = connectx_cmd(0x011, true, 24, false, 0);
inline constexpr uint32_t CX_MAP_EQ = connectx_cmd(0x012, false, 8, false, 0);
inline constexpr uint32_t CX_SW2HW_EQ = connectx_cmd(0x013, true, 64, false, 0);
inline constexpr uint32_t CX_HW2SW_EQ = connectx_cmd(0x014, false, 0, true, 64);
inline constexpr uint32_t CX_SW2HW_CQ = connectx_cmd(0x016, true, 64, false, 0);
inline constexpr uint32_t CX_HW2SW_CQ = connectx_cmd(0x017, false, 0, true, 64);
inline constexpr uint32_t CX_RST2INIT_QP = connectx_cmd(0x019, true, 512, false, 0);
inline constexpr uint32_t CX_INIT2RTR_QP = connectx_cmd(0x01a, true, 512, false, 0);
inline constexpr uint32_t CX_RTR2RTS_QP = connectx_cmd(0x01b, true, 512, false, 0);
inline constexpr uint32_t CX_RTS2RTS_QP = connectx_cmd(0x01c, true, 512, false, 0);
inline constexpr uint32_t CX_2RST_QP = connectx_cmd(0x021, false, 0, false, 0);
inline constexpr uint32_t CX_CONF_SPECIAL_QP = connectx_cmd(0x023, false, 0, false, 0);
inline constexpr uint32_t CX_MAD_IFC = connectx_cmd(0x024, true, 512, true, 512);
inline constexpr uint32_t CX_READ_MCG = connectx_cmd(0x025, false, 0, true, 64);
inline constexpr uint32_t CX_WRITE_MCG = connectx_cmd(0x026, true, 64, false, 0);
inline constexpr uint32_t CX_MGID_HASH = connectx_cmd(0x027, true, 16, false, 8);
inline constexpr uint32_t CX_QUERY_PORT = connectx_cmd(0x043, false, 0, true, 64);
inline constexpr uint32_t CX_SENSE_PORT = connectx_cmd(0x04d, false, 0, false, 8);
inline constexpr uint32_t CX_RUN_FW = connectx_cmd(0xff6, false, 0, false, 0);
inline constexpr uint32_t CX_UNMAP_ICM = connectx_cmd(0xff9, false, 8, false, 0);
inline constexpr uint32_t CX_MAP_ICM = connectx_cmd(0xffa, true, 16, false, 0);
inline constexpr uint32_t CX_UNMAP_ICM_AUX = connectx_cmd(0xffb, false, 0, false, 0);
inline constexpr uint32_t CX_MAP_ICM_AUX = connectx_cmd(0xffc, true, 16, false, 0);
inline constexpr uint32_t CX_SET_ICM_SIZE = connectx_cmd(0xffd, false, 8, false, 8);
inline constexpr uint32_t CX_UNMAP_FA = connectx_cmd(0xffe, false, 0, false, 0);
inline constexpr uint32_t CX_MAP_FA = connectx_cmd(0xfff, true, 16, false, 0);

// Register offsets in BAR 0 and BAR 2.
inline constexpr size_t CX_CONFIG_LEN = 0x100000;
// The send doorbell sits in user access page 128, just past the first
// 512 KiB of BAR 2: the mapping takes that page too.
inline constexpr size_t CX_UAR_LEN = 0x81000;
inline constexpr uint32_t CX_HCR = 0x80680;
inline constexpr uint32_t CX_RESET = 0xf0010;
inline constexpr uint32_t CX_RESET_MAGIC = 0x01000001;
inline constexpr uint32_t CX_EQ_DOORBELL_BASE = 0x800;
inline constexpr uint32_t CX_SEND_DOORBELL = 0x80014;
inline constexpr uint32_t CX_HCR_GO = 0x800000;
inline constexpr uint32_t CX_HCR_TOGGLE_SHIFT = 21;

// Limits of the record.
inline constexpr unsigned int CX_MAX_PORTS = 2;
inline constexpr unsigned int CX_MAX_CQS = 8;
inline constexpr unsigned int CX_MAX_QPS = 8;
inline constexpr unsigned int CX_MAX_MTTS = 64;
inline constexpr unsigned int CX_NUM_EQES = 8;
inline constexpr size_t CX_MAILBOX_LEN = 1024;
inline constexpr uint32_t CX_PD = 0x123456;

struct connectx_icm_region {
	uint64_t offset;
	uint64_t len;
};

struct connectx_mtt {
	uint32_t first;
	uint32_t pages;
	uint32_t base_addr;
	uint32_t page_offset;
};

struct connectx_eq {
	uint8_t* entries;
	size_t size;
	connectx_mtt mtt;
	uint32_t eqn;
	uint32_t next_idx;
	volatile uint8_t* doorbell;
};

struct connectx_port_kind {
	int (*register_port)(connectx_device* cx, unsigned int index);
	void (*state_change)(connectx_device* cx, unsigned int index, int link_up);
	void (*unregister_port)(connectx_device* cx, unsigned int index);
};

struct connectx_port {
	ib_port* ibdev;
	net_device* netdev;
	ib_cqueue* eth_cq;
	ib_qpair* eth_qp;
	uint8_t eth_mac[6];
	const connectx_port_kind* kind;
	nvo_block nvo;
};

struct connectx_device {
	pci_device* pci;
	volatile uint8_t* config;
	volatile uint8_t* uar;
	uint32_t toggle;
	uint8_t* mailbox_in;
	uint8_t* mailbox_out;
	uint32_t open_count;
	size_t firmware_len;
	void* firmware_area;
	connectx_icm_region icm_map[5];
	size_t icm_len;
	size_t icm_aux_len;
	void* icm;
	connectx_eq eq;
	uint64_t last_port_poll;
	uint32_t lkey;
	uint32_t cq_inuse[1];
	uint32_t qp_inuse[1];
	uint32_t mtt_inuse[2];
	// Capabilities.
	uint32_t reserved_qps, reserved_srqs, reserved_cqs, reserved_eqs;
	uint32_t reserved_mtts, reserved_mrws;
	uint32_t num_ports;
	uint32_t port_sensing;
	uint32_t reserved_uars;
	uint32_t qpc_entry_size, altc_entry_size, auxc_entry_size;
	uint32_t cqc_entry_size, eqc_entry_size;
	uint32_t cmpt_entry_size, srqc_entry_size;
	uint32_t dmpt_entry_size, mtt_entry_size;
	uint32_t special_qpn_base;
	uint32_t qpn_base;
	nvs_vpd_device vpd;
	connectx_port ports[CX_MAX_PORTS];
};

// Commands, firmware and context memory.
int connectx_command(connectx_device* cx, uint32_t command, unsigned int op_mod, const void* in, uint32_t in_mod,
	void* out);
int connectx_command_wait(connectx_device* cx);
int connectx_map_area(connectx_device* cx, uint32_t mapper, uint64_t virt, uint64_t start, uint64_t len);
int connectx_reset(connectx_device* cx);
int connectx_firmware_start(connectx_device* cx);
void connectx_firmware_stop(connectx_device* cx);
int connectx_hca_start(connectx_device* cx, bool running);
void connectx_hca_stop(connectx_device* cx);
int connectx_hca_get(connectx_device* cx);
void connectx_hca_put(connectx_device* cx);
int connectx_bits_alloc(uint32_t* bits, unsigned int count, unsigned int run);
void connectx_bits_free(uint32_t* bits, unsigned int first, unsigned int run);
int connectx_mtt_alloc(connectx_device* cx, const void* buffer, size_t len, connectx_mtt* mtt);
void connectx_mtt_free(connectx_device* cx, connectx_mtt* mtt);
void connectx_eq_destroy(connectx_device* cx);
void connectx_icm_unmap(connectx_device* cx);
void connectx_parse_dev_cap(connectx_device* cx, const uint8_t* out);
connectx_device* connectx_device_alloc();
void connectx_device_free(connectx_device* cx);

// Queues, descriptors and completions.
extern const ib_port_operations connectx_ib_operations;
int connectx_local_mad(ib_port* port, uint8_t* mad);
// For a port someone still holds once the adapter is stopped for good:
// frees what the driver keeps for its queues and gives it operations
// that reach nothing.
void connectx_port_release(ib_port* port);
// The static rate code a descriptor or context carries.
uint32_t connectx_static_rate(const ib_path_address* av);
// Fills bytes 0x04 on of a 128-byte send descriptor; returns the opcode.
int connectx_send_wqe_build(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf,
	uint8_t* wqe);
inline constexpr unsigned int CX_GRH_LEN = 40;

// Probe, ports and Ethernet mode.
extern const connectx_port_kind connectx_port_kind_ib;
extern const connectx_port_kind connectx_port_kind_eth;
int connectx_probe(pci_device* pci);
void connectx_remove(pci_device* pci);

inline connectx_device* connectx_of(ib_port* port) { return static_cast<connectx_device*>(port->driver_priv); }

// Big-endian words of adapter-visible memory.
inline void cx_put32(void* at, size_t offset, uint32_t value) {
	auto* p = static_cast<uint8_t*>(at) + offset;
	p[0] = static_cast<uint8_t>(value >> 24);
	p[1] = static_cast<uint8_t>(value >> 16);
	p[2] = static_cast<uint8_t>(value >> 8);
	p[3] = static_cast<uint8_t>(value);
}
inline uint32_t cx_get32(const void* at, size_t offset) {
	const auto* p = static_cast<const uint8_t*>(at) + offset;
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
		static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t cx_bus(const volatile void* p) { return reinterpret_cast<uintptr_t>(p); }
// A 64-bit address as two words at offset and offset + 4, the low word
// with the bits of `clear` cleared.
inline void cx_put_addr(void* at, size_t offset, uint64_t address, uint32_t clear = 0) {
	cx_put32(at, offset, static_cast<uint32_t>(address >> 32));
	cx_put32(at, offset + 4, static_cast<uint32_t>(address) & ~clear);
}
inline unsigned int cx_fls(uint64_t x) { return x ? 64 - static_cast<unsigned int>(__builtin_clzll(x)) : 0; }

} // namespace nimb
