// PCI through the firmware against fake root bridges and PCI I/O
// instances: register addresses, the choice of bridge, bus-address
// translation, DMA mapping and buffers, and the UEFI driver "PCI" over the
// host's configuration space.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "fake_firmware.h"
#include "platform/host/host_pci.h"
#include "platform/uefi/efi_pci.h"

using namespace nimb;

namespace {

// ---------------------------------------------------------------------
// Resource descriptors.

void put64(std::vector<uint8_t>& out, uint64_t v) {
	// Least significant byte first, whatever the host's byte order: 0x0100 goes out as 00 01
	// followed by six zero bytes.
	for (int i = 0; i < 8; i++)
		out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds one 46-byte descriptor. The length field 0x2b counts what follows the first three bytes:
// type and two flag bytes, then five 64-bit fields, 3 + 40 = 43. A field added or dropped here
// must change that length too, or a walk over the list lands in the middle of the next descriptor.
void qword(std::vector<uint8_t>& out, uint8_t type, uint64_t minimum, uint64_t length, uint64_t translation = 0) {
	out.insert(out.end(), { ACPI_QWORD_ADDRESS_SPACE, 0x2b, 0x00, type, 0x0c, 0x00 });
	put64(out, 0);
	put64(out, minimum);
	// The maximum is inclusive, so minimum 0x40 with length 0x10 ends at 0x4f. A length of 0 would
	// put the maximum below the minimum.
	put64(out, minimum + length - 1);
	put64(out, translation);
	put64(out, length);
}

// Descriptors the walk must step over: a small I/O port one and a large
// DWORD address space one that looks like a bus range.
void others(std::vector<uint8_t>& out) {
	// A small descriptor keeps its length in the low three bits of its first byte: 0x47 means
	// seven more bytes, eight in all.
	out.insert(out.end(), { 0x47, 0x01, 0xf8, 0x0c, 0xf8, 0x0c, 0x01, 0x08 });
	// A large descriptor has a 16-bit length after its first byte, here 0x17. The bus type sits at
	// offset 3, the same place as in a QWORD descriptor, so only the first byte tells the two
	// apart.
	out.insert(out.end(), { 0x87, 0x17, 0x00, ACPI_ADDRESS_SPACE_BUS });
	// The type byte above already counts as one of the 0x17 bytes, which leaves 22 to fill.
	out.insert(out.end(), 0x17 - 1, 0x00);
}

void end_tag(std::vector<uint8_t>& out) { out.insert(out.end(), { 0x79, 0x00 }); }

// ---------------------------------------------------------------------
// A root bridge: answers configuration reads with the bytes of 0xa1b2c3d4
// at the asked width and records each access.

struct fake_bridge {
	// Zeroed, so an entry that add_bridge does not fill in stays null, and code that starts using
	// another protocol call needs a fake for it first.
	efi_pci_root_bridge_io_protocol protocol{};
	std::string name;
	std::vector<uint8_t> resources;
	// Both statuses are read at each call, so a test can make a bridge fail after it has been
	// registered.
	efi_status configuration_status = EFI_SUCCESS;
	efi_status access_status = EFI_SUCCESS;
	efi_handle handle = nullptr;
};
// Borrowed pointers in the order of registration. The fixture's `owned` holds the objects, and
// SetUp empties this list before each test.
std::vector<fake_bridge*> bridges;
std::vector<std::string> accesses;

// The protocol functions receive nothing but the protocol pointer, so the record around it is
// found by comparing addresses. A fake_bridge must therefore keep its address for as long as it is
// registered.
fake_bridge* bridge_of(efi_pci_root_bridge_io_protocol* self) {
	for (fake_bridge* b : bridges) {
		if (&b->protocol == self)
			return b;
	}
	std::abort();
}

// The # flag adds the 0x prefix except for zero, which prints as a plain "0". Expected log lines
// are built with this same function or have to follow that form.
std::string hex(uint64_t v) {
	char text[32];
	std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(v));
	return text;
}

// The width is the base-2 logarithm of the access size, 0 to 2 for one, two or four bytes. The
// access is logged before the status is looked at, so a refused read still shows in `accesses`,
// while its buffer is left untouched.
efi_status EFIAPI bridge_read(efi_pci_root_bridge_io_protocol* self, efi_pci_width width, uint64_t address,
			      uint64_t count, void* buffer) {
	fake_bridge* b = bridge_of(self);
	accesses.push_back("read " + b->name + " " + std::to_string(width) + " " + hex(address) + " " +
			   std::to_string(count));
	if (efi_failed(b->access_status))
		return b->access_status;
	const uint32_t value = 0xa1b2c3d4;
	// On a little-endian host the low bytes come first: width 0 yields 0xd4, width 1 yields 0xc3d4
	// and width 2 the whole value.
	std::memcpy(buffer, &value, size_t{1} << width);
	return EFI_SUCCESS;
}

efi_status EFIAPI bridge_write(efi_pci_root_bridge_io_protocol* self, efi_pci_width width, uint64_t address,
			       uint64_t count, void* buffer) {
	fake_bridge* b = bridge_of(self);
	uint32_t value = 0;
	// Only the bytes of the given width are taken and the rest of `value` stays zero, so the log
	// shows exactly what the caller handed over for that access.
	std::memcpy(&value, buffer, size_t{1} << width);
	accesses.push_back("write " + b->name + " " + std::to_string(width) + " " + hex(address) + " " +
			   std::to_string(count) + " " + hex(value));
	return b->access_status;
}

// Hands out a pointer into the bridge's own vector, not a copy. It stays valid only while
// `resources` is not resized or replaced.
efi_status EFIAPI bridge_configuration(efi_pci_root_bridge_io_protocol* self, void** resources) {
	fake_bridge* b = bridge_of(self);
	if (efi_failed(b->configuration_status))
		return b->configuration_status;
	*resources = b->resources.data();
	return EFI_SUCCESS;
}

// ---------------------------------------------------------------------
// A function's PCI I/O: its location, the attribute calls, and a Map that
// places every buffer at device address 0x1000000000, short by `shorten`
// bytes when asked.

struct fake_pci_io {
	efi_pci_io_protocol protocol{};
	uint64_t segment = 0, bus = 0, slot = 0, function = 0;
	efi_status location_status = EFI_SUCCESS;
	efi_status map_status = EFI_SUCCESS;
	efi_status allocate_status = EFI_SUCCESS;
	// Subtracted from the length that Map reports back; 1 turns a request for 64 bytes into a
	// mapping of 63.
	uint64_t shorten = 0;
	std::vector<std::string> calls;
	// Counts the mappings still held, and its address doubles as the mapping token. A test can
	// thus check both that the right token came back and that nothing is left mapped.
	int tokens = 0;
	// Growing the outer vector moves the inner ones without moving their storage, so host
	// addresses given out earlier stay valid.
	std::vector<std::vector<uint8_t>> buffers;
};
// The PCI I/O callbacks ignore their protocol argument and work on this one, so a test can have a
// single instance. SetUp points it at the fixture's `io`.
fake_pci_io* io_instance;
constexpr uint64_t DEVICE_OFFSET = 0x1000000000ull;

efi_status EFIAPI io_map(efi_pci_io_protocol*, efi_pci_io_operation operation, void*, uint64_t* length,
			 efi_physical_address* device_address, void** mapping) {
	// Logged before the length is shortened, so the entry shows what was asked for and not what
	// was granted.
	io_instance->calls.push_back("Map " + std::to_string(operation) + " " + std::to_string(*length));
	if (efi_failed(io_instance->map_status))
		return io_instance->map_status;
	*length -= io_instance->shorten;
	*device_address = DEVICE_OFFSET;
	*mapping = &io_instance->tokens;
	// Reached only on success; a failed Map leaves the count alone and must not be followed by an
	// Unmap.
	io_instance->tokens++;
	return EFI_SUCCESS;
}

// A token other than the one io_map gave leaves the count as it was, so unmapping with the wrong
// pointer shows up as a mapping still held.
efi_status EFIAPI io_unmap(efi_pci_io_protocol*, void* mapping) {
	io_instance->calls.push_back("Unmap");
	if (mapping == &io_instance->tokens)
		io_instance->tokens--;
	return EFI_SUCCESS;
}

efi_status EFIAPI io_allocate(efi_pci_io_protocol*, efi_allocate_type type, efi_memory_type memory_type,
			      uint64_t pages, void** host_address, uint64_t attributes) {
	io_instance->calls.push_back("AllocateBuffer " + std::to_string(type) + " " + std::to_string(memory_type) +
				     " " + std::to_string(pages) + " " + std::to_string(attributes));
	if (efi_failed(io_instance->allocate_status))
		return io_instance->allocate_status;
	// The memory stays in `buffers` until the fixture goes away, as io_free only records its call.
	io_instance->buffers.emplace_back(pages * 4096);
	*host_address = io_instance->buffers.back().data();
	return EFI_SUCCESS;
}

efi_status EFIAPI io_free(efi_pci_io_protocol*, uint64_t pages, void*) {
	io_instance->calls.push_back("FreeBuffer " + std::to_string(pages));
	return EFI_SUCCESS;
}

// The location is filled in even when the status is a failure, so a caller has to go by the status
// and not by the values.
efi_status EFIAPI io_location(efi_pci_io_protocol*, uint64_t* segment, uint64_t* bus, uint64_t* slot,
			      uint64_t* function) {
	io_instance->calls.push_back("GetLocation");
	*segment = io_instance->segment;
	*bus = io_instance->bus;
	*slot = io_instance->slot;
	*function = io_instance->function;
	return io_instance->location_status;
}

efi_status EFIAPI io_attributes(efi_pci_io_protocol*, efi_pci_io_attribute_operation operation, uint64_t attributes,
				uint64_t*) {
	io_instance->calls.push_back("Attributes " + std::to_string(operation) + " " + hex(attributes));
	// Not every function decodes I/O.
	return attributes == EFI_PCI_IO_ATTRIBUTE_IO ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// ---------------------------------------------------------------------
// A PCI driver of these tests: vendor 0x1234 device 0x5678 only.

std::vector<std::string> pci_calls;
// What the probe returns: 0 accepts the function, an error code makes efi_pci_driver_start fail.
// SetUp sets it back to 0.
int probe_rc = 0;

int efi_test_probe(pci_device* pci) {
	pci_calls.push_back("probe " + std::string(pci->dev.name));
	return probe_rc;
}
void efi_test_remove(pci_device* pci) { pci_calls.push_back("remove " + std::string(pci->dev.name)); }

constexpr pci_device_id efi_test_ids[] = { PCI_ROM(0x1234, 0x5678, "efitest", "UEFI PCI test function", 0) };

} // namespace

namespace nimb {
// Placed in the driver table and not passed to any call: efi_pci_driver_supported and
// efi_pci_driver_start find it there by the vendor and device the function reports.
TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver efi_test_pci_driver = {
	efi_test_ids, 1, 0, 0, efi_test_probe, efi_test_remove,
};
} // namespace nimb

namespace {

class efi_pci : public ::testing::Test {
protected:
	void SetUp() override {
		// Measured before anything else, so memory that the set-up itself takes from this heap has
		// to be back by the end of TearDown as well.
		heap_before = heap_free_bytes();
		fake::reset_platform_state();
		fw.install();
		fw.name_guid(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, "RootBridgeIo");
		fw.name_guid(EFI_PCI_IO_PROTOCOL_GUID, "PciIo");
		bridges.clear();
		accesses.clear();
		host_pci_reset();
		pci_calls.clear();
		probe_rc = 0;
		io.protocol.map = io_map;
		io.protocol.unmap = io_unmap;
		io.protocol.allocate_buffer = io_allocate;
		io.protocol.free_buffer = io_free;
		io.protocol.get_location = io_location;
		io.protocol.attributes = io_attributes;
		io_instance = &io;
	}
	// The platform state is reset before the heap is compared, so that what it holds is not
	// counted as a leak.
	void TearDown() override {
		host_pci_reset();
		fake::reset_platform_state();
		EXPECT_TRUE(fw.pool.empty()) << "firmware buffers not freed";
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}

	// Tests rely on the order of the calls, because the search takes the first bridge that fits.
	// The same address is given to the firmware and to `bridges`, which is why each bridge is
	// allocated on its own: growth of `owned` does not move it.
	fake_bridge* add_bridge(const std::string& name, uint32_t segment, const std::vector<uint8_t>& resources) {
		owned.push_back(std::make_unique<fake_bridge>());
		fake_bridge* b = owned.back().get();
		b->name = name;
		b->resources = resources;
		b->protocol.segment_number = segment;
		b->protocol.pci.read = bridge_read;
		b->protocol.pci.write = bridge_write;
		b->protocol.configuration = bridge_configuration;
		b->handle = fw.add_handle(name);
		fw.add_protocol(b->handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &b->protocol);
		bridges.push_back(b);
		return b;
	}
	// Counts opens by whatever agent. A lookup must close the bridges it rejected as well as the
	// one it used.
	bool all_bridges_closed() {
		for (fake_bridge* b : bridges) {
			if (!fw.opens(b->handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID).empty())
				return false;
		}
		return true;
	}
	// Each pair is a minimum and a length, not a minimum and a maximum. An empty list still holds
	// the descriptors to step over and the end tag, which describes a bridge that lists no bus
	// range.
	static std::vector<uint8_t> buses(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
		std::vector<uint8_t> out;
		others(out);
		for (auto [minimum, length] : ranges)
			qword(out, ACPI_ADDRESS_SPACE_BUS, minimum, length);
		end_tag(out);
		return out;
	}

	fake::firmware fw;
	std::vector<std::unique_ptr<fake_bridge>> owned;
	fake_pci_io io;
	size_t heap_before = 0;
};

TEST_F(efi_pci, registers_reach_the_root_bridge_with_width_and_extended_field) {
	add_bridge("rb", 0, buses({}));
	pci_device pci{};
	pci.busdevfn = PCI_BUSDEVFN(0, 3, 4, 5);
	// Bus, device and function in bits 24, 16 and 8, giving 0x03040500.
	const uint64_t bdf = 3u << 24 | 4u << 16 | 5u << 8;
	struct access {
		uint32_t where;
		uint64_t address;
		uint32_t value;
	};
	// Offsets up to 0xff go into the low byte of the address. From 0x100 on, the offset moves to
	// the upper 32 bits and the low byte stays zero: 0x100 gives 0x10003040500.
	const access cases[] = {
		{ PCI_CONFIG_BYTE | 0xff, bdf | 0xff, 0xd4 },
		{ PCI_CONFIG_BYTE | 0x100, bdf | 0x100ull << 32, 0xd4 },
		{ PCI_CONFIG_WORD | 0x02, bdf | 0x02, 0xc3d4 },
		{ PCI_CONFIG_DWORD | 0xffc, bdf | 0xffcull << 32, 0xa1b2c3d4 },
	};
	for (const access& c : cases) {
		accesses.clear();
		uint32_t value = 0;
		ASSERT_EQ(efi_pci_config_read(&pci, c.where, &value), 0);
		EXPECT_EQ(value, c.value) << hex(c.where);
		// The upper half of `where` carries the width, so a word read at 0x02 is logged as "read
		// rb 1 0x3040502 1". The single entry also shows that one register read makes one firmware
		// access.
		EXPECT_EQ(accesses, std::vector<std::string>{ "read rb " + std::to_string(c.where >> 16) + " " +
							      hex(c.address) + " 1" });
		EXPECT_TRUE(all_bridges_closed());
	}
	accesses.clear();
	// A word write cuts the value to its low 16 bits, so 0x1122 never reaches the bridge. Offset
	// 0x104 tests the upper address field for writes.
	ASSERT_EQ(efi_pci_config_write(&pci, PCI_CONFIG_WORD | 0x104, 0x11223344), 0);
	EXPECT_EQ(accesses, std::vector<std::string>{ "write rb 1 " + hex(bdf | 0x104ull << 32) + " 1 0x3344" });

	// A failing access: its status, the value untouched, the bridge closed.
	bridges[0]->access_status = EFI_DEVICE_ERROR;
	uint32_t value = 0x5555;
	EXPECT_EQ(efi_status_of(efi_pci_config_read(&pci, PCI_CONFIG_DWORD, &value)), EFI_DEVICE_ERROR);
	EXPECT_EQ(value, 0x5555u);
	EXPECT_TRUE(all_bridges_closed());
}

TEST_F(efi_pci, the_first_bridge_of_the_segment_whose_range_holds_the_bus_is_used) {
	add_bridge("other-segment", 1, buses({}));
	// Covers buses 0x00 to 0x0f, so 0x0f below is its last bus and 0x10 already belongs to no
	// bridge.
	add_bridge("low", 0, buses({ { 0x00, 0x10 } }));
	// The first range misses; the walk goes on to the second.
	add_bridge("high", 0, buses({ { 0x40, 0x10 }, { 0x20, 0x10 } }));
	// The same range as the second one of "high". It must never be chosen, since "high" was added
	// earlier.
	add_bridge("high-again", 0, buses({ { 0x20, 0x10 } }));
	struct where {
		uint32_t segment, bus;
		const char* bridge;
	};
	const where cases[] = {
		{ 0, 0x05, "low" },
		{ 0, 0x25, "high" },
		{ 0, 0x0f, "low" },
		{ 0, 0x10, nullptr },
		{ 0, 0x50, nullptr },
		// No bus range listed: every bus of its segment.
		{ 1, 0x99, "other-segment" },
		{ 2, 0x05, nullptr },
	};
	for (const where& c : cases) {
		pci_device pci{};
		pci.busdevfn = PCI_BUSDEVFN(c.segment, c.bus, 0, 0);
		efi_handle handle = nullptr;
		efi_pci_root_bridge_io_protocol* root = nullptr;
		int rc = efi_pci_bridge_find(&pci, &handle, &root);
		std::string what = std::to_string(c.segment) + ":" + hex(c.bus);
		if (!c.bridge) {
			// Every bridge was opened and rejected on the way here, so this also shows that the
			// rejected ones were closed.
			EXPECT_TRUE(error_is(rc, POSIX_ENOENT)) << what;
			EXPECT_TRUE(all_bridges_closed()) << what;
			continue;
		}
		ASSERT_EQ(rc, 0) << what;
		fake_bridge* found = bridge_of(root);
		EXPECT_EQ(found->name, c.bridge) << what;
		EXPECT_EQ(handle, found->handle) << what;
		EXPECT_EQ(fw.opens(handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID).size(), 1u) << "left open for the caller";
		// A successful find passes the open on to the caller, who has to pair it with this close.
		efi_pci_bridge_close(handle);
		EXPECT_TRUE(all_bridges_closed()) << what;
	}
}

TEST_F(efi_pci, bridges_that_cannot_answer_are_passed_over) {
	pci_device pci{};
	pci.busdevfn = PCI_BUSDEVFN(0, 1, 0, 0);
	efi_handle handle = nullptr;
	efi_pci_root_bridge_io_protocol* root = nullptr;
	// With no root bridge to ask, the firmware's own status comes through. When bridges exist but
	// none fits, the result is POSIX_ENOENT instead.
	EXPECT_EQ(efi_status_of(efi_pci_bridge_find(&pci, &handle, &root)), EFI_NOT_FOUND) << "no root bridge at all";

	fake_bridge* silent = add_bridge("silent", 0, buses({}));
	// Added first and with a list that admits every bus, so it would win if it could answer. Its
	// failure must move the search on and not end it.
	silent->configuration_status = EFI_DEVICE_ERROR;
	add_bridge("fine", 0, buses({}));
	ASSERT_EQ(efi_pci_bridge_find(&pci, &handle, &root), 0);
	EXPECT_EQ(bridge_of(root)->name, "fine");
	efi_pci_bridge_close(handle);
	EXPECT_TRUE(all_bridges_closed());
}

TEST_F(efi_pci, bus_addresses_are_translated_only_inside_a_whole_window) {
	std::vector<uint8_t> resources;
	others(resources);
	// The bridge's bus range, which is no window.
	qword(resources, ACPI_ADDRESS_SPACE_BUS, 0, 0x100, 0x7000);
	// The translation is subtracted from an address inside the window: 0xc0002000 - 0x1000 =
	// 0xc0001000.
	qword(resources, ACPI_ADDRESS_SPACE_MEMORY, 0xc0000000, 0x100000, 0x1000);
	end_tag(resources);
	add_bridge("rb", 0, resources);
	pci_device pci{};
	struct mapping {
		uint64_t bus;
		size_t length;
		uint64_t host;
	};
	// The window, as the processor sees it, is 0xc0001000-0xc0101000.
	const mapping cases[] = {
		{ 0xc0002000, 0x1000, 0xc0001000 },
		{ 0xc0100000, 0x1000, 0xc00ff000 },
		{ 0xc0100800, 0x1000, 0xc0100800 },
		{ 0xc0000800, 0x100, 0xc0000800 },
		{ 0x7010, 0x10, 0x7010 },
		{ 0xc0002000, ~size_t{0}, 0xc0002000 },
	};
	// The second case ends exactly at 0xc0101000 and is accepted; the third runs 0x800 past it and
	// comes back unchanged. 0x7010 would become 0x10 if the bus range were taken for a window. In
	// the last case address plus length wraps to 0xc0001fff, below the window's end, so a plain
	// comparison of the sum would accept it.
	for (const mapping& c : cases) {
		EXPECT_EQ(efi_pci_map_bus_address(&pci, c.bus, c.length), c.host) << hex(c.bus) << "+" << hex(c.length);
		EXPECT_TRUE(all_bridges_closed());
	}
	bridges[0]->configuration_status = EFI_DEVICE_ERROR;
	// When the windows cannot be read the address is returned as it came, not reported as an
	// error.
	EXPECT_EQ(efi_pci_map_bus_address(&pci, 0xc0002000, 0x1000), 0xc0002000u);
	EXPECT_TRUE(all_bridges_closed());
}

// A function record as the driver makes it, without the configuration
// space behind it.
struct function_fixture {
	// The DMA operations receive only the address of the embedded dma_device and still reach
	// pci_io, so they depend on it lying inside an efi_pci_function. Each test sets pci_io itself.
	efi_pci_function func{};
	function_fixture() { func.pci.dma.op = &efi_pci_dma_table; }
	dma_device* dma() { return &func.pci.dma; }
};

TEST_F(efi_pci, dma_maps_in_one_piece_with_the_operation_of_its_direction) {
	function_fixture f;
	f.func.pci_io = &io.protocol;
	uint8_t buffer[64];
	struct direction {
		int flags;
		const char* map;
	};
	// The operation is named from the device's side: memory to be transmitted is a bus master
	// read, 0, received data a bus master write, 1, and memory used both ways a common buffer, 2.
	for (const direction& d : { direction{ DMA_TX, "Map 0 64" }, direction{ DMA_RX, "Map 1 64" },
				    direction{ DMA_BI, "Map 2 64" } }) {
		io.calls.clear();
		dma_mapping map{};
		ASSERT_EQ(dma_map_region(f.dma(), &map, buffer, sizeof(buffer), d.flags), 0);
		EXPECT_EQ(io.calls, std::vector<std::string>{ d.map });
		// The mapping stores a difference, not an address. Adding it to the host address gives the
		// device address, so pointers further into the buffer translate with the same offset.
		EXPECT_EQ(dma_address(&map, buffer), DEVICE_OFFSET) << "offset = device - host";
		EXPECT_EQ(map.token, &io.tokens);
		dma_unmap_region(&map);
		EXPECT_EQ(io.tokens, 0);
		EXPECT_EQ(map.offset, 0u);
		EXPECT_EQ(map.token, nullptr);
	}

	// Nothing to map: no call, device address = host address.
	io.calls.clear();
	dma_mapping map{};
	// A stale value that the empty mapping has to overwrite; left in place, it would shift each
	// address computed from the map by 77.
	map.offset = 77;
	ASSERT_EQ(dma_map_region(f.dma(), &map, buffer, 0, DMA_TX), 0);
	EXPECT_TRUE(io.calls.empty());
	EXPECT_EQ(map.offset, 0u);
	EXPECT_EQ(map.token, nullptr);
	dma_unmap_region(&map);
	EXPECT_TRUE(io.calls.empty()) << "no token, no Unmap";

	// Shortened by the firmware: undone, and not supported.
	io.shorten = 1;
	map = {};
	// A mapping of 63 of the 64 bytes cannot serve as one piece. The firmware did map something,
	// though, so it has to be released before the error is returned.
	EXPECT_TRUE(error_is(dma_map_region(f.dma(), &map, buffer, sizeof(buffer), DMA_RX), POSIX_ENOTSUP));
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "Map 1 64", "Unmap" }));
	EXPECT_EQ(io.tokens, 0) << "nothing left mapped";
	io.shorten = 0;

	io.map_status = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(efi_status_of(dma_map_region(f.dma(), &map, buffer, sizeof(buffer), DMA_RX)), EFI_OUT_OF_RESOURCES);
}

TEST_F(efi_pci, dma_buffers_are_whole_pages_mapped_both_ways) {
	function_fixture f;
	f.func.pci_io = &io.protocol;
	dma_mapping map{};
	void* buffer = dma_buffer_alloc(f.dma(), &map, 4097, 64);
	ASSERT_NE(buffer, nullptr);
	// 4097 bytes need two pages, and the whole 8192 bytes are mapped, not just the size asked for.
	// The other arguments are allocation type 0 (any pages), memory type 4 (boot services data)
	// and no attributes.
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "AllocateBuffer 0 4 2 0", "Map 2 8192" }));
	io.calls.clear();
	// The free takes the byte count of the allocation and rounds it up again to the same two
	// pages; another size could return a different number of pages. The unmapping comes first,
	// while the pages still belong to the caller.
	dma_buffer_free(&map, buffer, 4097);
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "Unmap", "FreeBuffer 2" }));

	// Once the OS has the machine nothing is given back to the firmware.
	buffer = dma_buffer_alloc(f.dma(), &map, 4097, 64);
	ASSERT_NE(buffer, nullptr);
	io.calls.clear();
	// A global of the code under test. It is put back right after the call, because the rest of
	// the test expects firmware calls again.
	efi_shutdown_in_progress = 1;
	dma_buffer_free(&map, buffer, 4097);
	efi_shutdown_in_progress = 0;
	EXPECT_TRUE(io.calls.empty());
	io.protocol.free_buffer(&io.protocol, 2, buffer);

	// The mapping fails: the pages go back.
	io.calls.clear();
	io.map_status = EFI_DEVICE_ERROR;
	map = {};
	EXPECT_EQ(dma_buffer_alloc(f.dma(), &map, 100, 8), nullptr);
	// No Unmap here, since the failed Map gave no token, but the page allocated before it must be
	// returned.
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "AllocateBuffer 0 4 1 0", "Map 2 4096", "FreeBuffer 1" }));
	io.allocate_status = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(dma_buffer_alloc(f.dma(), &map, 100, 8), nullptr);

	// User memory is the same.
	io.map_status = EFI_SUCCESS;
	io.allocate_status = EFI_SUCCESS;
	io.calls.clear();
	// Called through the operation table directly; the calls logged below match those of
	// dma_buffer_alloc and dma_buffer_free for two pages.
	void* user = f.func.pci.dma.op->umalloc(f.dma(), &map, 8192, 4096);
	ASSERT_NE(user, nullptr);
	f.func.pci.dma.op->ufree(f.dma(), &map, user, 8192);
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "AllocateBuffer 0 4 2 0", "Map 2 8192", "Unmap", "FreeBuffer 2" }));
}

TEST_F(efi_pci, the_mask_switches_dual_address_cycles) {
	function_fixture f;
	f.func.pci_io = &io.protocol;
	// Operation 3 disables and 2 enables, and 0x8000 is the dual address cycle attribute. Only the
	// full 64-bit mask enables it: a 48-bit mask reaches above 4 GiB and still turns it off.
	dma_set_address_mask(f.dma(), 0xffffffffull);
	dma_set_address_mask(f.dma(), ~0ull);
	dma_set_address_mask(f.dma(), (1ull << 48) - 1);
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "Attributes 3 0x8000", "Attributes 2 0x8000",
						       "Attributes 3 0x8000" }));
}

TEST_F(efi_pci, the_driver_takes_a_function_our_pci_drivers_match) {
	add_bridge("rb", 0, buses({}));
	io.segment = 0;
	io.bus = 2;
	io.slot = 3;
	io.function = 0;
	const uint32_t bdf = PCI_BUSDEVFN(0, 2, 3, 0);
	// Registered at the address that GetLocation reports. The ids are read from the host's
	// configuration space at that location, so the two have to agree.
	host_pci_add(bdf, 0x1234, 0x5678, 0xff0000, 0);
	efi_handle nic = fw.add_controller("nic", 1);
	fw.add_protocol(nic, EFI_PCI_IO_PROTOCOL_GUID, &io.protocol);
	fake::driver* firmware_driver = fw.add_driver("FwPci", &EFI_PCI_IO_PROTOCOL_GUID, u"PCI NIC");
	ASSERT_EQ(fw.bs.connect_controller(nic, nullptr, nullptr, 1), EFI_SUCCESS);

	EXPECT_EQ(efi_pci_driver_supported(nic), 0);
	// I/O, memory and bus mastering are enabled in separate calls. The fake refuses the first one,
	// 0x100, and the other two are still made and the function is still accepted; a single
	// combined call would have lost all three.
	EXPECT_EQ(io.calls, (std::vector<std::string>{ "GetLocation", "Attributes 2 0x100", "Attributes 2 0x200",
						       "Attributes 2 0x400" }));
	EXPECT_TRUE(fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID).size() == 1) << "only the firmware driver's";

	efi_device efidev{};
	efidev.device = nic;
	// The start links the new function into this list, so the list has to be valid before the
	// call.
	list_init(&efidev.dev.children);
	ASSERT_EQ(efi_pci_driver_start(&efidev), 0);
	EXPECT_TRUE(firmware_driver->started.empty()) << "the exclusive open stopped it";
	auto opens = fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID);
	ASSERT_EQ(opens.size(), 1u);
	EXPECT_EQ(opens[0].agent, &fw.image);
	// Exclusive access is what makes the firmware disconnect its own driver, and opening by driver
	// is what keeps the function reserved until the stop.
	EXPECT_EQ(opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	auto* func = static_cast<efi_pci_function*>(efidev_get_drvdata(&efidev));
	EXPECT_EQ(func->pci.busdevfn, bdf);
	EXPECT_EQ(func->pci.dev.parent, &efidev.dev);
	// The function's own list link is the first child, which ties its lifetime to the parent: the
	// stop has to unlink it.
	EXPECT_EQ(efidev.dev.children.next, &func->pci.dev.siblings);
	EXPECT_EQ(func->pci.dma.op, &efi_pci_dma_table);
	EXPECT_EQ(pci_calls, std::vector<std::string>{ "probe 0000:02:03.0" });

	efi_pci_driver_stop(&efidev);
	EXPECT_EQ(pci_calls.back(), "remove 0000:02:03.0");
	EXPECT_TRUE(list_empty(&efidev.dev.children));
	EXPECT_TRUE(fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID).empty());

	// Once the OS has the machine the function is still removed (its
	// driver stops the adapter) but the firmware is not called: no close,
	// no configuration access through the root bridge.
	ASSERT_EQ(efi_pci_driver_start(&efidev), 0);
	io.calls.clear();
	// The firmware's log must not grow between here and the check after the stop, which catches
	// calls that leave no other trace.
	size_t log_before = fw.log.size();
	efi_shutdown_in_progress = 1;
	func = static_cast<efi_pci_function*>(efidev_get_drvdata(&efidev));
	uint32_t config = 0;
	EXPECT_TRUE(error_is(efi_pci_config_read(&func->pci, 0, &config), POSIX_ENODEV));
	efi_pci_driver_stop(&efidev);
	efi_shutdown_in_progress = 0;
	EXPECT_EQ(pci_calls.back(), "remove 0000:02:03.0");
	EXPECT_TRUE(list_empty(&efidev.dev.children));
	EXPECT_EQ(fw.log.size(), log_before) << fw.log.back();
	EXPECT_TRUE(io.calls.empty());
	// The stop left the protocol open on purpose, so the test closes it in the driver's place.
	// Otherwise the last check for no opens would fail.
	fw.bs.close_protocol(nic, &EFI_PCI_IO_PROTOCOL_GUID, &fw.image, nic);

	// A probe that fails leaves nothing behind.
	probe_rc = make_error(POSIX_EIO, 0);
	// The probe runs after the function has been opened and linked, so its failure has to undo
	// both, and its error code is passed on.
	EXPECT_TRUE(error_is(efi_pci_driver_start(&efidev), POSIX_EIO));
	EXPECT_TRUE(list_empty(&efidev.dev.children));
	EXPECT_TRUE(fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID).empty());
}

TEST_F(efi_pci, functions_no_driver_matches_or_that_cannot_be_opened_are_refused) {
	add_bridge("rb", 0, buses({}));
	io.bus = 2;
	// Only the device id differs from the one entry in efi_test_ids, so a match on the vendor
	// alone would be caught.
	host_pci_add(PCI_BUSDEVFN(0, 2, 0, 0), 0x1234, 0x9999, 0xff0000, 0);
	efi_handle nic = fw.add_controller("nic", 1);
	fw.add_protocol(nic, EFI_PCI_IO_PROTOCOL_GUID, &io.protocol);
	EXPECT_TRUE(error_is(efi_pci_driver_supported(nic), POSIX_ENOENT));
	efi_device efidev{};
	efidev.device = nic;
	list_init(&efidev.dev.children);
	EXPECT_TRUE(error_is(efi_pci_driver_start(&efidev), POSIX_ENOENT));
	EXPECT_TRUE(fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID).empty());

	// No PCI I/O: "could not open" carries uniqueness 1.
	efi_handle bare = fw.add_controller("bare", 2);
	int rc = efi_pci_driver_supported(bare);
	EXPECT_EQ(efi_status_of(rc), EFI_UNSUPPORTED);
	// Error codes are negative. Bits 8 to 12 of the magnitude hold the uniqueness, which tells
	// apart places that return the same status.
	EXPECT_EQ((static_cast<uint32_t>(-rc) >> 8) & 0x1f, 1u);

	// No location, or nothing answering at it: closed again.
	io.location_status = EFI_DEVICE_ERROR;
	efi_pci_function func{};
	EXPECT_EQ(efi_status_of(efi_pci_function_info(nic, &func)), EFI_DEVICE_ERROR);
	EXPECT_TRUE(fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID).empty());
	io.location_status = EFI_SUCCESS;
	// Nothing was added at bus 7, so the location is read correctly but no device answers there.
	io.bus = 7;
	EXPECT_TRUE(error_is(efi_pci_function_info(nic, &func), POSIX_ENODEV));
	EXPECT_TRUE(fw.opens(nic, EFI_PCI_IO_PROTOCOL_GUID).empty());
}

} // namespace
