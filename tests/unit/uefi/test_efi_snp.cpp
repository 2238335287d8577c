// The published network devices against the fake firmware and the test
// device: what is installed and undone, the claim, Simple Network transmit
// and receive with their bounds, and the software UNDI's command blocks,
// its size checks and its "!PXE" structure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_firmware.h"
#include "net/test_netdev.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_hii.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_snp.h"

using namespace nimb;

namespace {

// SetUp fills this in before it starts the binding, because snptest_supported compares against it.
// It is a global, like snp_bound, since the driver callbacks receive no pointer to the fixture.
efi_handle snp_controller;
// The device handed to snptest_start, kept so that the fixture can hang its own device below it.
// It is null again once the binding has been stopped.
efi_device* snp_bound;

int snptest_supported(efi_handle device) { return device == snp_controller ? 0 : -1; }
int snptest_start(efi_device* efidev) {
	snp_bound = efidev;
	return 0;
}
void snptest_stop(efi_device*) { snp_bound = nullptr; }
// Sitting in the efi_drivers table is all the registration this driver gets. efi_binding_start
// reaches the callbacks through it, and SetUp relies on that to have snp_bound set.
TABLE_ENTRY(efi_drivers, 96) efi_driver snptest_driver = { "SNPTEST", snptest_supported, snptest_start, snptest_stop };

using netdev_test::bytes;

// Each test starts with a controller bound to the test driver and an extra device, below, under
// it. Test devices are added under that one, so the publishing code has to walk up more than one
// level to find the controller.
class efi_published : public netdev_test::netdev_fixture {
protected:
	// The order matters: the platform state is reset before the fake firmware goes in, the
	// controller exists before the binding starts, and the binding has set snp_bound before its
	// address is taken. If the binding fails, the ASSERT leaves before the null snp_bound is used.
	void SetUp() override {
		netdev_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		snp_controller = fw.add_controller("nic", 7);
		ASSERT_EQ(efi_binding_start(nullptr, snp_controller, nullptr), EFI_SUCCESS);
		below.parent = &snp_bound->dev;
	}
	// Published devices go first, while the controller above them is still bound. The checks in
	// between hold for every test here: the claims balance out, the task priority level is back at
	// application level, and no firmware call was made at a level the fake objects to.
	void TearDown() override {
		for (net_device* netdev : published)
			efi_snp_remove(netdev);
		EXPECT_EQ(efi_snp_claimed(), 0);
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_TRUE(fw.tpl_violations.empty());
		efi_binding_stop(nullptr, snp_controller, 0, nullptr);
		netdev_fixture::TearDown();
		fake::reset_platform_state();
	}
	// Adds a device under below and publishes it. The probe is checked with EXPECT because ASSERT
	// cannot be used in a function that returns a value. The device is queued for TearDown, so a
	// test that removes it on its own must also clear published, or it would be removed twice.
	netdev_test::test_netdev& publish(uint8_t last) {
		netdev_test::test_netdev& dev = add(last, true, &below);
		EXPECT_EQ(efi_snp_probe(dev.netdev), 0);
		published.push_back(dev.netdev);
		return dev;
	}
	// Takes the instance from the firmware's handle rather than from the record, so tests call
	// what a firmware client would find. The lookup is dereferenced at once: the protocol must
	// still be installed.
	efi_simple_network_protocol* snp_of(efi_snp_device* snpdev) {
		return static_cast<efi_simple_network_protocol*>(
			fw.find(snpdev->handle, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)->interface);
	}
	// The record can only be looked up by handle, so every handle of the fake firmware is tried
	// until one leads to this device. Null means that the device was not published, which some
	// tests expect.
	efi_snp_device* record(net_device* netdev) {
		for (efi_handle h : handles()) {
			efi_snp_device* snpdev = efi_snp_find_by_handle(h);
			if (snpdev && snpdev->netdev == netdev)
				return snpdev;
		}
		return nullptr;
	}
	std::vector<efi_handle> handles() {
		std::vector<efi_handle> out;
		for (auto& h : fw.handles)
			out.push_back(h->handle);
		return out;
	}
	// A command block run through the UNDI entry of the NII.
	efi_undi_cdb issue(efi_snp_device* snpdev, uint16_t op, uint16_t flags = 0, void* cpb = nullptr,
			   uint16_t cpb_size = 0, void* db = nullptr, uint16_t db_size = 0) {
		// The same route a network boot client takes: the interface identifier on the child handle
		// gives the address of the UNDI structure in id, and that structure gives the entry point.
		auto* nii = static_cast<efi_nii_protocol*>(
			fw.find(snpdev->handle, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID)->interface);
		const auto* undi = reinterpret_cast<const efi_undi*>(static_cast<uintptr_t>(nii->id));
		// Zeroed, so the status code and flags a test reads afterwards were either written by the
		// UNDI or are 0.
		efi_undi_cdb cdb = {};
		cdb.op_code = op;
		cdb.op_flags = flags;
		cdb.cpb_addr = reinterpret_cast<uintptr_t>(cpb);
		cdb.cpb_size = cpb_size;
		cdb.db_addr = reinterpret_cast<uintptr_t>(db);
		cdb.db_size = db_size;
		// The entry point takes nothing but the block's address, so this number is what tells it
		// which published device is meant.
		cdb.if_num = nii->if_num;
		reinterpret_cast<efi_undi_entry>(static_cast<uintptr_t>(undi->entry_point))(
			reinterpret_cast<uintptr_t>(&cdb));
		return cdb;
	}
	// Builds an Ethernet frame: destination, source, type 0x0806 (ARP) in network byte order, then
	// payload bytes counting up from 0. The length is 14 + payload, so a payload of 100 gives a
	// frame of 114 bytes.
	static bytes frame(const bytes& dest, const bytes& src, size_t payload) {
		bytes f = dest;
		f.insert(f.end(), src.begin(), src.end());
		f.push_back(0x08);
		f.push_back(0x06);
		for (size_t i = 0; i < payload; i++)
			f.push_back(static_cast<uint8_t>(i));
		return f;
	}

	fake::firmware fw;
	device below{};
	std::vector<net_device*> published;
};

TEST_F(efi_published, a_device_gets_a_child_handle_with_its_protocols_and_loses_them) {
	netdev_test::test_netdev& dev = publish(0x21);
	efi_snp_device* snpdev = record(dev.netdev);
	ASSERT_NE(snpdev, nullptr);
	efi_handle child = snpdev->handle;
	for (const efi_guid* guid : { &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &EFI_DEVICE_PATH_PROTOCOL_GUID,
				      &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID,
				      &EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
				      &EFI_LOAD_FILE_PROTOCOL_GUID })
		EXPECT_TRUE(fw.has(child, *guid)) << fw.guid_name(guid);
	// Held by us, exclusively, so that no firmware driver binds them.
	std::vector<fake::open_info> opens = fw.opens(child, EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID);
	ASSERT_EQ(opens.size(), 1u);
	EXPECT_EQ(opens[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	EXPECT_TRUE(efi_snp_is_published(child));
	efi_simple_network_mode* mode = snp_of(snpdev)->mode;
	EXPECT_EQ(mode->hw_address_size, 6u);
	EXPECT_EQ(mode->media_header_size, 14u);
	EXPECT_EQ(mode->max_packet_size, 1500u);
	EXPECT_EQ(bytes(mode->current_address.addr, mode->current_address.addr + 6), netdev_test::test_mac(0x21));
	EXPECT_EQ(mode->state, EFI_SIMPLE_NETWORK_STOPPED);

	// A device without a bound controller above it is not published.
	netdev_test::test_netdev& loose = add(0x22);
	// The probe still returns 0, since having nothing to publish on is no error. Only the missing
	// record tells the two outcomes apart.
	EXPECT_EQ(efi_snp_probe(loose.netdev), 0);
	EXPECT_EQ(record(loose.netdev), nullptr);

	// The removal is done here rather than in TearDown so that its effect can be checked. Once the
	// last protocol has gone the firmware drops the handle itself, which is why find returns null.
	efi_snp_remove(dev.netdev);
	published.clear();
	EXPECT_EQ(fw.find(child), nullptr) << "the child handle is gone with its protocols";
	EXPECT_FALSE(efi_snp_is_published(child));
}

// An HII database that keeps the package lists it is given.
struct fake_hii_database {
	// Must stay the first member: of() turns the protocol pointer the callbacks receive straight
	// into a pointer to this struct.
	efi_hii_database_protocol db{};
	std::vector<efi_handle> drivers;
	std::vector<std::vector<uint8_t>> lists;
	std::vector<efi_hii_handle> removed;
	static fake_hii_database* of(const efi_hii_database_protocol* p) {
		return reinterpret_cast<fake_hii_database*>(const_cast<efi_hii_database_protocol*>(p));
	}
	// Copies the list, since the caller may free its own after the call. The total length is the
	// 32-bit value at offset 16, behind the list's 16-byte GUID, and memcpy reads it without
	// needing alignment. The handle given out is the number of lists so far, so the first is 1 and
	// none is null.
	static efi_status EFIAPI add(const efi_hii_database_protocol* self, const void* list, efi_handle driver,
				     efi_hii_handle* handle) {
		const auto* bytes = static_cast<const uint8_t*>(list);
		uint32_t len = 0;
		std::memcpy(&len, bytes + 16, 4);
		of(self)->lists.emplace_back(bytes, bytes + len);
		of(self)->drivers.push_back(driver);
		*handle = reinterpret_cast<efi_hii_handle>(of(self)->lists.size());
		return EFI_SUCCESS;
	}
	// Only notes the handle and leaves lists alone. lists.size() therefore counts every list ever
	// added and removed.size() every removal, and a test compares the two.
	static efi_status EFIAPI remove(const efi_hii_database_protocol* self, efi_hii_handle handle) {
		of(self)->removed.push_back(handle);
		return EFI_SUCCESS;
	}
	// Has to be constructed before a device is published, because publishing looks at the global
	// pointer. As a local of the test it is destroyed before TearDown runs, so the tests using it
	// get rid of their forms in their own body.
	fake_hii_database() {
		db.new_package_list = add;
		db.remove_package_list = remove;
		efi_hii_database_interface = &db;
	}
	~fake_hii_database() { efi_hii_database_interface = nullptr; }
};

TEST_F(efi_published, the_form_gets_a_handle_of_its_own_and_every_failed_step_is_undone) {
	fake_hii_database hii;
	netdev_test::test_netdev& dev = publish(0x31);
	efi_snp_device* snpdev = record(dev.netdev);
	ASSERT_NE(snpdev, nullptr);
	efi_handle child = snpdev->hii_child;
	ASSERT_NE(child, nullptr);
	ASSERT_EQ(hii.drivers, std::vector<efi_handle>{ child });
	ASSERT_TRUE(fw.has(child, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID));
	// The device's path and a hardware vendor node.
	auto* path = static_cast<efi_device_path_protocol*>(fw.find(child, EFI_DEVICE_PATH_PROTOCOL_GUID)->interface);
	// This size leaves out the end node, as the next checks show: the first own bytes are equal
	// and the vendor node begins right after them. The vendor node takes 20 bytes, a 4-byte header
	// and a 16-byte GUID.
	size_t own = efi_devpath_size(snpdev->path);
	ASSERT_EQ(efi_devpath_size(path), own + 20);
	EXPECT_EQ(std::memcmp(path, snpdev->path, own), 0);
	const auto* vendor = reinterpret_cast<const uint8_t*>(path) + own;
	// Type 1 (hardware), subtype 4 (vendor), then the length 20 as a little-endian 16-bit value.
	EXPECT_EQ(bytes(vendor, vendor + 4), (bytes{ 1, 4, 20, 0 }));
	EXPECT_EQ(fw.opens(snpdev->handle, EFI_DEVICE_PATH_PROTOCOL_GUID).size(), 1u) << "recorded as a child";
	// Answers through the firmware's pool: the routing, and no settings
	// without an "nvo" block.
	auto* access = static_cast<efi_hii_config_access_protocol*>(
		fw.find(child, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID)->interface);
	char16_t* progress = nullptr;
	char16_t* results = nullptr;
	ASSERT_EQ(access->extract_config(access, u"GUID=1&PATH=2", &progress, &results), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(results), u"GUID=1&PATH=2");
	// Progress points at the terminating zero of the request, which is how Config Access says that
	// all of it was processed.
	EXPECT_EQ(*progress, 0);
	// The results string belongs to the caller, who has to free it through boot services. That
	// works only if the driver allocated it from the firmware's pool and not from its own heap.
	fw.bs.free_pool(results);
	EXPECT_EQ(access->extract_config(access, u"GUID=1&hostname", &progress, &results), EFI_UNSUPPORTED);
	EXPECT_EQ(access->callback(access, 0, 0, 0, nullptr, nullptr), EFI_UNSUPPORTED);
	efi_snp_remove(dev.netdev);
	published.clear();
	EXPECT_EQ(hii.removed.size(), 1u);
	EXPECT_EQ(fw.find(child), nullptr);

	// Config Access refused: the package list and the handle go again,
	// and the device is published without a form.
	fw.failures["InstallMultipleProtocolInterfaces#" + std::to_string(fw.count("InstallMultipleProtocolInterfaces") + 3)] =
		EFI_OUT_OF_RESOURCES;
	// Taken after the first device has been removed, so the handle added later can only belong to
	// the second one.
	size_t handles_before = fw.handles.size();
	// With n install calls made so far, call n + 3 is the one refused, and this publish makes it
	// while installing Config Access. Another install call placed before that one would move the
	// failure to a different step. publish itself expects the probe to return 0 in spite of the
	// refusal.
	netdev_test::test_netdev& second = publish(0x32);
	snpdev = record(second.netdev);
	ASSERT_NE(snpdev, nullptr);
	EXPECT_EQ(snpdev->hii_child, nullptr);
	// Two lists were added in all and two removed. The second list did reach the database and was
	// taken out again when the later step failed.
	EXPECT_EQ(hii.lists.size(), 2u);
	EXPECT_EQ(hii.removed.size(), 2u);
	EXPECT_EQ(fw.handles.size(), handles_before + 1) << "only the device's own handle stays";
}

// Withdrawn, the form's Config Access instance (which the firmware may
// still hold) answers every call with UNSUPPORTED.
TEST_F(efi_published, a_withdrawn_form_answers_unsupported) {
	fake_hii_database hii;
	netdev_test::test_netdev& dev = publish(0x33);
	efi_snp_device* snpdev = record(dev.netdev);
	ASSERT_NE(snpdev, nullptr);
	ASSERT_NE(snpdev->hii_child, nullptr);
	// The instance is embedded in the device's record, so this pointer stays valid after the form
	// is withdrawn, for as long as the record lives. That is what allows a late call to be
	// answered at all.
	efi_hii_config_access_protocol* access = &snpdev->hii;
	EXPECT_FALSE(efi_snp_hii_uninstall(snpdev));
	char16_t* progress = nullptr;
	char16_t* results = nullptr;
	EXPECT_EQ(access->extract_config(access, u"GUID=1&PATH=2", &progress, &results), EFI_UNSUPPORTED);
	EXPECT_EQ(results, nullptr);
	EXPECT_EQ(access->route_config(access, u"GUID=1&PATH=2", &progress), EFI_UNSUPPORTED);
	uintptr_t request = 0;
	EXPECT_EQ(access->callback(access, 0, 0, 0, nullptr, &request), EFI_UNSUPPORTED);
}

// A holder without a driver binding (an image that never lets go) keeps
// the published Simple Network open: the removal cannot take the
// protocols back, and what stays answers every call as for a device that
// is gone.
TEST_F(efi_published, what_a_holder_keeps_after_the_removal_answers_unsupported) {
	netdev_test::test_netdev& dev = publish(0x36);
	efi_snp_device* snpdev = record(dev.netdev);
	ASSERT_NE(snpdev, nullptr);
	efi_handle child = snpdev->handle;
	efi_handle holder = fw.add_handle("holder");
	void* kept = nullptr;
	// Opened by driver, with the fake holder as the agent. That handle carries no driver binding,
	// so the firmware has nobody to ask to disconnect, and uninstalling the protocol fails.
	ASSERT_EQ(fw.open(child, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &kept, holder, child, EFI_OPEN_PROTOCOL_BY_DRIVER),
		  EFI_SUCCESS);
	efi_snp_remove(dev.netdev);
	published.clear();
	ASSERT_TRUE(fw.has(child, EFI_SIMPLE_NETWORK_PROTOCOL_GUID)) << "held, so still installed";

	auto* snp = static_cast<efi_simple_network_protocol*>(kept);
	// Reading through the kept pointer also shows that the mode structure was not freed with the
	// device.
	EXPECT_EQ(snp->mode->state, EFI_SIMPLE_NETWORK_STOPPED);
	uint8_t frame[64] = {};
	uint64_t length = sizeof(frame);
	uint64_t size = 0;
	efi_mac_address mac{};
	efi_ip_address ip{};
	using mcast_fn = efi_status(EFIAPI*)(efi_simple_network_protocol*, efi_boolean, efi_ip_address*,
					     efi_mac_address*);
	using nvdata_fn = efi_status(EFIAPI*)(efi_simple_network_protocol*, efi_boolean, uint64_t, uint64_t, void*);
	// The calls are made while the array is initialised, in the order listed, and compared
	// afterwards so that a mismatch names its method. Two members are cast to their full
	// signatures first. The arguments are plausible ones, so a refusal comes from the device being
	// gone and not from a bad parameter.
	const struct {
		const char* name;
		efi_status status;
	} calls[] = {
		{ "Start", snp->start(snp) },
		{ "Stop", snp->stop(snp) },
		{ "Initialize", snp->initialize(snp, 0, 0) },
		{ "Reset", snp->reset(snp, 0) },
		{ "Shutdown", snp->shutdown(snp) },
		{ "ReceiveFilters", snp->receive_filters(snp, 0, 0, 0, 0, nullptr) },
		{ "StationAddress", snp->station_address(snp, 0, &mac) },
		{ "MCastIpToMac", reinterpret_cast<mcast_fn>(snp->mcast_ip_to_mac)(snp, 0, &ip, &mac) },
		{ "NvData", reinterpret_cast<nvdata_fn>(snp->nv_data)(snp, 1, 0, 2, frame) },
		{ "GetStatus", snp->get_status(snp, nullptr, nullptr) },
		{ "Transmit", snp->transmit(snp, 0, length, frame, nullptr, nullptr, nullptr) },
		{ "Receive", snp->receive(snp, nullptr, &length, frame, nullptr, nullptr, nullptr) },
	};
	for (const auto& call : calls)
		EXPECT_EQ(call.status, EFI_UNSUPPORTED) << call.name;

	// The UNDI behind the NII: status code 0x000c (unsupported) with the
	// "command failed" flags (0x8000).
	for (uint16_t op : { 0, 1, 3, 5 }) {
		// Works after the removal because the interface identifier is still installed on the child
		// and its id still leads to the UNDI structure.
		efi_undi_cdb cdb = issue(snpdev, op);
		EXPECT_EQ(cdb.stat_code, 0x000c) << op;
		EXPECT_EQ(cdb.stat_flags & 0xc000, 0x8000) << op;
	}
	auto* name = static_cast<efi_component_name2_protocol*>(
		fw.find(child, EFI_COMPONENT_NAME2_PROTOCOL_GUID)->interface);
	const char16_t* text = nullptr;
	EXPECT_EQ(name->get_driver_name(name, "en", &text), EFI_UNSUPPORTED);
	EXPECT_EQ(name->get_controller_name(name, child, nullptr, "en", &text), EFI_UNSUPPORTED);
	EXPECT_EQ(text, nullptr);
	auto* load = static_cast<efi_load_file_protocol*>(fw.find(child, EFI_LOAD_FILE_PROTOCOL_GUID)->interface);
	// A null buffer with size 0 is the usual way to ask for the file's size. Even that question is
	// refused.
	EXPECT_EQ(load->load_file(load, nullptr, 1, &size, nullptr), EFI_UNSUPPORTED);

	// The holder lets go at last; the record the removal had to leave is
	// the test's to give back.
	fw.close(child, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, holder, child);
	// Read before the record is freed, because the device reference the record holds is dropped
	// last. The path and the record come from the project's own allocator, hence the qualified
	// calls to free.
	net_device* netdev = snpdev->netdev;
	nimb::free(snpdev->path);
	nimb::free(snpdev);
	netdev_put(netdev);
}

TEST_F(efi_published, the_claim_makes_every_method_but_start_not_ready) {
	netdev_test::test_netdev& dev = publish(0x21);
	efi_snp_device* snpdev = record(dev.netdev);
	efi_simple_network_protocol* snp = snp_of(snpdev);
	// The claim is a counter moved up and down. TearDown expects it to be 0, so each +1 here needs
	// its -1.
	efi_snp_claim(+1);
	EXPECT_EQ(snp->start(snp), EFI_SUCCESS);
	EXPECT_EQ(snp->initialize(snp, 0, 0), EFI_NOT_READY);
	uint8_t buffer[64];
	uint64_t length = sizeof(buffer);
	EXPECT_EQ(snp->receive(snp, nullptr, &length, buffer, nullptr, nullptr, nullptr), EFI_NOT_READY);
	// The UNDI follows the same claim: even the state query, operation 0, fails while it is held.
	efi_undi_cdb cdb = issue(snpdev, 0);
	EXPECT_EQ(cdb.stat_code, 3);
	EXPECT_EQ(cdb.stat_flags, 0x8000);
	efi_snp_claim(-1);
	// No second Start is needed. The one made during the claim took effect, otherwise Initialize
	// would be refused here.
	EXPECT_EQ(snp->initialize(snp, 0, 0), EFI_SUCCESS);
	EXPECT_EQ(snp->mode->state, EFI_SIMPLE_NETWORK_INITIALIZED);
	EXPECT_EQ(snp->shutdown(snp), EFI_SUCCESS);
	EXPECT_EQ(snp->stop(snp), EFI_SUCCESS);
	EXPECT_EQ(snp->mode->state, EFI_SIMPLE_NETWORK_STOPPED);
}

TEST_F(efi_published, transmit_and_receive_keep_to_their_bounds) {
	netdev_test::test_netdev& dev = publish(0x21);
	efi_snp_device* snpdev = record(dev.netdev);
	efi_simple_network_protocol* snp = snp_of(snpdev);
	ASSERT_EQ(snp->start(snp), EFI_SUCCESS);
	ASSERT_EQ(snp->initialize(snp, 0, 0), EFI_SUCCESS);

	bytes peer = netdev_test::test_mac(9);
	// One byte too many: the header's 14 and the MTU's 1500 make 1514 the longest frame, and this
	// one has 1515.
	std::vector<uint8_t> big(14 + 1501, 0);
	EXPECT_EQ(snp->transmit(snp, 0, big.size(), big.data(), nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER)
		<< "longer than the MTU and the header";
	EXPECT_TRUE(dev.sent.empty());
	uint16_t arp = 0x0806;
	efi_mac_address to = {};
	std::memcpy(to.addr, peer.data(), 6);
	std::vector<uint8_t> data(14 + 28, 0xab);
	EXPECT_EQ(snp->transmit(snp, 14, data.size(), data.data(), nullptr, nullptr, &arp), EFI_INVALID_PARAMETER)
		<< "a header to fill but no destination";
	// With a header length of 14 the driver writes the header into the caller's buffer. The source
	// is null, so the device's own address is filled in, as bytes 6 to 11 of the sent frame show.
	// The type is passed in host byte order.
	ASSERT_EQ(snp->transmit(snp, 14, data.size(), data.data(), nullptr, &to, &arp), EFI_SUCCESS);
	ASSERT_EQ(dev.sent.size(), 1u);
	EXPECT_EQ(bytes(dev.sent[0].begin(), dev.sent[0].begin() + 6), peer);
	EXPECT_EQ(bytes(dev.sent[0].begin() + 6, dev.sent[0].begin() + 12), netdev_test::test_mac(0x21));
	uint32_t interrupts = 0;
	void* done = nullptr;
	// Reporting the finished buffer also takes it out of the ring. The loop below depends on that,
	// as it needs all 32 places free.
	ASSERT_EQ(snp->get_status(snp, &interrupts, &done), EFI_SUCCESS);
	EXPECT_EQ(done, data.data());
	EXPECT_EQ(interrupts & 0x02, 0x02u);

	// The ring holds 32 unreported completions; the 33rd frame goes but
	// is reported as out of resources.
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(snp->transmit(snp, 0, data.size(), data.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
	EXPECT_EQ(snp->transmit(snp, 0, data.size(), data.data(), nullptr, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
	// One frame with a filled header, 32 that fit the ring, and the one that was reported as out
	// of resources but still sent: 34.
	EXPECT_EQ(dev.sent.size(), 34u);

	// A frame larger than the buffer: the full length, and it is gone.
	dev.rx.push_back(frame(netdev_test::test_mac(0x21), peer, 100));
	uint8_t small[20];
	uint64_t length = sizeof(small);
	uint64_t header = 0;
	EXPECT_EQ(snp->receive(snp, &header, &length, small, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
	// The header's 14 and the payload's 100 bytes, against room for 20. The second Receive finds
	// nothing, so a caller cannot retry the same frame with a larger buffer.
	EXPECT_EQ(length, 114u);
	length = sizeof(small);
	EXPECT_EQ(snp->receive(snp, &header, &length, small, nullptr, nullptr, nullptr), EFI_NOT_READY);
	dev.rx.push_back(frame(netdev_test::test_mac(0x21), peer, 4));
	efi_mac_address src = {}, dst = {};
	uint16_t protocol = 0;
	length = sizeof(small);
	ASSERT_EQ(snp->receive(snp, &header, &length, small, &src, &dst, &protocol), EFI_SUCCESS);
	// 14 + 4 = 18 bytes fit the 20-byte buffer. Header size, addresses and type are handed back
	// separately, the type in host byte order.
	EXPECT_EQ(length, 18u);
	EXPECT_EQ(header, 14u);
	EXPECT_EQ(protocol, 0x0806);
	EXPECT_EQ(bytes(src.addr, src.addr + 6), peer);
	EXPECT_EQ(snp->shutdown(snp), EFI_SUCCESS);
}

TEST_F(efi_published, the_undi_runs_its_commands_and_checks_the_callers_sizes) {
	netdev_test::test_netdev& first = publish(0x21);
	efi_snp_device* snpdev = record(first.netdev);
	struct order {
		uint16_t op;
		uint16_t flags_mask;
		uint16_t expect_flags;
	};
	efi_undi_cdb cdb = issue(snpdev, 0);
	EXPECT_EQ(cdb.stat_code, 0);
	EXPECT_EQ(cdb.stat_flags, 0xc000) << "stopped";
	cdb = issue(snpdev, 1);
	EXPECT_EQ(cdb.stat_code, 0);
	// 47 bytes is the exact size of the reply, with no padding at its end, so 46 has to be
	// refused. The frame length sits at offset 4.
	uint8_t init_info[47];
	cdb = issue(snpdev, 3, 0, nullptr, 0, init_info, 46);
	EXPECT_EQ(cdb.stat_code, 1) << "a data block one byte short";
	EXPECT_EQ(cdb.stat_flags, 0x8000);
	cdb = issue(snpdev, 3, 0, nullptr, 0, init_info, sizeof(init_info));
	EXPECT_EQ(cdb.stat_code, 0);
	uint32_t frame_len;
	std::memcpy(&frame_len, init_info + 4, 4);
	EXPECT_EQ(frame_len, 1500u);
	cdb = issue(snpdev, 5);
	EXPECT_EQ(cdb.stat_code, 0);
	cdb = issue(snpdev, 0);
	// The low bits carry the state: 0xc000 before the start, and 3 added to it now that operations
	// 1 and 5 have run.
	EXPECT_EQ(cdb.stat_flags, 0xc003) << "started and initialised";
	// Addresses take 32 bytes each in the UNDI's blocks, whatever their real length. The station
	// address is at 0 and the broadcast address at 32, and only their first 6 bytes count for
	// Ethernet.
	uint8_t station[96];
	cdb = issue(snpdev, 10, 0, nullptr, 0, station, sizeof(station));
	EXPECT_EQ(cdb.stat_code, 0);
	EXPECT_EQ(bytes(station, station + 6), netdev_test::test_mac(0x21));
	EXPECT_EQ(bytes(station + 32, station + 38), bytes(6, 0xff));
	uint8_t new_station[32] = { 0x02, 0, 0, 0, 0, 0x77 };
	cdb = issue(snpdev, 10, 0, new_station, 31, station, sizeof(station));
	EXPECT_EQ(cdb.stat_code, 1) << "a parameter block one byte short";

	// Transmit through a CPB, then the completion in the status.
	std::vector<uint8_t> data = frame(netdev_test::test_mac(9), netdev_test::test_mac(0x21), 46);
	// 8 + 4 + 2 + 2 = 16 bytes without padding, so sizeof is exactly the size the command wants
	// and 15 is one short. A header length of 0 says that the frame already has its header.
	struct {
		uint64_t frame;
		uint32_t length;
		uint16_t header;
		uint16_t reserved;
	} tx = { reinterpret_cast<uintptr_t>(data.data()), static_cast<uint32_t>(data.size()), 0, 0 };
	cdb = issue(snpdev, 16, 0, &tx, 15);
	EXPECT_EQ(cdb.stat_code, 1);
	cdb = issue(snpdev, 16, 0, &tx, sizeof(tx));
	EXPECT_EQ(cdb.stat_code, 0);
	ASSERT_EQ(first.sent.size(), 1u);
	EXPECT_EQ(first.sent[0], data);
	// An 8-byte lead followed by places for 32 buffer addresses of 8 bytes gives 8 + 256 = 264.
	// The first finished buffer is therefore read at offset 8.
	uint8_t status[264];
	cdb = issue(snpdev, 14, 3, nullptr, 0, status, 263);
	EXPECT_EQ(cdb.stat_code, 1);
	cdb = issue(snpdev, 14, 3, nullptr, 0, status, sizeof(status));
	EXPECT_EQ(cdb.stat_code, 0);
	uint64_t done;
	std::memcpy(&done, status + 8, 8);
	EXPECT_EQ(done, reinterpret_cast<uintptr_t>(data.data()));

	// Receive into a CPB's buffer.
	first.rx.push_back(frame(netdev_test::test_mac(0x21), netdev_test::test_mac(9), 10));
	uint8_t buffer[128];
	struct {
		uint64_t buffer;
		uint32_t length;
		uint32_t reserved;
	} rx = { reinterpret_cast<uintptr_t>(buffer), sizeof(buffer), 0 };
	uint8_t rx_db[80];
	// A refused size must not cost the frame: the same frame is still there for the next command,
	// which passes the full 80 bytes.
	cdb = issue(snpdev, 17, 0, &rx, sizeof(rx), rx_db, 79);
	EXPECT_EQ(cdb.stat_code, 1);
	cdb = issue(snpdev, 17, 0, &rx, sizeof(rx), rx_db, sizeof(rx_db));
	EXPECT_EQ(cdb.stat_code, 0);
	uint32_t received;
	std::memcpy(&received, rx_db + 64, 4);
	// 14 + 10 bytes. In this block the source address comes first and the length is at offset 64.
	EXPECT_EQ(received, 24u);
	EXPECT_EQ(bytes(rx_db, rx_db + 6), netdev_test::test_mac(9));
	cdb = issue(snpdev, 17, 0, &rx, sizeof(rx), rx_db, sizeof(rx_db));
	EXPECT_EQ(cdb.stat_code, 0x13) << "no data";

	// Unsupported even on an initialised interface. Operations 7 and 2 then undo 5 and 1, in
	// reverse order.
	cdb = issue(snpdev, 8);
	EXPECT_EQ(cdb.stat_code, 0x0c);
	cdb = issue(snpdev, 7);
	EXPECT_EQ(cdb.stat_code, 0);
	cdb = issue(snpdev, 2);
	EXPECT_EQ(cdb.stat_code, 0);

	// An interface no device has.
	efi_undi_cdb bad = {};
	bad.if_num = 77;
	efi_snp_undi_issue(reinterpret_cast<uintptr_t>(&bad));
	EXPECT_EQ(bad.stat_code, 1);
	EXPECT_EQ(bad.stat_flags, 0x8000);
}

// Fill Header's two parameter blocks, packed, as the UEFI UNDI defines them:
//   plain:      SrcAddr[32] @0, DestAddr[32] @32, MediaHeader u64 @64,
//               PacketLen u32 @72, Protocol u16 @76, MediaHeaderLen u16 @78 (80 bytes)
//   fragmented: SrcAddr[32] @0, DestAddr[32] @32, PacketLen u32 @64,
//               Protocol u16 @68, MediaHeaderLen u16 @70, FragCnt u16 @72,
//               reserved u16 @74, then per fragment FragAddr u64, FragLen u32,
//               reserved u32 (16 bytes): the first at 76, 92 bytes with one.
TEST_F(efi_published, fill_header_reads_both_packed_parameter_blocks) {
	netdev_test::test_netdev& first = publish(0x21);
	efi_snp_device* snpdev = record(first.netdev);
	// The interface has to be started and initialised before headers can be filled, and the two
	// commands at the end undo that.
	ASSERT_EQ(issue(snpdev, 1).stat_code, 0);
	ASSERT_EQ(issue(snpdev, 5).stat_code, 0);
	const bytes src = netdev_test::test_mac(0x21), dest = netdev_test::test_mac(9);
	struct fill_case {
		const char* name;
		uint16_t op_flags;
		uint16_t cpb_size;
		uint32_t frag_len; // fragmented form only
		uint16_t expect_code;
	};
	// The sizes come from the layouts above: 80 for the plain block, 76 + 16 = 92 for one
	// fragment. Each is tried exact and one byte short. The last case has a correct size but a
	// first fragment of 13 bytes, which cannot hold a 14-byte header, and gets a code of its own.
	const fill_case cases[] = {
		{ "plain", 0, 80, 0, 0x00 },
		{ "plain, one byte short", 0, 79, 0, 0x01 },
		{ "fragmented, one fragment", 1, 92, 14, 0x00 },
		{ "fragmented, one byte short", 1, 91, 14, 0x01 },
		{ "fragmented, first fragment shorter than the header", 1, 92, 13, 0x0e },
	};
	for (const fill_case& c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t cpb[128];
		// Two bytes longer than the header, so that a write past its end shows up as a changed
		// 0xee.
		uint8_t header[14 + 2];
		std::memset(cpb, 0xa5, sizeof(cpb)); // unused words carry junk
		std::memset(header, 0xee, sizeof(header));
		// The order counts: junk everywhere first, then the two 32-byte address fields cleared,
		// then 6 address bytes put into each. Reserved words keep the junk, so a reader using a
		// wrong offset picks up 0xa5 bytes.
		std::memset(cpb, 0, 64);
		std::memcpy(cpb, src.data(), 6);
		std::memcpy(cpb + 32, dest.data(), 6);
		const uint64_t address = reinterpret_cast<uintptr_t>(header);
		const uint16_t protocol = 0x0806, header_len = 14;
		if (c.op_flags & 1) {
			const uint32_t packet_len = 60;
			const uint16_t count = 1;
			std::memcpy(cpb + 64, &packet_len, 4);
			std::memcpy(cpb + 68, &protocol, 2);
			std::memcpy(cpb + 70, &header_len, 2);
			std::memcpy(cpb + 72, &count, 2);
			// Offset 76 is not a multiple of 8, so the address can only be stored by memcpy. A
			// struct with natural alignment would put it at 80 and the test would miss the packed
			// layout.
			std::memcpy(cpb + 76, &address, 8);
			std::memcpy(cpb + 84, &c.frag_len, 4);
		} else {
			const uint32_t packet_len = 60;
			std::memcpy(cpb + 64, &address, 8);
			std::memcpy(cpb + 72, &packet_len, 4);
			std::memcpy(cpb + 76, &protocol, 2);
			std::memcpy(cpb + 78, &header_len, 2);
		}
		// All fields are written even in the short cases. Only the size passed here differs, so
		// the refusal must come from that size.
		efi_undi_cdb cdb = issue(snpdev, 15, c.op_flags, cpb, c.cpb_size);
		EXPECT_EQ(cdb.stat_code, c.expect_code);
		if (c.expect_code) {
			EXPECT_EQ(cdb.stat_flags & 0xc000, 0x8000);
			EXPECT_EQ(bytes(header, header + sizeof(header)), bytes(sizeof(header), 0xee)) << "nothing written";
			continue;
		}
		EXPECT_EQ(cdb.stat_flags, 0xc000);
		// 6 + 6 + 2 header bytes and the two untouched guard bytes, 16 in all, with the type in
		// network byte order.
		bytes expect = dest;
		expect.insert(expect.end(), src.begin(), src.end());
		expect.push_back(0x08);
		expect.push_back(0x06);
		expect.push_back(0xee);
		expect.push_back(0xee);
		EXPECT_EQ(bytes(header, header + sizeof(header)), expect) << "the header, and not a byte past it";
	}
	EXPECT_EQ(issue(snpdev, 7).stat_code, 0);
	EXPECT_EQ(issue(snpdev, 2).stat_code, 0);
}

TEST_F(efi_published, the_pxe_structure_counts_interfaces_and_sums_to_zero) {
	// Adds up all bytes of the structure modulo 256, which is how the checksum of a "!PXE"
	// structure is defined.
	auto sum = [] {
		uint8_t s = 0;
		const auto* b = reinterpret_cast<const uint8_t*>(&efi_snp_undi);
		for (size_t i = 0; i < sizeof(efi_snp_undi); i++)
			s = static_cast<uint8_t>(s + b[i]);
		return s;
	};
	netdev_test::test_netdev& first = publish(0x21);
	netdev_test::test_netdev& second = publish(0x22);
	EXPECT_EQ(std::memcmp(&efi_snp_undi.signature, "!PXE", 4), 0);
	EXPECT_EQ(efi_snp_undi.len, 32);
	// Checked after two devices were published: the interface count is part of the sum, so a
	// changed count needs a new checksum byte.
	EXPECT_EQ(sum(), 0);
	// Only a lower bound, derived from the device index. An index of 3, for example, needs a count
	// of at least 2.
	EXPECT_GE(efi_snp_undi.if_cnt, second.netdev->index - 1);
	EXPECT_GT(second.netdev->index, first.netdev->index);
	EXPECT_EQ(std::memcmp(&efi_snp_undi.bus_type, "Nimb", 4), 0);
}

} // namespace
