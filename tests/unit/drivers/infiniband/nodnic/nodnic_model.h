// A newer Mellanox adapter in NODNIC mode on the fake PCI bus, as its
// configuration-space gateway shows it: the vendor capability (id 9) with
// its semaphore, space select and address/data registers; the ICMD space
// (control word, mailbox, register access 0x9001 for port MTU and port
// speed, the virtual MAC query 0x9003) behind the ICMD semaphore space;
// and the NODNIC command space with its device words and port areas.  The
// Ethernet port moves frames between the wire and the rings in host memory
// that the driver points it at: 64-byte send descriptors and 64-byte
// completion entries in the layout of the Connect-IB family's NODNIC
// callbacks, 16-byte receive descriptors.
//
// Checked (a word unlike the documented one goes on `wrong` and the
// access or frame is refused): every gateway access is made by the
// semaphore's holder with the width of its register; an address flag of 1
// means write; ICMD runs only with the ICMD semaphore held and a register
// frame's header as documented; a send or receive descriptor's every word;
// rings sized as their address words say; a doorbell only on a ring whose
// address is set; sends only with network and DMA enabled; the event
// queue, completion queue and rings set before DMA is enabled; bits of a
// port word that are the adapter's (state, link type, reset, MAC, CQ
// size, QPN) kept by every read-modify-write.
//
// Not modelled: the UAR (the model offers no UAR doorbells, no CQ arming
// through the UAR and no receive doorbell record unless `rx_pi_dma`),
// events on the event queue (the driver never reads it), MAC filters
// beyond storing their words, interrupts.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host_pci.h"

namespace hw_test {

struct nodnic_model {
	static constexpr uint32_t NODNIC_AREA = 0x1000;

	// The function's device id: any adapter of the family with this gateway.
	explicit nodnic_model(uint32_t busdevfn = 0x0a00, uint16_t device = 0x1015);
	~nodnic_model();
	nodnic_model(const nodnic_model&) = delete;
	nodnic_model& operator=(const nodnic_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	// Where the vendor capability sits in configuration space.
	uint32_t cap = 0;
	// Off: no traces kept (a long-running or long-polling use).
	bool tracing = true;

	// What the adapter offers.
	bool nodnic_supported = true;
	uint8_t revision = 1;
	uint8_t num_ports = 1;
	bool promisc_supported = true;
	uint8_t log_eq_size = 1;
	uint8_t log_max_ring_size = 16;
	bool rx_pi_dma = false;
	uint32_t lkey = 0x00c0ffee;
	uint64_t guid = 0x0002c90300a1b2c3ull;
	uint8_t link_type = 1;	// 1 Ethernet
	uint8_t log_cq_size = 8;
	uint32_t qpn = 0x4a1;
	uint8_t mac[6] = { 0x02, 0x15, 0xb3, 0x10, 0x15, 0x01 };
	uint32_t icmd_max = 0x340;
	// Reads of 0x1fc that show the initialising bit after each switch.
	unsigned int init_reads = 1;
	// A NODNIC address whose gateway read never completes (0: none).
	uint32_t stuck_address = 0;
	// ICMD: the control word shows busy before it is started; a status.
	bool icmd_busy = false;
	uint8_t icmd_status = 0;
	bool link_up = true;
	// Reads of the gateway and of the ICMD semaphore that show another
	// agent holding it, before it is free.
	unsigned int gateway_busy_reads = 0;
	unsigned int icmd_busy_reads = 0;

	// The port-MTU and port-speed registers as last written.
	int mtu_port = -1;
	uint32_t mtu = 0;
	std::vector<uint8_t> speed_written;

	// Gateway traffic: every configuration access to the capability, as
	// "R+0c/32=00000000" or "W+04/16=0004" (offset from the capability).
	std::vector<std::string> config_trace;
	// Words moved through the gateway: "R4:000001fc=..." / "W3:00000000=...".
	std::vector<std::string> gateway_trace;
	// Writes to command-space word 0x14, in order.
	std::vector<uint32_t> interface_writes;

	std::vector<std::string> wrong;
	uint32_t dma_faults = 0;
	std::vector<std::vector<uint8_t>> sent;
	uint32_t dropped = 0;

	// A frame from the wire: false while no receive descriptor is posted.
	bool receive(const std::vector<uint8_t>& frame);
	void set_link(bool up);
	// A completion for a QPN the driver never made, written before the next.
	void stray_completion();
	// The next receive completion reports this byte count instead.
	int64_t forged_byte_count = -1;

	// Command-space words as the adapter holds them.
	uint32_t word(uint32_t address) const;
	void set_word(uint32_t at, uint32_t value) { space4[at] = value; }
	uint32_t port_word(unsigned int port, uint32_t offset) const { return word(port_base(port) + offset); }
	static uint32_t port_base(unsigned int port) { return NODNIC_AREA + (port ? 0x280 : 0x100); }

	// Configuration-space side.
	bool config_read(uint32_t offset, unsigned int width, uint32_t* value);
	void config_write(uint32_t offset, unsigned int width, uint32_t value);

private:
	uint32_t gw_read(uint16_t space, uint32_t address);
	void gw_write(uint16_t space, uint32_t address, uint32_t value);
	uint32_t nodnic_read(uint32_t address);
	void nodnic_write(uint32_t address, uint32_t value);
	void icmd_run();
	void port_written(unsigned int port, uint32_t offset, uint32_t old, uint32_t value);
	void send_doorbell(unsigned int port, uint32_t counter);
	void write_cqe(unsigned int port, const uint8_t* cqe);
	bool port_running(unsigned int port) const;
	void reset_port_words();

	// Gateway registers.
	uint16_t space = 0;
	uint32_t semaphore = 0, counter = 0x100, address = 0, data = 0;
	// ICMD.
	uint32_t icmd_semaphore = 0, icmd_ctrl = 0;
	std::map<uint32_t, uint32_t> mailbox;
	// NODNIC space.
	std::map<uint32_t, uint32_t> space4;
	bool nodnic_mode = false;
	unsigned int initialising = 0;

	struct port_state {
		uint32_t send_taken = 0;	// descriptors taken from the send ring
		uint32_t recv_taken = 0;	// descriptors filled on the receive ring
		uint32_t recv_posted = 0;	// producer counter of the receive ring
		uint32_t cq_written = 0;	// completion entries written
		bool stray = false;
	} ports[2];
};

} // namespace hw_test
