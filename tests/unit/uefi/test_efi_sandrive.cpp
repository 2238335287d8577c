// SAN disks as firmware Block I/O devices, over scripted disks reached by
// "efidisk://NAME" URIs and against the fake firmware: the media record
// and what attach installs and refuses, the Block I/O bounds (nothing is
// sent for a refused request), detach before and after ExitBootServices,
// the ACPI tables of describe, and the boot's search of file systems.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/acpi.h"
#include "core/device_path.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "fake_firmware.h"
#include "net/blockdev.h"
#include "net/san.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_sandrive.h"
#include "platform/uefi/efi_snp.h"

using namespace nimb;

namespace {

int sandrive_error(uint32_t posix, uint32_t uniq = 0) { return make_error(posix, FILENO_efi_sandrive, uniq); }

// ---- the scripted disks ----

struct disk {
	std::vector<uint8_t> data;
	block_capacity capacity{ 0, 512, 0xffffffff };
	bool has_path = true;
	unsigned int ios = 0;
	int claimed_during_io = -1;
};
std::map<std::string, disk> disks;

struct disk_path {
	object_interface intf;
	disk* d;
	std::string name;
};
struct disk_request {
	object_interface intf;
};
std::vector<disk_path*> paths;
std::vector<disk_request*> requests;

disk_request* answer(object_interface* data) {
	auto* r = new disk_request;
	static constexpr interface_descriptor desc = INTF_DESC_PURE(disk_request, intf);
	interface_init(&r->intf, &desc, nullptr);
	interface_plug_both(&r->intf, data);
	requests.push_back(r);
	return r;
}

int disk_io(disk_path* p, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len, bool write) {
	disk* d = p->d;
	d->ios++;
	d->claimed_during_io = efi_snp_claimed();
	size_t bs = d->capacity.blksize;
	int rc = (len != count * bs || (lba + count) * bs > d->data.size()) ? make_error(POSIX_EINVAL, 0) : 0;
	if (rc == 0 && write)
		memcpy(&d->data[lba * bs], buffer, len);
	else if (rc == 0)
		memcpy(buffer, &d->data[lba * bs], len);
	interface_shutdown(&answer(data)->intf, rc);
	return 0;
}
int disk_read(disk_path* p, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return disk_io(p, data, lba, count, buffer, len, false);
}
int disk_write(disk_path* p, object_interface* data, uint64_t lba, uint32_t count, void* buffer, size_t len) {
	return disk_io(p, data, lba, count, buffer, len, true);
}
int disk_capacity(disk_path* p, object_interface* data) {
	disk_request* r = answer(data);
	blockdev_capacity_known(&r->intf, &p->d->capacity);
	interface_shutdown(&r->intf, 0);
	return 0;
}
size_t disk_window(disk_path*) { return 1; }
void disk_close(disk_path* p, int rc) { interface_shutdown(&p->intf, rc); }
// A URI node of the disk's own URI, as the HTTP disks give.
efi_device_path_protocol* disk_device_path(disk_path* p) {
	efi_device_path_protocol* path = nullptr;
	if (!p->d->has_path || efi_devpath_build_uri(("efidisk://" + p->name).c_str(), &path) != 0)
		return nullptr;
	return path;
}
constexpr interface_operation disk_path_ops[] = {
	INTF_OP(blockdev_read_blocks, disk_path, disk_read),
	INTF_OP(blockdev_write_blocks, disk_path, disk_write),
	INTF_OP(blockdev_query_capacity, disk_path, disk_capacity),
	INTF_OP(transfer_window, disk_path, disk_window),
	INTF_OP(device_path_query, disk_path, disk_device_path),
	INTF_OP(interface_close, disk_path, disk_close),
};
constexpr interface_descriptor disk_path_desc = INTF_DESC(disk_path, intf, disk_path_ops);

int disk_open(object_interface* intf, uri* u) {
	auto it = disks.find(u->host ? u->host : "");
	if (it == disks.end())
		return make_error(POSIX_ENOENT, 0);
	auto* p = new disk_path;
	interface_init(&p->intf, &disk_path_desc, nullptr);
	p->d = &it->second;
	p->name = it->first;
	interface_plug_both(&p->intf, intf);
	paths.push_back(p);
	return 0;
}

} // namespace

namespace nimb {
TABLE_ENTRY(uri_openers, 89) uri_opener efidisk_opener = { "efidisk", disk_open };
} // namespace nimb

namespace {

// ---- a firmware ACPI Table protocol that keeps what it is given ----

struct acpi_record {
	efi_acpi_table_protocol protocol{};
	std::map<uint64_t, std::vector<uint8_t>> tables;
	std::vector<uint64_t> uninstalled;
	uint64_t next_key = 100;
	efi_status install_status = EFI_SUCCESS;
} acpi;

efi_status EFIAPI acpi_install(efi_acpi_table_protocol*, const void* table, uint64_t size, uint64_t* key) {
	if (acpi.install_status != EFI_SUCCESS)
		return acpi.install_status;
	const auto* bytes = static_cast<const uint8_t*>(table);
	*key = acpi.next_key++;
	acpi.tables[*key] = std::vector<uint8_t>(bytes, bytes + size);
	return EFI_SUCCESS;
}
efi_status EFIAPI acpi_uninstall(efi_acpi_table_protocol*, uint64_t key) {
	acpi.uninstalled.push_back(key);
	acpi.tables.erase(key);
	return EFI_SUCCESS;
}

// ---- LoadImage and StartImage of the boot ----

struct boot_record {
	std::vector<std::vector<uint8_t>> loaded; // the paths, up to their end node
	std::vector<int> claims;		  // the claim count at each LoadImage
	std::map<size_t, efi_status> load_status; // by the call's index
	efi_status start_status = EFI_SUCCESS;
	unsigned int starts = 0, unloads = 0;
} boots;
char image_cell;

efi_status EFIAPI load_image(efi_boolean, efi_handle, efi_device_path_protocol* path, void*, uint64_t,
			     efi_handle* image) {
	const auto* bytes = reinterpret_cast<const uint8_t*>(path);
	boots.loaded.emplace_back(bytes, bytes + efi_devpath_size(path) + 4);
	boots.claims.push_back(efi_snp_claimed());
	auto it = boots.load_status.find(boots.loaded.size() - 1);
	efi_status status = it == boots.load_status.end() ? EFI_SUCCESS : it->second;
	*image = (status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION) ? &image_cell : nullptr;
	return status;
}
efi_status EFIAPI start_image(efi_handle, uint64_t*, char16_t**) {
	boots.starts++;
	return boots.start_status;
}
efi_status EFIAPI unload_image(efi_handle) {
	boots.unloads++;
	return EFI_SUCCESS;
}

class efi_sandrive_test : public ::testing::Test {
protected:
	void SetUp() override {
		fake::reset_platform_state();
		fw.install();
		fw.bs.load_image = load_image;
		fw.bs.start_image = start_image;
		fw.bs.unload_image = unload_image;
		acpi = acpi_record{};
		acpi.protocol.install_acpi_table = acpi_install;
		acpi.protocol.uninstall_acpi_table = acpi_uninstall;
		boots = boot_record{};
	}
	void TearDown() override {
		for (unsigned int drive = 0x80; drive < 0x90; drive++)
			efi_sandrive_detach(drive);
		for (san_device* s : kept) {
			nimb::free(static_cast<efi_sandrive*>(s->priv)->path);
			san_device_put(s);
		}
		// Nothing of ours stays installed.
		efi_acpi_table_interface = &acpi.protocol;
		ASSERT_EQ(efi_sandrive_describe(), 0);
		efi_acpi_table_interface = nullptr;
		for (int i = 0; i < 8; i++)
			scheduler_step();
		for (disk_path* p : paths)
			delete p;
		for (disk_request* r : requests) {
			interface_shutdown(&r->intf, 0);
			delete r;
		}
		paths.clear();
		requests.clear();
		disks.clear();
		EXPECT_EQ(efi_snp_claimed(), 0);
		EXPECT_TRUE(list_empty(&san_devices));
		EXPECT_TRUE(fw.tpl_violations.empty());
		fake::reset_platform_state();
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	disk& add_disk(const char* name, uint64_t blocks, size_t blksize = 512) {
		disk& d = disks[name];
		d.capacity = { blocks, blksize, 0xffffffff };
		d.data.resize(blocks * blksize);
		for (uint64_t b = 0; b < blocks; b++)
			memset(&d.data[b * blksize], static_cast<int>(b & 0xff), blksize);
		return d;
	}
	int attach(unsigned int drive, std::vector<std::string> names) {
		std::vector<uri*> uris;
		for (const std::string& n : names)
			uris.push_back(uri_parse(("efidisk://" + n).c_str()));
		int rc = efi_sandrive_attach(drive, uris.data(), static_cast<unsigned int>(uris.size()), SAN_NO_DESCRIBE);
		for (uri* u : uris)
			uri_put(u);
		return rc;
	}
	efi_sandrive* drive(unsigned int number) {
		san_device* s = san_device_find(number);
		return s ? static_cast<efi_sandrive*>(s->priv) : nullptr;
	}
	// A file-system handle whose path is the given path plus a partition
	// node.
	efi_handle file_system(const std::string& name, const efi_device_path_protocol* under) {
		size_t base = efi_devpath_size(under);
		auto bytes = std::make_unique<uint8_t[]>(base + 42 + 4);
		memcpy(bytes.get(), under, base);
		uint8_t* node = bytes.get() + base;
		memset(node, 0, 42);
		node[0] = DEVICE_PATH_TYPE_MEDIA;
		node[1] = 0x01;
		node[2] = 42;
		efi_devpath_end(reinterpret_cast<efi_device_path_protocol*>(node + 42));
		efi_handle h = fw.add_handle(name);
		fw.add_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, bytes.get());
		fw.add_protocol(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_cell);
		fw.paths.push_back(std::move(bytes));
		return h;
	}

	fake::firmware fw;
	std::vector<san_device*> kept;
	char fs_cell = 0;
	size_t heap_before = heap_free_bytes();
};

TEST_F(efi_sandrive_test, attach_installs_the_media_and_refuses_what_has_no_block) {
	add_disk("disk", 2048);
	add_disk("iso", 256);
	memcpy(&disks["iso"].data[16 * 2048], "\x01" "CD001", 6);
	ASSERT_EQ(attach(0x80, { "disk" }), 0x80);
	ASSERT_EQ(attach(0x81, { "iso" }), 0x81);
	struct {
		unsigned int drive;
		uint32_t block_size;
		uint64_t last_block;
	} expect[] = { { 0x80, 512, 2047 }, { 0x81, 2048, 63 } };
	for (auto& e : expect) {
		efi_sandrive* d = drive(e.drive);
		ASSERT_NE(d, nullptr);
		const efi_block_io_media& m = d->media.base;
		EXPECT_EQ(d->block_io.revision, 0x00020031u);
		EXPECT_EQ(d->block_io.media, &m);
		EXPECT_EQ(m.block_size, e.block_size);
		EXPECT_EQ(m.last_block, e.last_block);
		EXPECT_EQ(m.media_present, 1);
		EXPECT_EQ(m.media_id | m.removable_media | m.read_only | m.io_align, 0u);
		EXPECT_EQ(d->media.logical_blocks_per_physical_block, 1u);
		ASSERT_TRUE(fw.has(d->handle, EFI_BLOCK_IO_PROTOCOL_GUID));
		EXPECT_EQ(fw.find(d->handle, EFI_BLOCK_IO_PROTOCOL_GUID)->interface, &d->block_io);
		EXPECT_EQ(fw.find(d->handle, EFI_DEVICE_PATH_PROTOCOL_GUID)->interface, d->path);
		EXPECT_EQ(d->path->subtype, MSG_URI_DP);
	}
	EXPECT_EQ(fw.count("ConnectController 1"), 2u);

	// Refused, leaving nothing registered or installed.
	add_disk("empty", 0);
	add_disk("odd", 8, 1000);
	add_disk("nameless", 8).has_path = false;
	struct {
		std::vector<std::string> uris;
		int rc;
	} refused[] = {
		{ {}, sandrive_error(POSIX_ENOTTY) },
		{ { "disk", "disk", "disk", "disk", "disk", "disk", "disk", "disk", "disk" }, sandrive_error(POSIX_ERANGE) },
		{ { "empty" }, make_error(POSIX_ERANGE, FILENO_sanboot) },
		{ { "odd" }, make_error(POSIX_ERANGE, FILENO_sanboot) },
		{ { "nameless" }, sandrive_error(POSIX_ENODEV) },
		{ { "missing" }, make_error(POSIX_ENOENT, 0) },
	};
	size_t installs = fw.count("InstallMultipleProtocolInterfaces");
	for (auto& c : refused) {
		EXPECT_EQ(attach(0x82, c.uris), c.rc) << c.uris.size();
		EXPECT_EQ(san_device_find(0x82), nullptr);
	}
	EXPECT_EQ(fw.count("InstallMultipleProtocolInterfaces"), installs);

	// A failed install frees the path and unregisters the device.
	fw.failures["InstallMultipleProtocolInterfaces"] = EFI_OUT_OF_RESOURCES;
	int rc = attach(0x82, { "disk" });
	EXPECT_EQ(efi_status_of(rc), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(san_device_find(0x82), nullptr);
	fw.failures.clear();
}

TEST_F(efi_sandrive_test, block_io_takes_whole_blocks_within_the_media_only) {
	disk& d = add_disk("disk", 64);
	ASSERT_EQ(attach(0x80, { "disk" }), 0x80);
	efi_block_io_protocol* bio = &drive(0x80)->block_io;
	std::vector<uint8_t> buf(4096, 0xee);
	struct {
		uint64_t lba;
		uint64_t size;
		bool buffer;
		efi_status status;
		unsigned int ios;
	} cases[] = {
		{ 5, 1024, true, EFI_SUCCESS, 1 },
		{ 63, 512, true, EFI_SUCCESS, 1 },
		{ 64, 0, true, EFI_SUCCESS, 0 },		// nothing, just past the end
		{ 0, 1000, true, EFI_INVALID_PARAMETER, 0 },	// not whole blocks
		{ 0, 511, true, EFI_INVALID_PARAMETER, 0 },
		{ 63, 1024, true, EFI_INVALID_PARAMETER, 0 },	// past the last block
		{ 64, 512, true, EFI_INVALID_PARAMETER, 0 },
		{ 65, 0, true, EFI_INVALID_PARAMETER, 0 },
		{ UINT64_MAX, 512, true, EFI_INVALID_PARAMETER, 0 },
		{ 1, UINT64_MAX - 511, true, EFI_INVALID_PARAMETER, 0 },
		{ 0, 512, false, EFI_INVALID_PARAMETER, 0 },	// no buffer
	};
	for (auto& c : cases) {
		for (bool write : { false, true }) {
			unsigned int before = d.ios;
			void* p = c.buffer ? buf.data() : nullptr;
			efi_status status = write ? bio->write_blocks(bio, 0, c.lba, c.size, p)
						  : bio->read_blocks(bio, 0, c.lba, c.size, p);
			EXPECT_EQ(status, c.status) << c.lba << " " << c.size << (write ? " write" : " read");
			EXPECT_EQ(d.ios - before, c.ios) << c.lba << " " << c.size;
		}
	}
	// The data, under the claim, and the claim given back.
	EXPECT_EQ(d.claimed_during_io, 1);
	std::vector<uint8_t> block(512, 0x3c);
	ASSERT_EQ(bio->write_blocks(bio, 0, 7, 512, block.data()), EFI_SUCCESS);
	ASSERT_EQ(bio->read_blocks(bio, 0, 6, 1024, buf.data()), EFI_SUCCESS);
	EXPECT_EQ(buf[0], 6);
	EXPECT_EQ(buf[512], 0x3c);
	EXPECT_EQ(bio->flush_blocks(bio), EFI_SUCCESS);
	EXPECT_EQ(bio->reset(bio, 1), EFI_SUCCESS);
	EXPECT_EQ(efi_snp_claimed(), 0);
}

TEST_F(efi_sandrive_test, detach_leaves_the_null_instance_and_keeps_memory_it_could_not_undo) {
	add_disk("disk", 64);
	enum { UNDONE, EXITED, UNINSTALL_FAILS };
	for (int how : { UNDONE, EXITED, UNINSTALL_FAILS }) {
		ASSERT_EQ(attach(0x80, { "disk" }), 0x80);
		efi_sandrive* d = drive(0x80);
		efi_handle handle = d->handle;
		efi_block_io_protocol* bio = &d->block_io;
		if (how != UNDONE)
			kept.push_back(d->sandev);
		if (how == EXITED) {
			fw.boot_services_exited = true;
			efi_shutdown_in_progress = 1;
		}
		if (how == UNINSTALL_FAILS)
			fw.failures["UninstallMultipleProtocolInterfaces"] = EFI_ACCESS_DENIED;
		efi_sandrive_detach(0x80);
		EXPECT_EQ(san_device_find(0x80), nullptr);
		EXPECT_EQ(fw.has(handle, EFI_BLOCK_IO_PROTOCOL_GUID), how != UNDONE) << how;
		// The instance still answers (ASan would see it freed) with
		// the null behaviour.
		std::vector<uint8_t> buf(512);
		EXPECT_EQ(bio->read_blocks(bio, 0, 0, 512, buf.data()), EFI_UNSUPPORTED);
		EXPECT_EQ(bio->revision, 0x10000u);
		EXPECT_EQ(bio->media->block_size, 0u);
		EXPECT_TRUE(fw.calls_after_exit.empty());
		if (how != UNDONE)
			EXPECT_NE(d->path, nullptr) << "the firmware may still point at the path";
		fw.boot_services_exited = false;
		efi_shutdown_in_progress = 0;
		fw.failures.clear();
		if (how == UNINSTALL_FAILS)
			fw.remove_handle(handle);
	}
	// Unknown drives: nothing.
	efi_sandrive_detach(0x85);
}

TEST_F(efi_sandrive_test, describe_replaces_the_tables_of_the_last_one) {
	EXPECT_EQ(efi_sandrive_describe(), sandrive_error(POSIX_ENOTSUP));
	efi_acpi_table_interface = &acpi.protocol;
	struct [[gnu::packed]] {
		acpi_header header;
		uint8_t body[7];
	} table = {};
	memcpy(&table.header.signature, "TEST", 4);
	table.header.length = sizeof(table);
	memcpy(table.header.oem_id, "OTHERS", 6);
	memcpy(table.header.oem_table_id, "LONGNAME", 8);
	table.body[3] = 0x99;
	ASSERT_EQ(efi_sandrive_install_table(&table.header), 0);
	ASSERT_EQ(efi_sandrive_install_table(&table.header), 0);
	ASSERT_EQ(acpi.tables.size(), 2u);
	const std::vector<uint8_t>& got = acpi.tables.begin()->second;
	ASSERT_EQ(got.size(), sizeof(table));
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(&got[10]), 14), std::string("KORVALNimb\0\0\0\0", 14));
	uint8_t sum = 0;
	for (uint8_t b : got)
		sum = static_cast<uint8_t>(sum + b);
	EXPECT_EQ(sum, 0);

	// This build has no table models: a describe only takes the old ones
	// away.
	EXPECT_EQ(efi_sandrive_describe(), 0);
	EXPECT_EQ(acpi.uninstalled, (std::vector<uint64_t>{ 100, 101 }));
	EXPECT_TRUE(acpi.tables.empty());
	EXPECT_EQ(efi_sandrive_tables_installed(), 0u);

	acpi.install_status = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(efi_status_of(efi_sandrive_install_table(&table.header)), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(efi_sandrive_tables_installed(), 0u);
	efi_acpi_table_interface = nullptr;
}

TEST_F(efi_sandrive_test, boot_tries_the_file_systems_on_the_drive_with_the_claim_released) {
	EXPECT_EQ(efi_sandrive_boot(0x80, nullptr), sandrive_error(POSIX_ENODEV));
	add_disk("disk", 64);
	add_disk("other", 64);
	ASSERT_EQ(attach(0x80, { "disk" }), 0x80);
	ASSERT_EQ(attach(0x81, { "other" }), 0x81);
	file_system("outside", drive(0x81)->path);
	file_system("first", drive(0x80)->path);
	file_system("second", drive(0x80)->path);
	auto file_node = [](const std::vector<uint8_t>& path) {
		size_t at = 0;
		while (path[at] != DEVICE_PATH_TYPE_MEDIA || path[at + 1] != MEDIA_FILEPATH_DP)
			at += path[at + 2] | path[at + 3] << 8;
		size_t length = path[at + 2] | path[at + 3] << 8;
		std::string name;
		for (size_t i = at + 4; i + 2 < at + length; i += 2)
			name += static_cast<char>(path[i]);
		return std::make_pair(length, name);
	};

	// The first load refused: the second file system's image is started,
	// and its status is the result.
	efi_snp_claim(+1);
	boots.load_status[0] = EFI_NOT_FOUND;
	boots.start_status = EFI_ACCESS_DENIED;
	int rc = efi_sandrive_boot(0x80, nullptr);
	EXPECT_EQ(efi_status_of(rc), EFI_ACCESS_DENIED);
	ASSERT_EQ(boots.loaded.size(), 2u);
	EXPECT_EQ(file_node(boots.loaded[1]), std::make_pair(size_t{ 48 }, std::string("\\EFI\\BOOT\\BOOTX64.EFI")));
	EXPECT_EQ(boots.claims, (std::vector<int>{ 0, 0 }));
	EXPECT_EQ(boots.starts, 1u);
	EXPECT_EQ(boots.unloads, 1u);
	EXPECT_EQ(efi_snp_claimed(), 1);

	// A file name of 16 characters, and the last status when nothing
	// starts (after a refused image, which is unloaded).
	boots = boot_record{};
	boots.load_status = { { 0, EFI_NOT_FOUND }, { 1, EFI_SECURITY_VIOLATION } };
	rc = efi_sandrive_boot(0x80, "\\loaders\\abc.efi");
	EXPECT_EQ(efi_status_of(rc), EFI_SECURITY_VIOLATION);
	ASSERT_EQ(boots.loaded.size(), 2u);
	EXPECT_EQ(file_node(boots.loaded[0]), std::make_pair(size_t{ 38 }, std::string("\\loaders\\abc.efi")));
	EXPECT_EQ(boots.starts, 0u);
	EXPECT_EQ(boots.unloads, 1u);

	// Only file systems elsewhere.
	boots = boot_record{};
	drive(0x80)->path->subtype = 0x7e;
	EXPECT_EQ(efi_sandrive_boot(0x80, nullptr), sandrive_error(POSIX_ENOTTY));
	drive(0x80)->path->subtype = MSG_URI_DP;
	EXPECT_TRUE(boots.loaded.empty());
	efi_snp_claim(-1);
}

} // namespace

namespace {

// The URI node of a disk's path carries its URI without the password (the
// firmware shows paths and hands them on).
TEST(efi_sandrive_path, a_uri_path_leaves_the_password_out) {
	size_t heap_before = heap_free_bytes();
	struct {
		const char* uri;
		const char* node_text;
	} cases[] = {
		{ "http://192.0.2.1/disk.img", "http://192.0.2.1/disk.img" },
		{ "http://user:secret@192.0.2.1:8080/a/disk.img?x=1", "http://user@192.0.2.1:8080/a/disk.img?x=1" },
	};
	for (auto& c : cases) {
		uri* u = uri_parse(c.uri);
		efi_device_path_protocol* path = efi_devpath_for_uri(u);
		uri_put(u);
		ASSERT_NE(path, nullptr) << c.uri;
		const auto* bytes = reinterpret_cast<const uint8_t*>(path);
		size_t text = strlen(c.node_text);
		EXPECT_EQ(bytes[0], DEVICE_PATH_TYPE_MESSAGING);
		EXPECT_EQ(bytes[1], MSG_URI_DP);
		EXPECT_EQ(static_cast<size_t>(bytes[2] | bytes[3] << 8), 5 + text);
		EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 4)), c.node_text);
		EXPECT_EQ(efi_devpath_size(path), 5 + text);
		nimb::free(path);
	}
	EXPECT_EQ(heap_free_bytes(), heap_before);
}

} // namespace
