// The pseudo adapter against a model of its three ports, and the skeleton
// driver that always declines.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/bus/pci.h"
#include "drivers/net/pnic/pnic.h"
#include "drivers/net/skeleton/skeleton.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

constexpr uint16_t IO_BASE = 0xc100;
const uint8_t MAC[6] = { 0xfe, 0xfe, 0x00, 0x01, 0x02, 0x03 };

// The pseudo adapter's 16-bit ports from the I/O base, its status word for
// success and its commands.
constexpr uint64_t REG_COMMAND = 0, REG_LENGTH = 2, REG_DATA = 4;
constexpr uint16_t STATUS_OK = 0x4f4b;
constexpr uint16_t CMD_API_VERSION = 1, CMD_READ_MAC = 2, CMD_RESET = 3, CMD_TRANSMIT = 4, CMD_RECEIVE = 5,
		   CMD_RECEIVE_QUEUE_LENGTH = 6, CMD_INTERRUPT_CONTROL = 7;

// Commands through the command register, their input through the length
// and data registers, their output read back byte by byte.  Checked: a
// command's input is as long as the length written before it, commands
// without input carry none, the interrupt control byte is 0 or 1.
struct pnic_model {
	// The handler keeps a pointer to this object, so the model must stay at one address while the
	// ports are mapped; the fixture holds it through a unique_ptr. The BAR value carries the I/O
	// space flag along with the base.
	pnic_model() {
		fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 6, 0), 0xfefe, 0xefef, 0x020000, 0);
		nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, 16);
		handler = { read, write, this };
		nimb::host_io_map_ports(IO_BASE, 16, &handler);
	}
	~pnic_model() { nimb::host_io_unmap(&handler); }
	// Reads of the status and the length change nothing, while each data read moves out_pos on by
	// one byte. Reading past the end of the output yields 0xff and is not recorded in `wrong`.
	static uint64_t read(void* context, uint64_t offset, unsigned int) {
		auto* m = static_cast<pnic_model*>(context);
		if (offset == REG_COMMAND)
			return m->status;
		if (offset == REG_LENGTH)
			return m->out.size();
		if (offset == REG_DATA) {
			if (m->out_pos >= m->out.size())
				return 0xff;
			return m->out[m->out_pos++];
		}
		return ~uint64_t{0};
	}
	static void write(void* context, uint64_t offset, unsigned int, uint64_t value) {
		auto* m = static_cast<pnic_model*>(context);
		if (offset == REG_LENGTH) {
			// A length write starts a new input, so it has to come before the data bytes; bytes
			// pushed earlier are thrown away.
			m->in.clear();
			m->in_len = static_cast<uint16_t>(value);
			m->have_len = true;
		} else if (offset == REG_DATA) {
			m->in.push_back(static_cast<uint8_t>(value));
		} else if (offset == REG_COMMAND) {
			m->command(static_cast<uint16_t>(value));
		}
	}
	void command(uint16_t cmd) {
		bool takes_input = cmd == CMD_TRANSMIT || cmd == CMD_INTERRUPT_CONTROL;
		// The first half catches a length that is missing as well as one that is not wanted. A
		// transmit with length 60 and 59 data bytes is recorded as "command 4 with input of 59
		// bytes, length 60". The command still runs afterwards, and the entries become failures in
		// TearDown.
		if (takes_input != have_len || (have_len && in.size() != in_len))
			wrong.push_back("command " + std::to_string(cmd) + " with input of " + std::to_string(in.size()) +
					" bytes, length " + (have_len ? std::to_string(in_len) : "not written"));
		if (cmd == CMD_INTERRUPT_CONTROL && (in.size() != 1 || in[0] > 1))
			wrong.push_back("interrupt control input");
		// Every command uses up the length, so the next one with input has to write its own. The
		// input bytes stay, because transmit and interrupt control copy them below.
		have_len = false;
		out.clear();
		out_pos = 0;
		status = STATUS_OK;
		switch (cmd) {
		// Low byte first: 0x0100 goes out as 0x00, 0x01, which the driver reports as 1.0.
		case CMD_API_VERSION: out = { static_cast<uint8_t>(api), static_cast<uint8_t>(api >> 8) }; break;
		case CMD_READ_MAC: out.assign(MAC, MAC + 6); break;
		case CMD_TRANSMIT:
			sent.push_back(in);
			status = xmit_status;
			break;
		case CMD_RECEIVE_QUEUE_LENGTH: {
			// When endless, the queue length is 1 however many frames were taken, so only a limit
			// in the driver can end its receive loop.
			uint16_t n = endless ? 1 : static_cast<uint16_t>(queue.size());
			out = { static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8) };
			break;
		}
		case CMD_RECEIVE:
			// A receive on an empty queue succeeds with no output.
			if (endless) {
				out.assign(60, 0x11);
			} else if (!queue.empty()) {
				out = queue.front();
				queue.pop_front();
			}
			break;
		case CMD_INTERRUPT_CONTROL: irq = in; break;
		case CMD_RESET: resets++; break;
		default: status = 0xdead; break;
		}
		// Applied last, so it replaces whatever status the command set while its output and side
		// effects remain. The default 0 matches none of the named commands.
		if (cmd == fail_command)
			status = 0x0bad;
	}

	nimb::host_pci_function* fn;
	nimb::host_io_handler handler{};
	uint16_t status = 0, api = 0x0101, xmit_status = STATUS_OK, in_len = 0, fail_command = 0;
	bool have_len = false;
	std::vector<std::string> wrong;
	std::vector<uint8_t> in, out, irq;
	size_t out_pos = 0;
	std::deque<std::vector<uint8_t>> queue;
	std::vector<std::vector<uint8_t>> sent;
	bool endless = false;
	unsigned int resets = 0;
};

class pnic_bench : public hw_test::nic_bench<pnic_model> {
protected:
	// The adapter is removed first: removal still sends commands to the ports, and those must be
	// checked too. Only then are the recorded protocol errors reported and the model destroyed.
	void TearDown() override {
		remove_adapter(nimb::pnic_remove);
		if (model) {
			for (auto& w : model->wrong)
				ADD_FAILURE() << w;
		}
		model.reset();
		hw_fixture::TearDown();
	}
	int probe() {
		// A model made by the test beforehand is kept, so faults can be set before the first
		// command and one model can serve two probes.
		if (!model)
			model = std::make_unique<pnic_model>();
		// Port I/O only: no DMA device.
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 6, 0), nimb::pnic_probe, true, false);
	}
	size_t take_received(std::vector<size_t>* lengths = nullptr) { return hw_test::drop_received(netdev, lengths); }
};

TEST_F(pnic_bench, probe_reads_the_address_and_frames_travel_both_ways) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, MAC, 6), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(output().find("Warning"), std::string::npos);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A short frame goes out padded to 60 bytes.
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(60);
	std::memset(nimb::io_buffer_put(iobuf, 20), 0x42, 20);
	ASSERT_EQ(nimb::net_device_transmit(netdev, iobuf), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0].size(), 60u);
	// Counted with no poll in between: the transmit completes inside the call.
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	model->queue = { std::vector<uint8_t>(60, 1), std::vector<uint8_t>(1514, 2) };
	nimb::net_device_poll(netdev);
	std::vector<size_t> lengths;
	EXPECT_EQ(take_received(&lengths), 2u);
	EXPECT_EQ(lengths, (std::vector<size_t>{ 60, 1514 }));
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->irq, std::vector<uint8_t>{ 1 });
}

TEST_F(pnic_bench, an_oversized_frame_is_reported_and_cut_to_1514_bytes) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The model announces all 1600 bytes as its output length, so the driver must notice the
	// excess itself; the frame is still delivered, with its first 1514 bytes.
	model->queue = { std::vector<uint8_t>(1600, 3) };
	nimb::net_device_poll(netdev);
	std::vector<size_t> lengths;
	EXPECT_EQ(take_received(&lengths), 1u);
	EXPECT_EQ(lengths, std::vector<size_t>{ 1514 });
	EXPECT_NE(output().find("pnic_command 0x5: output buffer too small (have 1514, need 1600)"), std::string::npos)
		<< output();
}

TEST_F(pnic_bench, a_refused_transmit_is_an_error_and_a_device_that_never_runs_dry_is_bounded) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->xmit_status = 0x0bad;
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(60);
	nimb::io_buffer_put(iobuf, 60);
	// The call returns 0 although the device refuses the frame; the failure shows only in the bad
	// count and the message, where 0x3c is the 60 bytes sent.
	ASSERT_EQ(nimb::net_device_transmit(netdev, iobuf), 0);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_NE(output().find("PNIC command 0x4 (len 0x3c) failed with status 0xbad"), std::string::npos) << output();
	model->endless = true;
	nimb::net_device_poll(netdev);
	// A device that never runs dry gives up to 16 frames a poll.
	EXPECT_EQ(take_received(), 16u);
}

TEST_F(pnic_bench, installation_check_and_version_messages) {
	// Made before the probe, because the version command that has to fail is sent during it.
	model = std::make_unique<pnic_model>();
	model->fail_command = CMD_API_VERSION;
	EXPECT_TRUE(nimb::error_is(probe(), nimb::POSIX_EIO));
	EXPECT_NE(output().find("PNIC failed installation check, code 0xbad"), std::string::npos) << output();
	EXPECT_EQ(netdev, nullptr);
	model->fail_command = 0;
	model->api = 0x0100;
	ASSERT_EQ(probe(), 0);
	EXPECT_NE(output().find("Warning: API version mismatch! (NIC's is 1.0, ours is 1.1)"), std::string::npos)
		<< output();
	EXPECT_NE(output().find("** You may need to update your copy of Bochs **"), std::string::npos);
	// Removed here rather than in TearDown, so the reset can be counted while the model still
	// exists. Clearing netdev keeps TearDown from removing the adapter again. The count of 1 also
	// shows that neither probe sent a reset.
	nimb::pnic_remove(&pci);
	netdev = nullptr;
	EXPECT_EQ(model->resets, 1u);
}

class skeleton_bench : public hw_test::hw_fixture {};

TEST_F(skeleton_bench, the_probe_declines_and_never_registers_a_device) {
	// Static, so the memory behind the BAR outlives the test body, which does not unmap it.
	static uint8_t bar[256];
	auto* fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 7, 0), 0x5ce1, 0x5ce1, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, 0xfe200000, 256);
	nimb::host_pci_map_memory(0xfe200000, bar, sizeof(bar));
	nimb::pci_device pci{};
	pci.busdevfn = nimb::PCI_BUSDEVFN(0, 0, 7, 0);
	ASSERT_EQ(nimb::pci_device_load(&pci), 0);
	// The match has to succeed first, so that the refusal below comes from the probe and not from
	// an unknown id.
	ASSERT_EQ(nimb::pci_driver_match(&pci), 0);
	EXPECT_TRUE(nimb::error_is(nimb::skeleton_probe(&pci), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(nimb::pci_get_drvdata(&pci), nullptr);
	EXPECT_EQ(nimb::net_device_find_by_index(0), nullptr);
}

} // namespace
