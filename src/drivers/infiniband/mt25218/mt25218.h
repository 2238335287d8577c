// MT25218/MT25204 host channel adapters: the firmware's command register in
// BAR 0, the firmware area and context memory (ICM) in host memory, the
// memory region, event queue and special queue pairs, and the adapter's
// probe, open and close.  Both ids are driven the same way, with two ports.
#pragma once

#include "core/dma.h"
#include "net/infiniband/infiniband.h"

namespace nimb {

struct pci_device;

// Device limits, from the query-device-limits command.
struct mt25218_limits {
	uint32_t reserved_qps;
	unsigned long qpc_entry_size;
	unsigned long eqpc_entry_size;
	uint32_t reserved_srqs;
	unsigned long srqc_entry_size;
	uint32_t reserved_ees;
	unsigned long eec_entry_size;
	unsigned long eeec_entry_size;
	uint32_t reserved_cqs;
	unsigned long cqc_entry_size;
	uint32_t reserved_eqs;
	uint32_t reserved_mtts;
	unsigned long mtt_entry_size;
	uint32_t reserved_mrws;
	unsigned long mpt_entry_size;
	uint32_t reserved_rdbs;
	unsigned long eqc_entry_size;
	uint32_t reserved_uars;
	unsigned long uar_scratch_entry_size;
};

// Where each table lies in ICM, as the initialise-adapter command is told.
struct mt25218_icm_layout {
	unsigned int log_qps, log_srqs, log_ees, log_cqs, log_eqs, log_mtts, log_mpts, log_rdbs, log_uars;
	uint64_t qpc, eqpc, cqc, eqc, eec, srqc, mpt, rdb, eeec, mc, mtt, uar_scratch;
	uint64_t icm_len;
	uint64_t uar_context;
	uint64_t db_rec_offset;
};

struct mt25218_eq {
	uint8_t* entries;
	dma_mapping map;
	uint32_t size;
	unsigned long eqn;
	unsigned long next_idx;
	volatile uint8_t* doorbell;
};

struct mt25218_device {
	pci_device* pci;
	volatile uint8_t* config;
	volatile uint8_t* uar;
	volatile uint8_t* eq_ci_doorbells;
	uint8_t* mailbox_in;
	uint8_t* mailbox_out;
	dma_mapping mailbox_in_map, mailbox_out_map;
	uint32_t open_count;
	size_t firmware_len;
	void* firmware_area;
	dma_mapping firmware_map;
	size_t icm_len, icm_aux_len;
	void* icm;
	dma_mapping icm_map;
	uint64_t db_rec_offset;
	uint8_t* db_rec;
	dma_mapping db_rec_map;
	mt25218_eq eq;
	unsigned long lkey;
	uint32_t cq_inuse, qp_inuse;
	mt25218_limits limits;
	unsigned long special_qpn_base;
	unsigned long qpn_base;
	ib_port* ports[2];
};

// The highest set bit's position (1 for bit 0), 0 for 0.
unsigned int mt25218_fls(uint32_t x);

// The ICM layout for these limits.
void mt25218_layout(const mt25218_limits* limits, mt25218_icm_layout* layout);

// Chunks of page memory mapped to the adapter (the map commands' mapper).
using mt25218_mapper = int (*)(mt25218_device* mt, uint64_t virt, uint64_t phys, unsigned int log_size);
int mt25218_map_area(mt25218_device* mt, mt25218_mapper mapper, uint64_t virt, uint64_t start, uint64_t len);

int mt25218_command(mt25218_device* mt, uint32_t command, unsigned int op_mod, const void* in, uint32_t in_mod,
	void* out);

int mt25218_start(mt25218_device* mt, bool running);
void mt25218_stop(mt25218_device* mt);

int mt25218_local_mad(ib_port* port, uint8_t* mad);

int mt25218_bitmask_alloc(uint32_t* bitmask);
void mt25218_bitmask_free(uint32_t* bitmask, int index);

int mt25218_probe(pci_device* pci);
void mt25218_remove(pci_device* pci);
int mt25218_open(ib_port* port);
void mt25218_close(ib_port* port);

// The port operations (the queues' in mt25218_ib.cpp).
extern const ib_port_operations mt25218_ib_operations;

} // namespace nimb
