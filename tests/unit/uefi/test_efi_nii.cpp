// The "NII" driver against a scripted software UNDI on the fake firmware:
// every command block it issues (opcode, op flags, blocks and their
// sizes, the interface number, the task priority), the callbacks it hands
// the UNDI (delay, block, register access through the adapter's PCI I/O,
// DMA mappings), and hostile answers: failed and incomplete commands,
// frame lengths beyond the buffer, completions naming other buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "fake_firmware.h"
#include "net/netdevice.h"
#include "platform/uefi/efi_nii.h"
#include "platform/uefi/efi_pci.h"
#include "platform/uefi/efi_snp.h"

using namespace nimb;

namespace {

FILE_NUMBER(FILENO_efi_nii);

// The UNDI's numbers as the UEFI interface defines them: opcodes, op
// flags, status flags and codes, ROM implementation bits, register access
// and mapping directions.
namespace uefi_undi {
constexpr uint16_t OP_START = 1, OP_STOP = 2, OP_GET_INIT_INFO = 3, OP_INITIALIZE = 5, OP_SHUTDOWN = 7,
		   OP_RECEIVE_FILTERS = 9, OP_STATION_ADDRESS = 10, OP_GET_STATUS = 14, OP_TRANSMIT = 16,
		   OP_RECEIVE = 17;
constexpr uint16_t INITIALIZE_NO_CABLE_DETECT = 0x0001;
constexpr uint16_t GET_INTERRUPT_STATUS = 0x0001, GET_TRANSMITTED_BUFFERS = 0x0002, GET_MEDIA_STATUS = 0x0004;
constexpr uint16_t STATFLAGS_COMPLETE = 0xc000, STATFLAGS_MEDIA_STATUS_SUPPORTED = 0x0002,
		   STATFLAGS_NO_TXBUFS_WRITTEN = 0x0020, STATFLAGS_NO_MEDIA = 0x0040;
constexpr uint16_t STATCODE_NO_DATA = 0x0013;
constexpr uint32_t IMP_HW_UNDI = 0x80000000u, IMP_SW_VIRT_ADDR = 0x40000000u, IMP_STATION_ADDR_SETTABLE = 0x100,
		   IMP_PROMISCUOUS_MULTICAST_RX = 0x80, IMP_PROMISCUOUS_RX = 0x40, IMP_BROADCAST_RX = 0x20;
constexpr uint8_t IO_READ = 0, IO_WRITE = 1, MEM_READ = 2, MEM_WRITE = 4;
constexpr uint32_t FROM_DEVICE = 1, TO_DEVICE = 2;
} // namespace uefi_undi

using bytes = std::vector<uint8_t>;

struct cdb_record {
	uint16_t op;
	uint16_t flags;
	uint16_t cpb_size;
	uint16_t db_size;
	bool cpb;
	bool db;
	uint16_t if_num;
	efi_tpl tpl;
};

struct fake_undi;
fake_undi* undi_now;

// A software UNDI whose answers a test scripts.
struct fake_undi {
	efi_undi pxe{};
	efi_nii_protocol nii{};
	std::vector<cdb_record> cdbs;
	// Status codes of the next commands of an opcode (front first).
	std::map<uint16_t, std::deque<uint16_t>> codes;
	// Leaves the next command of an opcode without a completion.
	std::map<uint16_t, bool> incomplete;
	undi_cpb_start callbacks{};
	std::function<void(fake_undi&)> on_start;
	uint32_t memory_required = 3 * 4096;
	uint32_t frame_data_len = 1500;
	uint16_t media_header_len = 14;
	uint8_t if_type = 1;
	uint16_t init_flags = 0;
	uint8_t station[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	uint8_t permanent[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
	uint64_t work_area = 0;
	uint32_t work_len = 0;
	bytes station_set;
	std::vector<bytes> sent;
	std::deque<uint64_t> in_flight;
	bool complete_tx = false;
	// Written as the completed buffer instead of the one in flight.
	uint64_t stray_completion = 0;
	bool no_media = false;
	std::deque<bytes> rx;
	// The frame length the DB reports instead of the frame's.
	std::deque<uint32_t> rx_lengths;
	std::vector<uint32_t> rx_room;

	fake_undi() {
		pxe.signature = 0x45585021;
		pxe.len = 32;
		pxe.rev = 3;
		pxe.major_ver = 3;
		pxe.minor_ver = 1;
		pxe.implementation = uefi_undi::IMP_SW_VIRT_ADDR;
		pxe.entry_point = reinterpret_cast<uintptr_t>(entry);
		nii.revision = 0x20000;
		nii.id = reinterpret_cast<uintptr_t>(&pxe);
		nii.type = 1;
		nii.major_ver = 3;
		nii.minor_ver = 1;
		nii.if_num = 5;
		undi_now = this;
	}
	~fake_undi() { undi_now = nullptr; }

	static void EFIAPI entry(uint64_t address) { undi_now->handle(*reinterpret_cast<efi_undi_cdb*>(address)); }

	template <class T> T& cpb(const efi_undi_cdb& cdb) {
		EXPECT_GE(cdb.cpb_size, sizeof(T));
		return *reinterpret_cast<T*>(static_cast<uintptr_t>(cdb.cpb_addr));
	}
	template <class T> T& db(const efi_undi_cdb& cdb) {
		EXPECT_EQ(cdb.db_size, sizeof(T));
		return *reinterpret_cast<T*>(static_cast<uintptr_t>(cdb.db_addr));
	}

	void handle(efi_undi_cdb& cdb) {
		cdbs.push_back({ cdb.op_code, cdb.op_flags, cdb.cpb_size, cdb.db_size, cdb.cpb_addr != 0, cdb.db_addr != 0,
				 cdb.if_num, fake::current->tpl });
		auto& queue = codes[cdb.op_code];
		if (!queue.empty()) {
			uint16_t code = queue.front();
			queue.pop_front();
			if (code) {
				cdb.stat_code = code;
				cdb.stat_flags = 0x8000;
				return;
			}
		}
		cdb.stat_code = 0;
		cdb.stat_flags = uefi_undi::STATFLAGS_COMPLETE;
		switch (cdb.op_code) {
		case uefi_undi::OP_START:
			callbacks = cpb<undi_cpb_start>(cdb);
			if (on_start)
				on_start(*this);
			break;
		case uefi_undi::OP_GET_INIT_INFO: {
			auto& info = db<undi_db_get_init_info>(cdb);
			info.memory_required = memory_required;
			info.frame_data_len = frame_data_len;
			info.media_header_len = media_header_len;
			info.hw_addr_len = 6;
			info.if_type = if_type;
			cdb.stat_flags |= init_flags;
			break;
		}
		case uefi_undi::OP_INITIALIZE: {
			auto& init = cpb<undi_cpb_initialize>(cdb);
			work_area = init.memory_addr;
			work_len = init.memory_length;
			EXPECT_EQ(cdb.db_size, sizeof(undi_db_initialize));
			break;
		}
		case uefi_undi::OP_STATION_ADDRESS:
			if (cdb.cpb_addr) {
				auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cdb.cpb_addr));
				station_set.assign(p, p + cdb.cpb_size);
			}
			if (cdb.db_addr) {
				auto& addresses = db<undi_db_station_address>(cdb);
				std::memcpy(addresses.station, station, 6);
				std::memset(addresses.broadcast, 0xff, 6);
				std::memcpy(addresses.permanent, permanent, 6);
			}
			break;
		case uefi_undi::OP_TRANSMIT: {
			auto& tx = cpb<undi_cpb_transmit>(cdb);
			auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tx.frame_addr));
			sent.emplace_back(p, p + tx.data_len);
			in_flight.push_back(tx.frame_addr);
			break;
		}
		case uefi_undi::OP_GET_STATUS: {
			auto& status = db<undi_db_get_status>(cdb);
			if (stray_completion) {
				status.tx_buffer[0] = stray_completion;
				stray_completion = 0;
			} else if (complete_tx && !in_flight.empty()) {
				status.tx_buffer[0] = in_flight.front();
				in_flight.pop_front();
			} else {
				cdb.stat_flags |= uefi_undi::STATFLAGS_NO_TXBUFS_WRITTEN;
			}
			if (no_media)
				cdb.stat_flags |= uefi_undi::STATFLAGS_NO_MEDIA;
			break;
		}
		case uefi_undi::OP_RECEIVE: {
			auto& rxcpb = cpb<undi_cpb_receive>(cdb);
			rx_room.push_back(rxcpb.buffer_len);
			if (rx.empty()) {
				cdb.stat_code = uefi_undi::STATCODE_NO_DATA;
				cdb.stat_flags = 0x8000;
				return;
			}
			bytes frame = rx.front();
			rx.pop_front();
			std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(rxcpb.buffer_addr)), frame.data(),
				    std::min<size_t>(frame.size(), rxcpb.buffer_len));
			auto& out = db<undi_db_receive>(cdb);
			out.frame_len = static_cast<uint32_t>(frame.size());
			if (!rx_lengths.empty()) {
				out.frame_len = rx_lengths.front();
				rx_lengths.pop_front();
			}
			break;
		}
		default:
			break;
		}
		if (incomplete[cdb.op_code]) {
			incomplete[cdb.op_code] = false;
			cdb.stat_flags = 0;
		}
	}

	std::vector<uint16_t> ops() const {
		std::vector<uint16_t> list;
		for (const auto& c : cdbs)
			list.push_back(c.op);
		return list;
	}
	const cdb_record& last(uint16_t op) const {
		for (auto it = cdbs.rbegin(); it != cdbs.rend(); ++it) {
			if (it->op == op)
				return *it;
		}
		static cdb_record none{};
		ADD_FAILURE() << "no command " << op;
		return none;
	}

	// The callbacks, as the UNDI calls them.
	uint64_t id() const { return callbacks.unique_id; }
	void delay(uint64_t us) { reinterpret_cast<undi_delay_fn>(callbacks.delay)(id(), us); }
	void block(uint32_t on) { reinterpret_cast<undi_block_fn>(callbacks.block)(id(), on); }
	void mem_io(uint8_t type, uint8_t len, uint64_t address, void* buffer, uint64_t unique = 0) {
		reinterpret_cast<undi_mem_io_fn>(callbacks.mem_io)(unique ? unique : id(), type, len, address,
								     reinterpret_cast<uintptr_t>(buffer));
	}
	uint64_t map(void* address, uint32_t size, uint32_t direction) {
		uint64_t device = 0x5a5a;
		reinterpret_cast<undi_map_fn>(callbacks.map_mem)(id(), reinterpret_cast<uintptr_t>(address), size,
								 direction, reinterpret_cast<uintptr_t>(&device));
		return device;
	}
	void unmap(void* address, uint32_t size, uint32_t direction, uint64_t device) {
		reinterpret_cast<undi_map_fn>(callbacks.unmap_mem)(id(), reinterpret_cast<uintptr_t>(address), size,
								   direction, device);
	}
	void sync(void* address, uint32_t size, uint32_t direction, uint64_t device) {
		reinterpret_cast<undi_map_fn>(callbacks.sync_mem)(id(), reinterpret_cast<uintptr_t>(address), size,
								  direction, device);
	}
};

// The adapter's PCI I/O: BAR kinds, register accesses, and mappings that
// bounce through a separate device copy.
struct fake_pci_io;
fake_pci_io* pci_now;

struct fake_pci_io {
	efi_pci_io_protocol proto{};
	// Per BAR: 0 memory, 1 I/O, -1 unsupported, -2 a failing query.
	int bars[6] = { -1, -1, -1, -1, -1, -1 };
	std::vector<std::string> accesses;
	struct mapping {
		uint32_t operation;
		void* host;
		uint64_t length;
		std::vector<uint8_t> copy;
		bool live = true;
	};
	std::deque<mapping> maps;
	// Maps this many bytes fewer than asked.
	uint64_t short_by = 0;

	fake_pci_io() {
		proto.get_location = [](efi_pci_io_protocol*, uint64_t*, uint64_t*, uint64_t*, uint64_t*) EFIAPI {
			return EFI_UNSUPPORTED;
		};
		proto.mem.read = reinterpret_cast<void*>(mem_read);
		proto.mem.write = reinterpret_cast<void*>(mem_write);
		proto.io.read = reinterpret_cast<void*>(io_read);
		proto.io.write = reinterpret_cast<void*>(io_write);
		proto.get_bar_attributes = reinterpret_cast<void*>(bar_attributes);
		proto.map = map;
		proto.unmap = unmap;
		pci_now = this;
	}
	~fake_pci_io() { pci_now = nullptr; }

	static efi_status access(const char* kind, uint32_t width, uint8_t bar, uint64_t offset, uint64_t count,
				 void* buffer) {
		pci_now->accesses.push_back(std::string(kind) + " w" + std::to_string(width) + " bar" +
					    std::to_string(bar) + " @" + std::to_string(offset) + " x" +
					    std::to_string(count));
		if (std::string(kind).find("read") != std::string::npos)
			std::memset(buffer, 0xab, size_t{ 1 } << width);
		return EFI_SUCCESS;
	}
	static efi_status EFIAPI mem_read(efi_pci_io_protocol*, uint32_t w, uint8_t b, uint64_t o, uint64_t c, void* p) {
		return access("mem.read", w, b, o, c, p);
	}
	static efi_status EFIAPI mem_write(efi_pci_io_protocol*, uint32_t w, uint8_t b, uint64_t o, uint64_t c, void* p) {
		return access("mem.write", w, b, o, c, p);
	}
	static efi_status EFIAPI io_read(efi_pci_io_protocol*, uint32_t w, uint8_t b, uint64_t o, uint64_t c, void* p) {
		return access("io.read", w, b, o, c, p);
	}
	static efi_status EFIAPI io_write(efi_pci_io_protocol*, uint32_t w, uint8_t b, uint64_t o, uint64_t c, void* p) {
		return access("io.write", w, b, o, c, p);
	}
	static efi_status EFIAPI bar_attributes(efi_pci_io_protocol*, uint8_t bar, uint64_t* supports, void** resources) {
		EXPECT_EQ(supports, nullptr);
		int kind = pci_now->bars[bar];
		if (kind == -1)
			return EFI_UNSUPPORTED;
		if (kind == -2)
			return EFI_DEVICE_ERROR;
		void* buffer = nullptr;
		fake::current->bs.allocate_pool(EFI_BOOT_SERVICES_DATA, sizeof(acpi_qword_address_space) + 2, &buffer);
		acpi_qword_address_space d{};
		d.tag = ACPI_QWORD_ADDRESS_SPACE;
		d.length = 43;
		d.resource_type = static_cast<uint8_t>(kind);
		std::memcpy(buffer, &d, sizeof(d));
		static_cast<uint8_t*>(buffer)[sizeof(d)] = 0x79;
		*resources = buffer;
		return EFI_SUCCESS;
	}
	static efi_status EFIAPI map(efi_pci_io_protocol*, efi_pci_io_operation operation, void* host, uint64_t* length,
				     efi_physical_address* device, void** token) {
		mapping m{ operation, host, *length, std::vector<uint8_t>(*length, 0), true };
		pci_now->maps.push_back(std::move(m));
		*length -= pci_now->short_by;
		*device = reinterpret_cast<uintptr_t>(pci_now->maps.back().copy.data());
		*token = &pci_now->maps.back();
		return EFI_SUCCESS;
	}
	static efi_status EFIAPI unmap(efi_pci_io_protocol*, void* token) {
		auto* m = static_cast<mapping*>(token);
		EXPECT_TRUE(m->live) << "unmapped twice";
		m->live = false;
		return EFI_SUCCESS;
	}
	size_t live() const {
		size_t n = 0;
		for (const auto& m : maps)
			n += m.live;
		return n;
	}
};

class nii_driver : public core_test::core_fixture {
protected:
	fake::firmware fw;
	fake_undi undi;
	fake_pci_io pci;
	efi_handle handle = nullptr;
	efi_device efidev{};
	bool started = false;

	void SetUp() override {
		core_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		handle = fw.add_controller("nii", 3);
		fw.add_protocol(handle, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &undi.nii);
		// The fake's LocateDevicePath answers the image's device: the
		// adapter's PCI function.
		fw.add_protocol(&fw.device, EFI_PCI_IO_PROTOCOL_GUID, &pci.proto);
		efidev.device = handle;
		list_init(&efidev.dev.siblings);
		list_init(&efidev.dev.children);
	}
	void TearDown() override {
		if (started)
			stop();
		EXPECT_TRUE(fw.tpl_violations.empty()) << fw.tpl_violations.front();
		fake::reset_platform_state();
		core_fixture::TearDown();
	}

	int start() {
		int rc = efi_nii_driver_start(&efidev);
		started = rc == 0;
		return rc;
	}
	void stop() {
		efi_nii_driver_stop(&efidev);
		started = false;
	}
	net_device* netdev() { return static_cast<net_device*>(efidev.priv); }
	void start_and_open() {
		ASSERT_EQ(start(), 0);
		ASSERT_EQ(net_device_open(netdev()), 0);
		undi.cdbs.clear();
	}
	int send(size_t len, uint8_t fill) {
		io_buffer* iobuf = io_buffer_alloc(len);
		std::memset(io_buffer_put(iobuf, len), fill, len);
		return net_device_transmit(netdev(), iobuf);
	}
	std::vector<bytes> received() {
		std::vector<bytes> frames;
		while (io_buffer* iobuf = net_device_receive_dequeue(netdev())) {
			auto* b = static_cast<uint8_t*>(iobuf->data);
			frames.emplace_back(b, b + io_buffer_length(iobuf));
			io_buffer_free(iobuf);
		}
		return frames;
	}
	size_t pages_held() const { return fw.pages.size(); }
	bool nii_closed(efi_handle h) { return fw.opens(h, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID).empty(); }
	bool pci_closed() {
		for (const auto& open : fw.opens(&fw.device, EFI_PCI_IO_PROTOCOL_GUID)) {
			if (open.agent == &fw.image)
				return false;
		}
		return true;
	}
};

// How often an error was counted.
uint32_t errors(const net_device_stats& stats, int rc) {
	for (const auto& e : stats.errors) {
		if (e.rc == rc)
			return e.count;
	}
	return 0;
}

const std::vector<uint16_t> bring_up = { uefi_undi::OP_START, uefi_undi::OP_GET_INIT_INFO, uefi_undi::OP_INITIALIZE,
					 uefi_undi::OP_STATION_ADDRESS, uefi_undi::OP_SHUTDOWN };

// The bring-up's command blocks, the device it registers, and the stop.
TEST_F(nii_driver, start_sets_the_undi_up_and_registers_an_ethernet_device) {
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(undi.ops(), bring_up);
	for (const auto& c : undi.cdbs) {
		SCOPED_TRACE(c.op);
		EXPECT_EQ(c.if_num, 5);
		EXPECT_EQ(c.tpl, TPL_CALLBACK);
	}
	const cdb_record& start_cdb = undi.cdbs[0];
	EXPECT_EQ(start_cdb.cpb_size, sizeof(undi_cpb_start));
	EXPECT_FALSE(start_cdb.db);
	EXPECT_EQ(undi.callbacks.virt2phys, 0u);
	EXPECT_NE(undi.callbacks.unique_id, 0u);
	EXPECT_EQ(undi.cdbs[1].db_size, sizeof(undi_db_get_init_info));
	// Set up once without cable detection over a work area of the size
	// asked for; the addresses queried without a CPB.
	EXPECT_EQ(undi.cdbs[2].flags, uefi_undi::INITIALIZE_NO_CABLE_DETECT);
	EXPECT_EQ(undi.work_len, undi.memory_required);
	EXPECT_NE(undi.work_area, 0u);
	EXPECT_FALSE(undi.cdbs[3].cpb);
	EXPECT_EQ(undi.cdbs[3].db_size, sizeof(undi_db_station_address));
	// The work area went with the shutdown.
	EXPECT_EQ(pages_held(), 0u);

	net_device* dev = netdev();
	EXPECT_NE(net_device_find_by_name(dev->name), nullptr);
	EXPECT_EQ(std::memcmp(dev->ll_addr, undi.station, 6), 0);
	EXPECT_EQ(std::memcmp(dev->hw_addr, undi.permanent, 6), 0);
	EXPECT_EQ(std::memcmp(dev->ll_broadcast, "\xff\xff\xff\xff\xff\xff", 6), 0);
	EXPECT_EQ(dev->max_pkt_len, 1514u);
	EXPECT_EQ(dev->mtu, 1500u);
	ASSERT_NE(dev->dev, nullptr);
	EXPECT_STREQ(dev->dev->driver_name, "NII");
	EXPECT_EQ(std::string(dev->dev->name).rfind("NII-", 0), 0u) << dev->dev->name;
	EXPECT_EQ(dev->dev->parent, &efidev.dev);
	// Without media reporting the link is up at once.
	EXPECT_TRUE(netdev_link_ok(dev));
	auto opens = fw.opens(handle, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID);
	ASSERT_EQ(opens.size(), 1u);
	EXPECT_EQ(opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	EXPECT_FALSE(pci_closed());

	undi.cdbs.clear();
	stop();
	EXPECT_EQ(undi.ops(), std::vector<uint16_t>{ uefi_undi::OP_STOP });
	EXPECT_TRUE(nii_closed(handle));
	EXPECT_TRUE(pci_closed());
	EXPECT_TRUE(list_empty(&efidev.dev.children));
	EXPECT_TRUE(list_empty(net_devices_list()));
}

// Bit 30 makes the entry point an address, else it is an offset from the
// structure.
TEST_F(nii_driver, the_entry_point_is_absolute_or_relative_to_the_structure) {
	undi.pxe.implementation = 0;
	undi.pxe.entry_point = reinterpret_cast<uintptr_t>(fake_undi::entry) - reinterpret_cast<uintptr_t>(&undi.pxe);
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(undi.ops(), bring_up);
}

// Each refusal leaves nothing open, registered or allocated (the fixture
// checks the heap) and stops a started UNDI.
TEST_F(nii_driver, a_failed_start_stops_the_undi_and_leaves_nothing_behind) {
	struct {
		const char* name;
		std::function<void(fake_undi&, fake_pci_io&)> setup;
		int rc;
		std::vector<uint16_t> ops;
	} cases[] = {
		{ "no !PXE structure", [](fake_undi& u, fake_pci_io&) { u.pxe.signature = 0x45585020; }, ERR(ENODEV), {} },
		{ "no structure at all", [](fake_undi& u, fake_pci_io&) { u.nii.id = 0; }, ERR(ENODEV), {} },
		{ "a hardware UNDI", [](fake_undi& u, fake_pci_io&) { u.pxe.implementation |= uefi_undi::IMP_HW_UNDI; },
			ERR(ENOTSUP), {} },
		{ "a BAR query fails", [](fake_undi&, fake_pci_io& p) { p.bars[3] = -2; },
			efi_error_number(EFI_DEVICE_ERROR, FILENO_efi_nii), {} },
		{ "START fails", [](fake_undi& u, fake_pci_io&) { u.codes[uefi_undi::OP_START] = { 0x0a }; },
			ERR(EIO, 0x0a), { uefi_undi::OP_START } },
		{ "not Ethernet", [](fake_undi& u, fake_pci_io&) { u.if_type = 6; }, ERR(ENOTSUP),
			{ uefi_undi::OP_START, uefi_undi::OP_GET_INIT_INFO, uefi_undi::OP_STOP } },
		{ "GET_INIT_INFO fails", [](fake_undi& u, fake_pci_io&) { u.codes[uefi_undi::OP_GET_INIT_INFO] = { 0x01 }; },
			ERR(EIO, 0x01), { uefi_undi::OP_START, uefi_undi::OP_GET_INIT_INFO, uefi_undi::OP_STOP } },
		{ "GET_INIT_INFO never completes",
			[](fake_undi& u, fake_pci_io&) { u.incomplete[uefi_undi::OP_GET_INIT_INFO] = true; }, ERR(EIO),
			{ uefi_undi::OP_START, uefi_undi::OP_GET_INIT_INFO, uefi_undi::OP_STOP } },
		{ "INITIALIZE fails", [](fake_undi& u, fake_pci_io&) { u.codes[uefi_undi::OP_INITIALIZE] = { 0x03 }; },
			ERR(EIO, 0x03), { uefi_undi::OP_START, uefi_undi::OP_GET_INIT_INFO, uefi_undi::OP_INITIALIZE, uefi_undi::OP_STOP } },
		{ "no memory for the work area",
			[](fake_undi&, fake_pci_io&) { fake::current->failures["AllocatePages"] = EFI_OUT_OF_RESOURCES; },
			ERR(ENOMEM), { uefi_undi::OP_START, uefi_undi::OP_GET_INIT_INFO, uefi_undi::OP_STOP } },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		fake_undi u;
		efidev.device = fw.add_controller("nii-case", 4);
		fw.add_protocol(efidev.device, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &u.nii);
		std::fill(std::begin(pci.bars), std::end(pci.bars), -1);
		c.setup(u, pci);
		EXPECT_EQ(start(), c.rc);
		fw.failures.clear();
		EXPECT_EQ(u.ops(), c.ops);
		EXPECT_TRUE(nii_closed(efidev.device));
		EXPECT_TRUE(pci_closed());
		EXPECT_EQ(pages_held(), 0u);
		EXPECT_TRUE(list_empty(net_devices_list()));
		EXPECT_TRUE(list_empty(&efidev.dev.children));
		EXPECT_EQ(efidev.priv, nullptr);
	}
}

// BARs are queried from 5 down, so the lowest of each kind wins; register
// accesses go to the BAR of their kind with the width of their length, and
// callbacks naming another adapter, or a length no access has, do nothing.
TEST_F(nii_driver, register_access_goes_to_the_lowest_bar_of_its_kind) {
	pci.bars[0] = 1;
	pci.bars[1] = 0;
	pci.bars[2] = 0;
	undi.on_start = [](fake_undi& u) {
		uint8_t buffer[8] = {};
		u.mem_io(uefi_undi::MEM_READ, 4, 0x10, buffer);
		u.mem_io(uefi_undi::MEM_WRITE, 8, 0x18, buffer);
		u.mem_io(uefi_undi::IO_READ, 1, 0x2, buffer);
		u.mem_io(uefi_undi::IO_WRITE, 2, 0x4, buffer);
		u.mem_io(uefi_undi::MEM_READ, 3, 0x10, buffer);
		u.mem_io(3, 4, 0x10, buffer);
		u.mem_io(uefi_undi::MEM_READ, 4, 0x10, buffer, u.id() + 8);
		u.mem_io(uefi_undi::MEM_READ, 4, 0x10, nullptr);
	};
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(pci.accesses, (std::vector<std::string>{ "mem.read w2 bar1 @16 x1", "mem.write w3 bar1 @24 x1",
				       "io.read w0 bar0 @2 x1", "io.write w1 bar0 @4 x1" }));
	EXPECT_TRUE(fw.pool.empty()) << "descriptor buffers not freed";

	// Without a BAR of a kind its accesses go nowhere.
	stop();
	pci.accesses.clear();
	std::fill(std::begin(pci.bars), std::end(pci.bars), -1);
	pci.bars[4] = 0;
	undi.on_start = [](fake_undi& u) {
		uint8_t buffer[4] = {};
		u.mem_io(uefi_undi::IO_READ, 4, 0x10, buffer);
		u.mem_io(uefi_undi::MEM_READ, 4, 0x10, buffer);
	};
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(pci.accesses, std::vector<std::string>{ "mem.read w2 bar4 @16 x1" });
}

TEST_F(nii_driver, delay_waits_and_block_raises_to_notify_until_released) {
	std::vector<efi_tpl> levels;
	uint64_t waited = 0;
	undi.on_start = [&](fake_undi& u) {
		uint64_t before = timer_ticks();
		u.delay(50000);
		waited = timer_ticks() - before;
		u.block(1);
		levels.push_back(fake::current->tpl);
		u.block(1);
		u.block(0);
		levels.push_back(fake::current->tpl);
		// A release without a block changes nothing.
		u.block(0);
		levels.push_back(fake::current->tpl);
		// Left blocked: the command's end restores the level.
		u.block(1);
	};
	ASSERT_EQ(start(), 0);
	EXPECT_GE(waited, 50u * 1024 / 1000);
	EXPECT_EQ(levels, (std::vector<efi_tpl>{ TPL_NOTIFY, TPL_CALLBACK, TPL_CALLBACK }));
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

// Directions 0, 1 and 2 map as common buffer, bus-master write and
// bus-master read; others are not mapped.  Sync copies between the two
// copies within a mapping only; a mapping the UNDI leaves is undone at
// stop.
TEST_F(nii_driver, mappings_follow_the_direction_and_sync_stays_inside_them) {
	static uint8_t host[3][64];
	std::vector<uint64_t> devices;
	size_t maps_before_bad = 0;
	undi.on_start = [&](fake_undi& u) {
		for (uint32_t direction = 0; direction < 3; direction++)
			devices.push_back(u.map(host[direction], 64, direction));
		maps_before_bad = pci_now->maps.size();
		devices.push_back(u.map(host[0], 64, 3));

		// From the device: the device copy into the host buffer.
		std::memset(reinterpret_cast<void*>(devices[1]), 0x11, 64);
		u.sync(host[1], 64, uefi_undi::FROM_DEVICE, devices[1]);
		// To the device: the host buffer into the device copy.
		std::memset(host[2], 0x22, 64);
		u.sync(host[2], 64, uefi_undi::TO_DEVICE, devices[2]);
		// Larger than the mapping, or a pair never mapped: nothing.
		std::memset(host[0], 0x33, 64);
		u.sync(host[0], 65, uefi_undi::TO_DEVICE, devices[0]);
		u.sync(host[0], 64, uefi_undi::TO_DEVICE, devices[1]);
		u.unmap(host[1], 64, uefi_undi::FROM_DEVICE, devices[1]);
		u.unmap(host[1], 64, uefi_undi::FROM_DEVICE, devices[1]);
	};
	ASSERT_EQ(start(), 0);
	ASSERT_EQ(maps_before_bad, 3u);
	EXPECT_EQ(pci.maps.size(), 3u);
	EXPECT_EQ(pci.maps[0].operation, EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER);
	EXPECT_EQ(pci.maps[1].operation, EFI_PCI_IO_BUS_MASTER_WRITE);
	EXPECT_EQ(pci.maps[2].operation, EFI_PCI_IO_BUS_MASTER_READ);
	EXPECT_EQ(devices[3], 0u);
	EXPECT_EQ(host[1][63], 0x11);
	EXPECT_EQ(pci.maps[2].copy[63], 0x22);
	EXPECT_EQ(pci.maps[0].copy[0], 0);
	EXPECT_EQ(pci.maps[1].copy[0], 0x11);
	EXPECT_EQ(pci.live(), 2u);
	stop();
	EXPECT_EQ(pci.live(), 0u);

	// A mapping shorter than asked is undone and reported as none.
	pci.maps.clear();
	pci.short_by = 1;
	undi.on_start = [&](fake_undi& u) { devices[0] = u.map(host[0], 64, uefi_undi::TO_DEVICE); };
	ASSERT_EQ(start(), 0);
	EXPECT_EQ(devices[0], 0u);
	EXPECT_EQ(pci.live(), 0u);
}

// Open: cable detection first, then without; the station address where
// settable; the filters the implementation supports.
TEST_F(nii_driver, open_initialises_sets_the_address_and_the_filters) {
	struct {
		uint32_t implementation;
		std::deque<uint16_t> initialize_codes;
		std::vector<uint16_t> ops;
		std::vector<uint16_t> init_flags;
		uint16_t filters;
	} cases[] = {
		{ 0, {}, { uefi_undi::OP_INITIALIZE, uefi_undi::OP_RECEIVE_FILTERS }, { 0 }, 0x8001 },
		{ uefi_undi::IMP_STATION_ADDR_SETTABLE | uefi_undi::IMP_BROADCAST_RX, { 0x0e },
			{ uefi_undi::OP_INITIALIZE, uefi_undi::OP_INITIALIZE, uefi_undi::OP_STATION_ADDRESS, uefi_undi::OP_RECEIVE_FILTERS },
			{ 0, uefi_undi::INITIALIZE_NO_CABLE_DETECT }, 0x8003 },
		{ uefi_undi::IMP_PROMISCUOUS_RX | uefi_undi::IMP_PROMISCUOUS_MULTICAST_RX | uefi_undi::IMP_BROADCAST_RX, {},
			{ uefi_undi::OP_INITIALIZE, uefi_undi::OP_RECEIVE_FILTERS }, { 0 }, 0x801b },
	};
	ASSERT_EQ(start(), 0);
	for (const auto& c : cases) {
		SCOPED_TRACE(c.implementation);
		undi.pxe.implementation = uefi_undi::IMP_SW_VIRT_ADDR | c.implementation;
		undi.codes[uefi_undi::OP_INITIALIZE] = c.initialize_codes;
		undi.cdbs.clear();
		ASSERT_EQ(net_device_open(netdev()), 0);
		EXPECT_EQ(undi.ops(), c.ops);
		std::vector<uint16_t> init_flags;
		for (const auto& cdb : undi.cdbs) {
			if (cdb.op == uefi_undi::OP_INITIALIZE)
				init_flags.push_back(cdb.flags);
		}
		EXPECT_EQ(init_flags, c.init_flags);
		EXPECT_EQ(undi.last(uefi_undi::OP_RECEIVE_FILTERS).flags, c.filters);
		EXPECT_EQ(undi.work_len, undi.memory_required);
		EXPECT_EQ(pages_held(), 1u);
		if (c.implementation & uefi_undi::IMP_STATION_ADDR_SETTABLE) {
			ASSERT_EQ(undi.station_set.size(), 32u);
			EXPECT_EQ(undi.last(uefi_undi::OP_STATION_ADDRESS).db_size, sizeof(undi_db_station_address));
			EXPECT_EQ(std::memcmp(undi.station_set.data(), netdev()->ll_addr, 6), 0);
		}
		net_device_close(netdev());
		EXPECT_EQ(undi.ops().back(), uefi_undi::OP_SHUTDOWN);
		EXPECT_EQ(pages_held(), 0u);
	}
}

TEST_F(nii_driver, a_failed_open_gives_the_work_area_back) {
	ASSERT_EQ(start(), 0);
	// Both rounds of INITIALIZE fail: the second's code is returned.
	undi.codes[uefi_undi::OP_INITIALIZE] = { 0x0e, 0x0f };
	EXPECT_EQ(net_device_open(netdev()), ERR(EIO, 0x0f));
	EXPECT_EQ(pages_held(), 0u);
	// The filters fail: the UNDI is shut down again.
	undi.codes[uefi_undi::OP_RECEIVE_FILTERS] = { 0x0c };
	undi.cdbs.clear();
	EXPECT_EQ(net_device_open(netdev()), ERR(EIO, 0x0c));
	EXPECT_EQ(undi.ops().back(), uefi_undi::OP_SHUTDOWN);
	EXPECT_EQ(pages_held(), 0u);
	EXPECT_FALSE(netdev_is_open(netdev()));
}

// A SHUTDOWN that fails leaves the work area with the UNDI: it is used
// again by the next open, kept when that open fails, and freed only after
// a STOP that succeeds.
TEST_F(nii_driver, the_work_area_stays_while_the_undi_may_use_it) {
	start_and_open();
	uint64_t area = undi.work_area;
	undi.codes[uefi_undi::OP_SHUTDOWN] = { 0x03 };
	net_device_close(netdev());
	EXPECT_EQ(pages_held(), 1u);
	// Nor does an open that fails take it away from the UNDI.
	undi.codes[uefi_undi::OP_INITIALIZE] = { 0x0e, 0x0e };
	EXPECT_EQ(net_device_open(netdev()), ERR(EIO, 0x0e));
	EXPECT_EQ(pages_held(), 1u);
	ASSERT_EQ(net_device_open(netdev()), 0);
	EXPECT_EQ(undi.work_area, area);
	EXPECT_EQ(pages_held(), 1u);
	undi.codes[uefi_undi::OP_SHUTDOWN] = { 0x03 };
	undi.codes[uefi_undi::OP_STOP] = { 0x03 };
	stop();
	EXPECT_EQ(pages_held(), 1u);
	// What the test allocated on the UNDI's behalf goes with the firmware.
	for (auto& [address, count] : fw.pages)
		std::free(reinterpret_cast<void*>(address));
	fw.pages.clear();
}

// One frame in transmission, the others deferred; a completion counts only
// when the UNDI names the buffer in transmission.
TEST_F(nii_driver, one_frame_is_in_transmission_until_the_undi_names_it) {
	start_and_open();
	ASSERT_EQ(send(60, 0xa1), 0);
	ASSERT_EQ(send(70, 0xa2), 0);
	ASSERT_EQ(undi.sent.size(), 1u);
	EXPECT_EQ(undi.sent[0], bytes(60, 0xa1));
	EXPECT_EQ(undi.last(uefi_undi::OP_TRANSMIT).flags, 0);

	// Not completed: the status is asked with transmitted buffers.
	net_device_poll(netdev());
	EXPECT_EQ(undi.last(uefi_undi::OP_GET_STATUS).flags, uefi_undi::GET_INTERRUPT_STATUS | uefi_undi::GET_TRANSMITTED_BUFFERS);
	EXPECT_EQ(undi.sent.size(), 1u);
	// A buffer that is not ours completes nothing.
	undi.stray_completion = 0x1234;
	net_device_poll(netdev());
	EXPECT_EQ(undi.sent.size(), 1u);
	EXPECT_EQ(errors(netdev()->tx_stats, ERR(EPIPE)), 1u);

	undi.complete_tx = true;
	net_device_poll(netdev());
	ASSERT_EQ(undi.sent.size(), 2u);
	EXPECT_EQ(undi.sent[1], bytes(70, 0xa2));
	net_device_poll(netdev());
	EXPECT_EQ(netdev()->tx_stats.good, 2u);
	// Nothing in transmission: no transmitted buffers asked for.
	undi.cdbs.clear();
	net_device_poll(netdev());
	EXPECT_EQ(undi.last(uefi_undi::OP_GET_STATUS).flags, uefi_undi::GET_INTERRUPT_STATUS);

	undi.codes[uefi_undi::OP_TRANSMIT] = { 0x0d };
	EXPECT_EQ(send(60, 1), ERR(EIO, 0x0d));
	// A frame still in transmission at close is cancelled.
	undi.complete_tx = false;
	ASSERT_EQ(send(60, 2), 0);
	net_device_close(netdev());
	EXPECT_EQ(errors(netdev()->tx_stats, ERR(ECANCELED)), 1u);
}

// At most four frames per poll; no data is no error; a failure or a frame
// length beyond the buffer is counted and hands nothing up.
TEST_F(nii_driver, a_poll_takes_at_most_four_frames_of_lengths_within_the_buffer) {
	start_and_open();
	for (int i = 0; i < 6; i++)
		undi.rx.push_back(bytes(60 + i, static_cast<uint8_t>(i)));
	net_device_poll(netdev());
	std::vector<bytes> frames = received();
	ASSERT_EQ(frames.size(), 4u);
	EXPECT_EQ(frames[3], bytes(63, 3));
	// The whole room of a buffer for the largest frame.
	uint32_t room = undi.rx_room[0];
	EXPECT_GE(room, 1514u);
	net_device_poll(netdev());
	EXPECT_EQ(received().size(), 2u);
	EXPECT_EQ(netdev()->rx_stats.bad, 0u);

	struct {
		uint32_t length;
		bool taken;
	} lengths[] = { { room, true }, { room + 1, false }, { 0xffffffff, false }, { 14, true } };
	for (const auto& c : lengths) {
		SCOPED_TRACE(c.length);
		uint32_t bad = netdev()->rx_stats.bad;
		undi.rx.push_back(bytes(60, 0x77));
		undi.rx_lengths.push_back(c.length);
		net_device_poll(netdev());
		frames = received();
		EXPECT_EQ(frames.size(), c.taken ? 1u : 0u);
		if (c.taken)
			EXPECT_EQ(frames[0].size(), c.length);
		EXPECT_EQ(netdev()->rx_stats.bad, bad + (c.taken ? 0 : 1));
	}
	EXPECT_EQ(netdev()->rx_stats.errors[0].rc, ERR(EOVERFLOW));

	undi.rx.push_back(bytes(60, 1));
	undi.codes[uefi_undi::OP_RECEIVE] = { 0x01 };
	uint32_t bad = netdev()->rx_stats.bad;
	net_device_poll(netdev());
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev()->rx_stats.bad, bad + 1);
	// A failed status ends the poll before any frame.
	undi.codes[uefi_undi::OP_GET_STATUS] = { 0x01 };
	undi.cdbs.clear();
	net_device_poll(netdev());
	EXPECT_EQ(undi.ops(), std::vector<uint16_t>{ uefi_undi::OP_GET_STATUS });
}

TEST_F(nii_driver, media_status_drives_the_link_when_reported) {
	undi.init_flags = uefi_undi::STATFLAGS_MEDIA_STATUS_SUPPORTED;
	start_and_open();
	EXPECT_FALSE(netdev_link_ok(netdev()));
	net_device_poll(netdev());
	EXPECT_EQ(undi.last(uefi_undi::OP_GET_STATUS).flags, uefi_undi::GET_INTERRUPT_STATUS | uefi_undi::GET_MEDIA_STATUS);
	EXPECT_TRUE(netdev_link_ok(netdev()));
	undi.no_media = true;
	net_device_poll(netdev());
	EXPECT_FALSE(netdev_link_ok(netdev()));
	undi.no_media = false;
	net_device_poll(netdev());
	EXPECT_TRUE(netdev_link_ok(netdev()));
}

// Once boot services are gone the UNDI is never called again.
TEST_F(nii_driver, nothing_reaches_the_undi_after_boot_services_are_exited) {
	start_and_open();
	fw.exit_boot_services();
	efi_shutdown_in_progress = 1;
	EXPECT_EQ(send(60, 1), ERR(ECANCELED));
	net_device_poll(netdev());
	stop();
	EXPECT_TRUE(undi.cdbs.empty());
	EXPECT_TRUE(fw.calls_after_exit.empty()) << fw.calls_after_exit.front();
	for (auto& [address, count] : fw.pages)
		std::free(reinterpret_cast<void*>(address));
	fw.pages.clear();
}

} // namespace
