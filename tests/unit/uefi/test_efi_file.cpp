// The file system of the registered images and the "file" URI opener
// against the fake firmware: listing, opening by name in any case, reading
// at positions, the information records, the cpio archive of the images,
// the refused writes, and local files read from labelled volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/image.h"
#include "core/iobuf.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "fake_firmware.h"
#include "platform/uefi/efi_file.h"

using namespace nimb;

namespace {

// Tests file access in both directions: registered images served to a loader through the
// firmware's file protocol, and a file on a firmware volume fetched into an object interface. The
// first fixture installs the file system on a controller and keeps its root open, while tests
// register images and read them back. The second builds two volumes from structs with callbacks,
// opens a URI and steps the scheduler until the sink is closed. Both check on the way out that
// nothing is left unbalanced: the priority level in one, the open handles in the other.
FILE_NUMBER(FILENO_efi_file);

// Widens each char to one UTF-16 unit, which is right for the ASCII names used here.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string narrow(const char16_t* s) {
	std::string out;
	for (; *s; s++)
		out += static_cast<char>(*s);
	return out;
}

class efi_file_system : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		volume = fw.add_controller("nic", 3);
		ASSERT_EQ(efi_file_install(volume), 0);
		auto* fs = static_cast<efi_simple_file_system_protocol*>(
			fw.find(volume, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)->interface);
		ASSERT_EQ(fs->open_volume(fs, &root), EFI_SUCCESS);
	}
	void TearDown() override {
		// The open root goes before the file system, and the file system before the images it
		// lists. The running image is cleared last, as it may point at one just delisted.
		root->close(root);
		efi_file_uninstall(volume);
		for (image* img : added)
			image_delist(img);
		current_image = nullptr;
		EXPECT_EQ(fw.tpl, TPL_APPLICATION);
		EXPECT_TRUE(fw.tpl_violations.empty());
		fake::reset_platform_state();
		core_fixture::TearDown();
	}
	// Fills the image with bytes that rise by 7 from the first letter of its name, so "kernel"
	// starts 107, 114. Data from a wrong offset or from an image with another initial then shows
	// up in a comparison. A null command line leaves it unset.
	image* add(const char* name, size_t length, const char* cmdline) {
		std::vector<uint8_t> bytes(length);
		for (size_t i = 0; i < length; i++)
			bytes[i] = static_cast<uint8_t>(i * 7 + name[0]);
		image* img = image_from_memory(name, bytes.data(), length);
		EXPECT_NE(img, nullptr);
		if (cmdline)
			EXPECT_EQ(image_assign_cmdline(img, cmdline), 0);
		added.push_back(img);
		return img;
	}
	// Returns null if the open fails without storing a file. A file that did open belongs to the
	// caller, who closes it.
	efi_file_protocol* open(efi_file_protocol* from, const std::string& name, efi_status expect = EFI_SUCCESS,
				uint64_t mode = EFI_FILE_MODE_READ) {
		efi_file_protocol* file = nullptr;
		std::u16string w = wide(name);
		EXPECT_EQ(from->open(from, &file, w.c_str(), mode, 0), expect) << name;
		return file;
	}
	// Reads from the current position until a read succeeds with size zero, which is how the
	// protocol reports the end. The size goes in as the room available and comes back as the bytes
	// delivered.
	static std::vector<uint8_t> read_all(efi_file_protocol* file, uint64_t chunk) {
		std::vector<uint8_t> out;
		for (;;) {
			std::vector<uint8_t> buffer(chunk);
			uint64_t size = chunk;
			EXPECT_EQ(file->read(file, &size, buffer.data()), EFI_SUCCESS);
			if (size == 0)
				return out;
			out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
		}
	}
	static std::vector<uint8_t> contents(image* img) {
		const auto* at = static_cast<const uint8_t*>(img->data);
		return std::vector<uint8_t>(at, at + img->len);
	}

	fake::firmware fw;
	efi_handle volume = nullptr;
	efi_file_protocol* root = nullptr;
	std::vector<image*> added;
};

// No disk protocols beside the file system: a loader would take its boot
// device for a disk.
TEST_F(efi_file_system, install_puts_the_file_system_alone_and_uninstall_removes_it) {
	EXPECT_TRUE(fw.has(volume, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
	EXPECT_FALSE(fw.has(volume, EFI_BLOCK_IO_PROTOCOL_GUID));
	EXPECT_FALSE(fw.has(volume, EFI_DISK_IO_PROTOCOL_GUID));
	EXPECT_TRUE(fw.opens(volume, EFI_DISK_IO_PROTOCOL_GUID).empty());

	efi_handle other = fw.add_controller("other", 4);
	// A failed install has to leave the handle as it was, since the second attempt on the same
	// handle must succeed once the failure is cleared.
	fw.failures["InstallMultipleProtocolInterfaces"] = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(efi_status_of(efi_file_install(other)), EFI_OUT_OF_RESOURCES);
	fw.failures.clear();
	EXPECT_FALSE(fw.has(other, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
	ASSERT_EQ(efi_file_install(other), 0);
	efi_file_uninstall(other);
	EXPECT_FALSE(fw.has(other, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
}

TEST_F(efi_file_system, the_root_lists_every_image_and_a_short_buffer_keeps_the_entry) {
	add("kernel", 100, "kernel quiet");
	current_image = add("boot.efi", 30, nullptr);
	std::vector<std::string> names;
	for (;;) {
		// Ten bytes are too few for an entry, so each one is asked for twice: the first read
		// reports the size needed without moving on, the second returns the entry. At the end the
		// small buffer is enough, because the read succeeds with size zero.
		uint64_t size = 10;
		std::vector<uint8_t> small(10);
		efi_status status = root->read(root, &size, small.data());
		if (status == EFI_SUCCESS && size == 0)
			break;
		ASSERT_EQ(status, EFI_BUFFER_TOO_SMALL);
		std::vector<uint8_t> buffer(size);
		uint64_t needed = size;
		ASSERT_EQ(root->read(root, &size, buffer.data()), EFI_SUCCESS);
		EXPECT_EQ(size, needed);
		efi_file_info info;
		std::memcpy(&info, buffer.data(), sizeof(info));
		EXPECT_EQ(info.size, needed);
		EXPECT_EQ(info.attribute, EFI_FILE_READ_ONLY);
		std::string name = narrow(reinterpret_cast<const char16_t*>(buffer.data() + sizeof(info)));
		// The fixed part is 0x50 bytes, then come two bytes for each character and the terminator:
		// "kernel" needs 80 + 14 = 94.
		EXPECT_EQ(needed, 0x50 + 2 * (name.size() + 1));
		EXPECT_EQ(info.file_size, name == "kernel" ? 100u : 30u);
		names.push_back(name);
	}
	// The running image too; the archive never.
	EXPECT_EQ(names, (std::vector<std::string>{ "kernel", "boot.efi" }));
	// A directory can be rewound to the start but not positioned anywhere else.
	EXPECT_EQ(root->set_position(root, 0), EFI_SUCCESS);
	EXPECT_EQ(root->set_position(root, 1), EFI_UNSUPPORTED);
}

TEST_F(efi_file_system, files_open_in_any_case_and_read_at_their_positions) {
	image* kernel = add("Kernel", 5000, nullptr);
	efi_file_protocol* file = open(root, "\\KERNEL");
	ASSERT_NE(file, nullptr);
	// 777 does not divide 5000, so the last of the seven data reads is short: six full ones give
	// 4662 bytes and the seventh 338.
	EXPECT_EQ(read_all(file, 777), contents(kernel));

	uint64_t size = 0;
	// Size zero with no buffer asks for the length. "Kernel" takes seven units with its
	// terminator, so 80 + 14 bytes, and the record keeps the registered spelling rather than the
	// one used to open it.
	EXPECT_EQ(file->get_info(file, &EFI_FILE_INFO_ID, &size, nullptr), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 0x50u + 2 * 7);
	std::vector<uint8_t> info_bytes(size);
	ASSERT_EQ(file->get_info(file, &EFI_FILE_INFO_ID, &size, info_bytes.data()), EFI_SUCCESS);
	efi_file_info info;
	std::memcpy(&info, info_bytes.data(), sizeof(info));
	EXPECT_EQ(info.file_size, 5000u);
	EXPECT_EQ(info.physical_size, 5000u);
	EXPECT_EQ(narrow(reinterpret_cast<const char16_t*>(info_bytes.data() + 0x50)), "Kernel");

	// The exact end is a position; one beyond is not.
	EXPECT_EQ(file->set_position(file, 5000), EFI_SUCCESS);
	EXPECT_EQ(file->set_position(file, 5001), EFI_UNSUPPORTED);
	// All ones stands for the end of the file, so the position reads back as 5000.
	EXPECT_EQ(file->set_position(file, ~0ull), EFI_SUCCESS);
	uint64_t position = 0;
	EXPECT_EQ(file->get_position(file, &position), EFI_SUCCESS);
	EXPECT_EQ(position, 5000u);
	// Ten bytes before the end, a request for 64 is cut to 10 and still succeeds.
	EXPECT_EQ(file->set_position(file, 4990), EFI_SUCCESS);
	uint8_t tail[64];
	size = sizeof(tail);
	EXPECT_EQ(file->read(file, &size, tail), EFI_SUCCESS);
	ASSERT_EQ(size, 10u);
	EXPECT_EQ(std::memcmp(tail, static_cast<uint8_t*>(kernel->data) + 4990, 10), 0);

	// Relative names, writes and unknown names.
	efi_file_protocol* up = open(file, "..");
	uint64_t fs_size = 0;
	EXPECT_EQ(up->get_info(up, &EFI_FILE_SYSTEM_INFO_ID, &fs_size, nullptr), EFI_BUFFER_TOO_SMALL);
	std::vector<uint8_t> fs(fs_size);
	ASSERT_EQ(up->get_info(up, &EFI_FILE_SYSTEM_INFO_ID, &fs_size, fs.data()), EFI_SUCCESS);
	efi_file_system_info fsi;
	std::memcpy(&fsi, fs.data(), sizeof(fsi));
	EXPECT_EQ(fsi.read_only, 1);
	EXPECT_EQ(fsi.volume_size, 5000u);
	EXPECT_EQ(narrow(reinterpret_cast<const char16_t*>(fs.data() + EFI_FILE_SYSTEM_INFO_LABEL)), "Nimb");
	up->close(up);
	// A file is not a directory, so an existing name is not found beneath it.
	open(file, "kernel", EFI_NOT_FOUND);
	open(root, "missing", EFI_NOT_FOUND);
	open(root, "kernel", EFI_WRITE_PROTECTED, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
	// An empty name opens the same directory again. Write mode alone is accepted here, unlike the
	// request above that also asks to create.
	efi_file_protocol* again = open(root, "", EFI_SUCCESS, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
	again->close(again);
	size = 1;
	EXPECT_EQ(file->write(file, &size, tail), EFI_WRITE_PROTECTED);
	// Any identifier that names no information record would do here.
	EXPECT_EQ(file->get_info(file, &EFI_BLOCK_IO_PROTOCOL_GUID, &size, tail), EFI_UNSUPPORTED);
	EXPECT_EQ(file->close(file), EFI_SUCCESS);
}

TEST_F(efi_file_system, the_magic_file_is_a_cpio_archive_of_the_other_images) {
	// The archive takes its names from the command lines: the second image is registered as
	// initrd.magic but appears as extra.img.
	image* first = add("vmlinuz", 5000, "vmlinuz console=ttyS0");
	image* second = add("initrd.magic", 10, "extra.img");
	current_image = add("loader.efi", 40, "loader.efi");
	// The image of that name is hidden behind the archive.
	efi_file_protocol* magic = open(root, "INITRD.MAGIC");
	ASSERT_NE(magic, nullptr);
	// Reads of 1000 bytes start and stop in the middle of headers, data and padding; the later
	// reads of 4096 must give the same bytes.
	std::vector<uint8_t> data = read_all(magic, 1000);
	magic->close(magic);
	// A second opening (a loader that measures, then reads) starts afresh.
	magic = open(root, "initrd.magic");
	ASSERT_NE(magic, nullptr);
	EXPECT_EQ(read_all(magic, 4096), data);
	magic->close(magic);

	// Checks one archive member at the given offset and returns the offset just past its data, or
	// 0 if the archive is too short. The length tests come first because the iterators below would
	// otherwise run past the end.
	auto header_at = [&](size_t at, const std::string& name, image* img) -> size_t {
		SCOPED_TRACE(name);
		if (data.size() < at + 110 + name.size() + img->len)
			return 0;
		EXPECT_EQ(std::string(data.begin() + at, data.begin() + at + 6), "070701");
		EXPECT_EQ(std::string(data.begin() + at + 110, data.begin() + at + 110 + name.size()), name);
		// The 110-byte header, the name and its terminator are padded to a multiple of four: for
		// vmlinuz 110 + 7 + 1 = 118 becomes 120.
		size_t body = (at + 110 + name.size() + 1 + 3) & ~size_t(3);
		if (data.size() < body + img->len)
			return 0;
		EXPECT_EQ(std::vector<uint8_t>(data.begin() + body, data.begin() + body + img->len), contents(img));
		return body + img->len;
	};
	EXPECT_EQ(header_at(0, "vmlinuz", first), 5000u + 120);
	// Members start on 4096-byte boundaries: the first ends at 5120, so the second starts at 8192.
	// Its data begins 120 bytes later and ends at 8322, which is also the end of the archive, as
	// no trailer follows.
	size_t second_at = (5000 + 120 + 4095) & ~size_t(4095);
	EXPECT_EQ(header_at(second_at, "extra.img", second), data.size());
	for (size_t i = 5120; i < second_at; i++)
		ASSERT_EQ(data[i], 0) << i;
}

// A firmware volume for the opener: a label and one file whose reads can
// be made to come back short.
struct fake_volume {
	// Must stay the first member, because volume_of_fs casts the protocol pointer straight to the
	// volume.
	efi_simple_file_system_protocol fs;
	efi_file_protocol root;
	efi_file_protocol file;
	std::u16string label;
	std::u16string opened;
	std::vector<uint8_t> bytes;
	uint64_t pos = 0;
	bool zero_reads = false;
	// Counts the root and the file together, up on open and down on close, and has to be zero
	// again at TearDown.
	int open_handles = 0;
};
fake_volume* volume_of_fs(efi_simple_file_system_protocol* fs) { return reinterpret_cast<fake_volume*>(fs); }
fake_volume* volume_of(efi_file_protocol* f, bool root) {
	// Steps back from the embedded protocol to the volume around it. The caller has to say which
	// member it holds, since root and file have the same type.
	return reinterpret_cast<fake_volume*>(reinterpret_cast<char*>(f) -
					      (root ? offsetof(fake_volume, root) : offsetof(fake_volume, file)));
}

efi_status EFIAPI vol_open_volume(efi_simple_file_system_protocol* fs, efi_file_protocol** root) {
	volume_of_fs(fs)->open_handles++;
	*root = &volume_of_fs(fs)->root;
	return EFI_SUCCESS;
}
efi_status EFIAPI vol_open(efi_file_protocol* self, efi_file_protocol** out, const char16_t* name, uint64_t mode,
			   uint64_t) {
	fake_volume* v = volume_of(self, true);
	// Stored before the name is checked, so a test can also see the name of an open that was
	// refused.
	v->opened = name;
	if (mode != EFI_FILE_MODE_READ || v->opened != u"\\dir\\x")
		return EFI_NOT_FOUND;
	v->open_handles++;
	// The volume has one position for its one file, so two openings at a time would disturb each
	// other.
	v->pos = 0;
	*out = &v->file;
	return EFI_SUCCESS;
}
efi_status EFIAPI vol_close_root(efi_file_protocol* self) {
	volume_of(self, true)->open_handles--;
	return EFI_SUCCESS;
}
efi_status EFIAPI vol_close_file(efi_file_protocol* self) {
	volume_of(self, false)->open_handles--;
	return EFI_SUCCESS;
}
efi_status EFIAPI vol_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
	fake_volume* v = volume_of(self, false);
	uint64_t n = std::min<uint64_t>(*size, v->bytes.size() - v->pos);
	// A read starting at 4096 or later then succeeds with no data, although the file information
	// promised more.
	if (v->zero_reads && v->pos >= 4096)
		n = 0;
	std::memcpy(buffer, v->bytes.data() + v->pos, n);
	v->pos += n;
	*size = n;
	return EFI_SUCCESS;
}
efi_status EFIAPI vol_root_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer) {
	fake_volume* v = volume_of(self, true);
	EXPECT_EQ(std::memcmp(type, &EFI_FILE_SYSTEM_INFO_ID, sizeof(efi_guid)), 0);
	// The label follows the fixed part with its terminator, so "BOOTSTICK" adds 20 bytes. The size
	// is written back even when the buffer is too small, which tells the caller how much to
	// allocate.
	uint64_t needed = EFI_FILE_SYSTEM_INFO_LABEL + 2 * (v->label.size() + 1);
	uint64_t have = *size;
	*size = needed;
	if (have < needed)
		return EFI_BUFFER_TOO_SMALL;
	std::memset(buffer, 0, needed);
	std::memcpy(static_cast<uint8_t*>(buffer) + EFI_FILE_SYSTEM_INFO_LABEL, v->label.c_str(),
		    2 * (v->label.size() + 1));
	return EFI_SUCCESS;
}
efi_status EFIAPI vol_file_info(efi_file_protocol* self, const efi_guid*, uint64_t* size, void* buffer) {
	fake_volume* v = volume_of(self, false);
	// Kept before the size is overwritten with the length needed. The four extra bytes hold an
	// empty name as two zero units.
	uint64_t have = *size;
	*size = sizeof(efi_file_info) + 4;
	if (have < *size)
		return EFI_BUFFER_TOO_SMALL;
	efi_file_info info{};
	info.size = *size;
	info.file_size = v->bytes.size();
	std::memcpy(buffer, &info, sizeof(info));
	std::memset(static_cast<uint8_t*>(buffer) + sizeof(info), 0, 4);
	return EFI_SUCCESS;
}

// Fills in just the callbacks that the opener is expected to use; the others stay null. The data
// rises by 13 from the first letter of the label, so the two volumes hold different bytes.
void make_volume(fake_volume& v, const char16_t* label, size_t length) {
	v.fs = { 0x10000, vol_open_volume };
	v.root = {};
	v.root.open = vol_open;
	v.root.close = vol_close_root;
	v.root.get_info = vol_root_info;
	v.file = {};
	v.file.close = vol_close_file;
	v.file.read = vol_read;
	v.file.get_info = vol_file_info;
	v.label = label;
	v.bytes.resize(length);
	for (size_t i = 0; i < length; i++)
		v.bytes[i] = static_cast<uint8_t>(i * 13 + label[0]);
}

// What a consumer of the opener saw: the data at its offsets, the size
// announced by the seek, the end.
struct sink {
	object_interface xfer;
	std::vector<uint8_t> data;
	uint64_t position = 0;
	uint64_t furthest_seek = 0;
	bool closed = false;
	int rc = 0;
};
// An absolute delivery restarts from zero, and the offset is then added in both cases. An empty
// buffer is a seek: at 10000 it records the size and grows the data to 10000 zero bytes, which
// later deliveries fill in. The buffer belongs to the receiver, which frees it.
int sink_deliver(sink* s, io_buffer* iobuf, const transfer_metadata* meta) {
	if (meta->flags & TRANSFER_FLAG_ABSOLUTE)
		s->position = 0;
	s->position += meta->offset;
	size_t length = io_buffer_length(iobuf);
	if (length == 0)
		s->furthest_seek = std::max(s->furthest_seek, s->position);
	if (s->data.size() < s->position + length)
		s->data.resize(s->position + length);
	std::memcpy(s->data.data() + s->position, iobuf->data, length);
	s->position += length;
	io_buffer_free(iobuf);
	return 0;
}
// Shuts the interface with the same result before recording it, so the test can tell a closed
// transfer from one still running.
void sink_close(sink* s, int rc) {
	interface_shutdown(&s->xfer, rc);
	s->closed = true;
	s->rc = rc;
}
constexpr interface_operation sink_ops[] = {
	INTF_OP(transfer_deliver, sink, sink_deliver),
	INTF_OP(interface_close, sink, sink_close),
};
constexpr interface_descriptor sink_desc = INTF_DESC(sink, xfer, sink_ops);

class efi_local_files : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		fake::reset_platform_state();
		fw.install();
		make_volume(stick, u"BOOTSTICK", 10000);
		make_volume(other, u"OTHER", 300);
		// OTHER is added before BOOTSTICK, so a search in that order has to pass a volume whose
		// label does not match.
		fw.add_protocol(fw.add_controller("other", 5), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other.fs);
		fw.add_protocol(fw.add_controller("stick", 6), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &stick.fs);
		interface_init(&s.xfer, &sink_desc, nullptr);
	}
	void TearDown() override {
		EXPECT_EQ(stick.open_handles, 0);
		EXPECT_EQ(other.open_handles, 0);
		fake::reset_platform_state();
		core_fixture::TearDown();
	}
	// Returns the result of opening; how the transfer itself ended is in the sink's rc. The
	// reference from parsing is dropped before the first step, and ten steps are the limit, so a
	// transfer that stalls shows as a sink not closed instead of hanging the test.
	int fetch(const char* text) {
		uri* u = uri_parse(text);
		EXPECT_NE(u, nullptr);
		int rc = efi_local_open(&s.xfer, u);
		ref_put(u);
		for (int i = 0; rc == 0 && i < 10 && !s.closed; i++)
			scheduler_step();
		return rc;
	}

	fake::firmware fw;
	fake_volume stick, other;
	sink s;
};

TEST_F(efi_local_files, a_labelled_volume_is_found_in_any_case_and_read_whole) {
	ASSERT_EQ(fetch("file://bootstick/dir/x"), 0);
	EXPECT_TRUE(s.closed);
	EXPECT_EQ(s.rc, 0);
	// The size is announced by a seek to the end, and the slashes of the URI reach the volume as
	// backslashes.
	EXPECT_EQ(s.furthest_seek, 10000u);
	EXPECT_EQ(s.data, stick.bytes);
	EXPECT_EQ(stick.opened, u"\\dir\\x");
}

TEST_F(efi_local_files, a_wrong_label_is_enoent_and_a_missing_file_its_status) {
	int rc = fetch("file://nolabel/dir/x");
	EXPECT_EQ(rc, ERR(ENOENT));
	rc = fetch("file://other/dir/y");
	// The volume was found this time, so the firmware's own status comes back through the error
	// number.
	EXPECT_EQ(efi_status_of(rc), EFI_NOT_FOUND);
	EXPECT_EQ(other.opened, u"\\dir\\y");
}

TEST_F(efi_local_files, a_read_that_stops_before_the_end_fails_the_download) {
	stick.zero_reads = true;
	// Opening succeeds; the failure comes later, through the close of the sink.
	ASSERT_EQ(fetch("file://BootStick/dir/x"), 0);
	EXPECT_TRUE(s.closed);
	EXPECT_EQ(s.rc, ERR(EIO));
	// The seek had already grown the data to full size, so the length does not show how much
	// arrived. The first 4096 bytes are compared for that reason.
	EXPECT_EQ(s.data.size(), 10000u) << "the announced size, not more data";
	EXPECT_EQ(std::vector<uint8_t>(s.data.begin(), s.data.begin() + 4096),
		  std::vector<uint8_t>(stick.bytes.begin(), stick.bytes.begin() + 4096));
}

TEST_F(efi_local_files, without_a_label_the_name_is_beside_our_own_image) {
	// Loaded as \dir\nimb.efi from the device's volume.
	fw.add_protocol(&fw.device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &stick.fs);
	// A media file path node: type 4, subtype 4 and a two-byte length filled in below. The name
	// follows as little-endian UTF-16.
	std::vector<uint8_t> path = { 0x04, 0x04, 0, 0 };
	for (char c : std::string("\\dir\\nimb.efi")) {
		path.push_back(static_cast<uint8_t>(c));
		path.push_back(0);
	}
	path.push_back(0);
	path.push_back(0);
	// The length covers the header, 13 characters and the terminator: 4 + 26 + 2 = 32. It is taken
	// before the end node is appended, which has its own length of 4.
	path[2] = static_cast<uint8_t>(path.size());
	path.insert(path.end(), { 0x7f, 0xff, 0x04, 0x00 });
	efi_loaded_image_protocol loaded{};
	loaded.file_path = reinterpret_cast<efi_device_path_protocol*>(path.data());
	efi_loaded_image = &loaded;
	efi_loaded_image_path = reinterpret_cast<efi_device_path_protocol*>(fw.device_path);
	// With no label in the URI the volume is the one on the image's device, and the last part of
	// the image's path, nimb.efi, is replaced by x.
	ASSERT_EQ(fetch("file:x"), 0);
	EXPECT_EQ(s.rc, 0);
	EXPECT_EQ(s.data, stick.bytes);
	EXPECT_EQ(stick.opened, u"\\dir\\x");
}

} // namespace
