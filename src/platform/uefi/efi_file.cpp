// The read-only file system of the registered images.  Its root directory
// lists every image under its name; "initrd.magic" (never listed) is every
// image but the running one as a cpio archive, each member page aligned.
// Every content is a sequence of chunks: one reader routine serves both
// measuring and copying at a position.
//
// The "file" URI opener reads a file of one of the firmware's volumes: the
// volume is named by its label in the host, or is the one we were loaded
// from; a relative path counts from the directory of our own image.
#include "core/heap.h"
#include "core/image.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/util.h"
#include "core/xfer.h"
#include "image/cpio.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_file.h"

namespace nimb {

// Two separate paths meet here. Towards a started image, the registered images are served through
// the firmware's file protocol: opening yields an efi_file, and its read routine replays the whole
// content as chunks, of which only the part at the file's position is copied. Towards our own
// transfers, efi_local_open finds a volume and a file through the same firmware protocol, and a
// scheduled process then pushes the content into the transfer interface. The root directory and
// the initrd file are static and shared, so their positions are shared by all who have them open.
FILE_NUMBER(FILENO_efi_file);

namespace {

struct efi_file;
struct efi_file_reader;
using efi_file_read_routine = void (*)(efi_file_reader* reader);

// The count must stay the first member, because efi_file_free casts its address back to the file.
// A null read routine marks the directory, whose pos is then the index of the next image to list
// instead of a byte offset.
struct efi_file {
	refcount refcnt;
	efi_file_protocol file;
	image* img;
	const char* name;
	uint64_t pos;
	efi_file_read_routine read;
};

// The reader's pos is the offset in the content reached by the chunks so far, and is separate from
// the file's pos. With null data nothing is copied and pos ends up as the total length; otherwise
// data and len describe the buffer space still free.
struct efi_file_reader {
	efi_file* file;
	uint64_t pos;
	uint8_t* data;
	uint64_t len;
};

efi_file* file_of(efi_file_protocol* protocol) {
	return reinterpret_cast<efi_file*>(reinterpret_cast<char*>(protocol) - offsetof(efi_file, file));
}

// One chunk of the content at the reader's position: what of it lies at
// and after the file's position is copied (zeros without data).
uint64_t efi_file_read_chunk(efi_file_reader* reader, const void* data, uint64_t len) {
	// Example: a chunk of 50 bytes at 100 with the file at 120 and 100 bytes of buffer gives
	// offset 20 and n 30. The file then stands at 150, exactly where the next chunk starts, so one
	// read can run across many chunks.
	uint64_t start = reader->pos;
	reader->pos += len;
	uint64_t fpos = reader->file->pos;
	if (!reader->data || fpos < start || fpos >= reader->pos)
		return 0;
	uint64_t offset = fpos - start;
	uint64_t n = min(len - offset, reader->len);
	if (data)
		memcpy(reader->data, static_cast<const uint8_t*>(data) + offset, static_cast<size_t>(n));
	else
		memset(reader->data, 0, static_cast<size_t>(n));
	reader->file->pos += n;
	reader->data += n;
	reader->len -= n;
	return n;
}

void efi_file_read_image(efi_file_reader* reader) {
	image* img = reader->file->img;
	efi_file_read_chunk(reader, img->data, img->len);
}

// Nothing is cached: the archive is laid out anew from the image list on every read and every
// measurement. Registering or dropping an image while the file is open therefore shifts the
// offsets behind it.
void efi_file_read_initrd(efi_file_reader* reader) {
	for_each_image(img) {
		if (img == current_image)
			continue;
		// Pads with zeros to the next page: at position 5000 this adds 3192 bytes and reaches
		// 8192, and at a multiple of 4096 it adds none.
		efi_file_read_chunk(reader, nullptr, (0 - reader->pos) & 4095);
		cpio_header header;
		size_t total = cpio_fill_header(img, &header);
		// With a total of 0 the image's bytes go in without a header. Otherwise the total covers
		// header, name and padding, so it must be at least the sum of the first two or the
		// subtraction below would wrap.
		if (total) {
			size_t name_len = cpio_entry_name_length(img);
			efi_file_read_chunk(reader, &header, sizeof(header));
			efi_file_read_chunk(reader, img->cmdline, name_len);
			efi_file_read_chunk(reader, nullptr, total - sizeof(header) - name_len);
		}
		efi_file_read_chunk(reader, img->data, img->len);
	}
}

// Runs the read routine without a buffer, so the file's own position does not move. The directory
// has no content and measures 0.
uint64_t efi_file_len(efi_file* file) {
	if (!file->read)
		return 0;
	efi_file_reader reader = { file, 0, nullptr, 0 };
	file->read(&reader);
	return reader.pos;
}

void efi_file_free(refcount* refcnt) {
	efi_file* file = reinterpret_cast<efi_file*>(refcnt);
	image_put(file->img);
	free(file);
}

efi_status EFIAPI efi_file_open(efi_file_protocol* self, efi_file_protocol** out, const char16_t* wname,
				uint64_t mode, uint64_t attributes);
efi_status EFIAPI efi_file_close(efi_file_protocol* self);
efi_status EFIAPI efi_file_delete(efi_file_protocol* self);
efi_status EFIAPI efi_file_read(efi_file_protocol* self, uint64_t* size, void* buffer);
efi_status EFIAPI efi_file_write(efi_file_protocol* self, uint64_t* size, void* buffer);
efi_status EFIAPI efi_file_get_position(efi_file_protocol* self, uint64_t* position);
efi_status EFIAPI efi_file_set_position(efi_file_protocol* self, uint64_t position);
efi_status EFIAPI efi_file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer);
efi_status EFIAPI efi_file_set_info(efi_file_protocol* self, const efi_guid* type, uint64_t size, void* buffer);
efi_status EFIAPI efi_file_flush(efi_file_protocol* self);

constexpr efi_file_protocol file_template = {
	0x00010000,	       efi_file_open,	  efi_file_close,    efi_file_delete, efi_file_read, efi_file_write,
	efi_file_get_position, efi_file_set_position, efi_file_get_info, efi_file_set_info, efi_file_flush,
	nullptr,	       nullptr,		  nullptr,	     nullptr,
};

// The null read routine is what makes this the directory. Both static files use a count that frees
// nothing when it runs out.
constinit efi_file root_dir = { REFCOUNT_INIT(refcount_no_free), file_template, nullptr, "", 0, nullptr };
constinit efi_file magic_file = { REFCOUNT_INIT(refcount_no_free), file_template, nullptr, EFI_FILE_INITRD_NAME,
				  0, efi_file_read_initrd };

efi_file_protocol* efi_file_new_ref(efi_file* file) {
	ref_get(file);
	return &file->file;
}

// The static files are shared by every opening: each opening starts at the
// beginning, as a fresh handle would, rather than where the last reader
// stopped.
efi_file_protocol* efi_file_open_static(efi_file* file) {
	file->pos = 0;
	return efi_file_new_ref(file);
}

// The narrow form of a firmware name (the low byte of each unit); none
// without memory.
char* efi_file_narrow(const char16_t* wname) {
	size_t n = wname ? wcslen(wname) : 0;
	auto* name = static_cast<char*>(malloc(n + 1));
	if (!name)
		return nullptr;
	for (size_t i = 0; i < n; i++)
		name[i] = static_cast<char>(wname[i] & 0xff);
	name[n] = 0;
	return name;
}

efi_status efi_file_open_name(efi_file* base, efi_file_protocol** out, const char* name, uint64_t mode) {
	// A leading backslash makes the name absolute, so it is looked up from the root even when the
	// call came through an ordinary file. Several in a row count as one.
	if (*name == '\\') {
		while (*name == '\\')
			name++;
		base = &root_dir;
	}
	if (!*name || *name == '.') {
		*out = efi_file_open_static(&root_dir);
		return EFI_SUCCESS;
	}
	// There are no subdirectories, so a relative name only makes sense from the root itself.
	if (base != &root_dir)
		return EFI_NOT_FOUND;
	if (mode != EFI_FILE_MODE_READ)
		return EFI_WRITE_PROTECTED;
	if (strcasecmp(name, EFI_FILE_INITRD_NAME) == 0) {
		*out = efi_file_open_static(&magic_file);
		return EFI_SUCCESS;
	}
	// The comparison ignores case and the first match wins, so a later image with the same name
	// cannot be opened by it. Images without a name are passed over.
	image* found = nullptr;
	for_each_image(img) {
		if (img->name && strcasecmp(img->name, name) == 0) {
			found = img;
			break;
		}
	}
	if (!found)
		return EFI_NOT_FOUND;
	// Each opening of an image gets its own record, zeroed and so at position 0. It holds a
	// reference to the image, which efi_file_free gives back, and borrows the image's name without
	// copying it.
	auto* file = static_cast<efi_file*>(malloc_zeroed(sizeof(efi_file)));
	if (!file)
		return EFI_OUT_OF_RESOURCES;
	file->refcnt = REFCOUNT_INIT(efi_file_free);
	file->file = root_dir.file;
	file->img = image_get(found);
	file->name = found->name;
	file->read = efi_file_read_image;
	*out = &file->file;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_file_open(efi_file_protocol* self, efi_file_protocol** out, const char16_t* wname,
				uint64_t mode, uint64_t) {
	if (!out)
		return EFI_INVALID_PARAMETER;
	char* name = efi_file_narrow(wname);
	if (!name)
		return EFI_OUT_OF_RESOURCES;
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efi_status status = efi_file_open_name(file_of(self), out, name, mode);
	efi_tpl_leave(&tpl);
	free(name);
	return status;
}

efi_status EFIAPI efi_file_close(efi_file_protocol* self) {
	ref_put(file_of(self));
	return EFI_SUCCESS;
}

// Deleting also closes the handle, as the UEFI file protocol demands, so the reference is dropped
// although nothing is deleted. The caller must not use the handle afterwards.
efi_status EFIAPI efi_file_delete(efi_file_protocol* self) {
	ref_put(file_of(self));
	return EFI_WARN_DELETE_FAILURE;
}

// The information record of a file: BUFFER_TOO_SMALL with the size needed
// when it does not fit.
efi_status efi_file_info_of(efi_file* file, uint64_t* size, void* buffer) {
	size_t name_len = strlen(file->name);
	// The name takes two bytes per character plus a terminator: five characters add 12 bytes to
	// the fixed part. The needed size is stored even on failure, so that a caller can ask with
	// size 0 first.
	uint64_t needed = sizeof(efi_file_info) + 2 * (name_len + 1);
	uint64_t have = *size;
	*size = needed;
	if (have < needed || !buffer)
		return EFI_BUFFER_TOO_SMALL;
	efi_file_info info = {};
	info.size = needed;
	info.file_size = info.physical_size = efi_file_len(file);
	info.attribute = file->read ? EFI_FILE_READ_ONLY : EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY;
	memcpy(buffer, &info, sizeof(info));
	auto* wide = static_cast<uint8_t*>(buffer) + sizeof(info);
	for (size_t i = 0; i <= name_len; i++) {
		// Going through uint8_t keeps bytes above 0x7f from being sign-extended: 0xe9 becomes
		// 0x00e9, not 0xffe9.
		uint16_t c = static_cast<uint8_t>(file->name[i]);
		memcpy(wide + 2 * i, &c, 2);
	}
	return EFI_SUCCESS;
}

// Each call returns one entry, found by walking the image list up to the index in root_dir.pos.
// With pos 2 the first two images are skipped and the third is described. Past the last image the
// size is set to 0, which tells the caller that the listing is over.
efi_status efi_file_read_dir(uint64_t* size, void* buffer) {
	uint64_t index = 0;
	for_each_image(img) {
		if (index++ != root_dir.pos)
			continue;
		// A temporary file on the stack lets efi_file_info_of serve directory entries too. It
		// needs the read routine both to measure the image and to be reported as a file instead of
		// a directory. It takes no image reference, as it is gone when the call returns.
		efi_file entry = { REFCOUNT_INIT(refcount_no_free), file_template, img, img->name ? img->name : "", 0,
				   efi_file_read_image };
		efi_status status = efi_file_info_of(&entry, size, buffer);
		// The index advances only on success, so a caller told that its buffer is too small gets
		// the same entry when it retries.
		if (status == EFI_SUCCESS)
			root_dir.pos++;
		return status;
	}
	*size = 0;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_file_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
	if (!size)
		return EFI_INVALID_PARAMETER;
	efi_file* file = file_of(self);
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efi_status status = EFI_SUCCESS;
	if (!file->read) {
		status = efi_file_read_dir(size, buffer);
	} else {
		// A null buffer is given length 0, so it reads nothing. The count returned is how far the
		// chunks moved the file's position, which makes it 0 at the end of the file, with success
		// as the status.
		efi_file_reader reader = { file, 0, static_cast<uint8_t*>(buffer), buffer ? *size : 0 };
		uint64_t before = file->pos;
		file->read(&reader);
		*size = file->pos - before;
	}
	efi_tpl_leave(&tpl);
	return status;
}

efi_status EFIAPI efi_file_write(efi_file_protocol*, uint64_t*, void*) { return EFI_WRITE_PROTECTED; }

efi_status EFIAPI efi_file_get_position(efi_file_protocol* self, uint64_t* position) {
	if (!position)
		return EFI_INVALID_PARAMETER;
	*position = file_of(self)->pos;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_file_set_position(efi_file_protocol* self, uint64_t position) {
	efi_file* file = file_of(self);
	if (!file->read) {
		// The directory can only be rewound, since its position is an entry index and not a byte
		// offset.
		if (position != 0 && position != ~0ull)
			return EFI_UNSUPPORTED;
		file->pos = 0;
		return EFI_SUCCESS;
	}
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	uint64_t len = efi_file_len(file);
	efi_status status = EFI_SUCCESS;
	// All ones asks for the end of the file. A position equal to the length is accepted and the
	// next read returns 0 bytes; anything beyond it is refused and the old position stays.
	if (position == ~0ull)
		file->pos = len;
	else if (position > len)
		status = EFI_UNSUPPORTED;
	else
		file->pos = position;
	efi_tpl_leave(&tpl);
	return status;
}

efi_status efi_file_fs_info(uint64_t* size, void* buffer) {
	size_t label_len = strlen(EFI_FILE_VOLUME_LABEL);
	uint64_t needed = EFI_FILE_SYSTEM_INFO_LABEL + 2 * (label_len + 1);
	uint64_t have = *size;
	*size = needed;
	if (have < needed || !buffer)
		return EFI_BUFFER_TOO_SMALL;
	efi_file_system_info info = {};
	info.size = needed;
	info.read_only = 1;
	// The volume's size is the sum of all image lengths, the running image included; the initrd
	// file, being made from the same images, is not added.
	for_each_image(img) info.volume_size += img->len;
	memcpy(buffer, &info, sizeof(info));
	auto* wide = static_cast<uint8_t*>(buffer) + EFI_FILE_SYSTEM_INFO_LABEL;
	for (size_t i = 0; i <= label_len; i++) {
		uint16_t c = static_cast<uint8_t>(EFI_FILE_VOLUME_LABEL[i]);
		memcpy(wide + 2 * i, &c, 2);
	}
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer) {
	if (!type || !size)
		return EFI_INVALID_PARAMETER;
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efi_status status;
	if (memcmp(type, &EFI_FILE_INFO_ID, sizeof(efi_guid)) == 0)
		status = efi_file_info_of(file_of(self), size, buffer);
	else if (memcmp(type, &EFI_FILE_SYSTEM_INFO_ID, sizeof(efi_guid)) == 0)
		status = efi_file_fs_info(size, buffer);
	else
		status = EFI_UNSUPPORTED;
	efi_tpl_leave(&tpl);
	return status;
}

efi_status EFIAPI efi_file_set_info(efi_file_protocol*, const efi_guid*, uint64_t, void*) {
	return EFI_WRITE_PROTECTED;
}

efi_status EFIAPI efi_file_flush(efi_file_protocol*) { return EFI_SUCCESS; }

efi_status EFIAPI efi_file_open_volume(efi_simple_file_system_protocol*, efi_file_protocol** root) {
	if (!root)
		return EFI_INVALID_PARAMETER;
	*root = efi_file_open_static(&root_dir);
	return EFI_SUCCESS;
}

constinit efi_simple_file_system_protocol file_system = { 0x00010000, efi_file_open_volume };

} // namespace

// Only the file system goes on the handle: no Block I/O or Disk I/O
// beside it.  A loader that finds Block I/O on its device handle takes the
// handle for a disk and its boot device for that disk: GRUB then names it
// (hd0), sets $root and $prefix to it and never configures its network
// from the PXE base code on the same handle.
int efi_file_install(efi_handle handle) {
	efi_boot_services* bs = efi_systab->boot_services;
	root_dir.pos = 0;
	// The firmware takes the handle by address, so it is given a local copy. The null ends the
	// list of protocol and interface pairs.
	efi_handle target = handle;
	efi_status status = bs->install_multiple_protocol_interfaces(&target, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
								     &file_system, nullptr);
	return efi_failed(status) ? EFIRC(status) : 0;
}

void efi_file_uninstall(efi_handle handle) {
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
									  &file_system, nullptr);
}

// ---- the "file" URI opener ----

namespace {

// State of one transfer from a firmware volume. Both file handles belong to this record and are
// closed by efi_local_close, and len is the size reported when the file was opened.
struct efi_local {
	refcount refcnt;
	object_interface xfer;
	process proc;
	efi_file_protocol* root;
	efi_file_protocol* file;
	uint64_t len;
};

// Ends the transfer from either side: the step calls it when done or failed, and the receiver
// reaches it through interface_close. The process is stopped first so that no step finds the file
// closed. Clearing the pointers makes a second call leave the handles alone.
void efi_local_close(efi_local* local, int rc) {
	process_unschedule(&local->proc);
	interface_shutdown(&local->xfer, rc);
	if (local->file) {
		local->file->close(local->file);
		local->file = nullptr;
	}
	if (local->root) {
		local->root->close(local->root);
		local->root = nullptr;
	}
}

void efi_local_step(efi_local* local) {
	// The process runs only once, so with a closed window the step simply returns;
	// transfer_window_changed calls it again later. Once it gets past this point it sends the
	// whole file in one go.
	if (transfer_window(&local->xfer) == 0)
		return;
	// Seeking to the end and back lets the receiver learn the length, or refuse it, before any
	// data arrives.
	int rc = transfer_seek(&local->xfer, local->len);
	if (rc == 0)
		rc = transfer_seek(&local->xfer, 0);
	uint64_t remaining = local->len;
	while (rc == 0 && remaining) {
		// A file of 10000 bytes is read as 4096, 4096 and 1808. A short read is no error: only
		// what arrived is subtracted, and the next round asks for the rest.
		size_t want = static_cast<size_t>(min<uint64_t>(remaining, 4096));
		io_buffer* iobuf = transfer_alloc_buffer(&local->xfer, want);
		if (!iobuf) {
			rc = ERR(ENOMEM);
			break;
		}
		uint64_t got = want;
		efi_status status = local->file->read(local->file, &got, iobuf->data);
		if (efi_failed(status)) {
			io_buffer_free(iobuf);
			rc = EFIRC(status);
			break;
		}
		// What the volume really gave: never more than asked, and
		// nothing before the end is a fault, not success.
		if (got == 0 || got > want) {
			io_buffer_free(iobuf);
			rc = ERR(EIO);
			break;
		}
		io_buffer_put(iobuf, static_cast<size_t>(got));
		remaining -= got;
		// The buffer is handed over here and not touched again, even when delivery fails; the loop
		// condition then ends the transfer with that status.
		rc = transfer_deliver_buffer(&local->xfer, iobuf);
	}
	efi_local_close(local, rc);
}

constexpr interface_operation local_ops[] = {
	INTF_OP(transfer_window_changed, efi_local, efi_local_step),
	INTF_OP(interface_close, efi_local, efi_local_close),
};
constexpr interface_descriptor local_desc = INTF_DESC(efi_local, xfer, local_ops);
constexpr process_descriptor local_proc_desc = PROC_DESC_ONCE(efi_local, proc, efi_local_step);

char* efi_local_narrow(const char16_t* wide, size_t units) {
	auto* text = static_cast<char*>(malloc(units + 1));
	if (!text)
		return nullptr;
	size_t n = 0;
	for (size_t i = 0; i < units && wide[i]; i++)
		text[n++] = static_cast<char>(wide[i] & 0xff);
	text[n] = 0;
	return text;
}

// The file-system information of a volume: its label must be the host.
int efi_local_check_volume_name(efi_file_protocol* root, const char* label) {
	// The first call offers no room and must answer BUFFER_TOO_SMALL with the size needed. A
	// success or a size outside the bounds counts as a volume that does not match.
	uint64_t size = 0;
	efi_status status = root->get_info(root, &EFI_FILE_SYSTEM_INFO_ID, &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return efi_failed(status) ? EFIRC(status) : ERR(ENOENT);
	if (size < EFI_FILE_SYSTEM_INFO_LABEL || size > 0x10000)
		return ERR(ENOENT);
	auto* info = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
	if (!info)
		return ERR(ENOMEM);
	status = root->get_info(root, &EFI_FILE_SYSTEM_INFO_ID, &size, info);
	int rc = ERR(ENOENT);
	if (efi_failed(status)) {
		rc = EFIRC(status);
	} else if (size >= EFI_FILE_SYSTEM_INFO_LABEL) {
		// What follows the fixed part is the label, two bytes per unit: 12 bytes give 6 units. The
		// copy has room for a terminator of our own, so a label that lacks one still ends.
		size_t units = static_cast<size_t>((size - EFI_FILE_SYSTEM_INFO_LABEL) / 2);
		char16_t* wide = static_cast<char16_t*>(malloc(units * 2 + 2));
		if (!wide) {
			rc = ERR(ENOMEM);
		} else {
			memcpy(wide, info + EFI_FILE_SYSTEM_INFO_LABEL, units * 2);
			wide[units] = 0;
			char* name = efi_local_narrow(wide, units);
			if (!name)
				rc = ERR(ENOMEM);
			else if (strcasecmp(name, label) == 0)
				rc = 0;
			free(name);
			free(wide);
		}
	}
	free(info);
	return rc;
}

// The root directory of a volume handle, and the label check when asked.
int efi_local_open_root(efi_handle handle, const char* label, efi_file_protocol** root) {
	efi_boot_services* bs = efi_systab->boot_services;
	void* interface = nullptr;
	efi_status status = bs->open_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface,
					      efi_image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return EFIRC(status);
	auto* fs = static_cast<efi_simple_file_system_protocol*>(interface);
	status = fs->open_volume(fs, root);
	bs->close_protocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, efi_image_handle, nullptr);
	if (efi_failed(status))
		return EFIRC(status);
	if (label) {
		int rc = efi_local_check_volume_name(*root, label);
		if (rc != 0) {
			(*root)->close(*root);
			*root = nullptr;
			return rc;
		}
	}
	return 0;
}

int efi_local_open_volume(efi_local* local, const char* label) {
	efi_boot_services* bs = efi_systab->boot_services;
	if (label) {
		efi_handle* handles = nullptr;
		uint64_t count = 0;
		efi_status status = bs->locate_handle_buffer(BY_PROTOCOL, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
							     nullptr, &count, &handles);
		if (efi_failed(status))
			return EFIRC(status);
		// The first volume with the right label ends the search. Errors of single volumes are
		// dropped, so one unreadable volume does not hide a later match; if none is left, the
		// result is ENOENT.
		for (uint64_t i = 0; i < count && !local->root; i++)
			efi_local_open_root(handles[i], label, &local->root);
		bs->free_pool(handles);
	} else {
		if (!efi_loaded_image_path)
			return ERR(ENOENT);
		// The firmware moves the path pointer on to the part it could not match, so a local copy
		// is passed and the global keeps pointing at the start.
		efi_device_path_protocol* path = efi_loaded_image_path;
		efi_handle handle = nullptr;
		efi_status status = bs->locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle);
		if (efi_failed(status))
			return EFIRC(status);
		efi_local_open_root(handle, nullptr, &local->root);
	}
	return local->root ? 0 : ERR(ENOENT);
}

// Our own file path as text, "\" turned into "/"; none without memory.
char* efi_local_own_path() {
	const efi_device_path_protocol* node = efi_loaded_image ? efi_loaded_image->file_path : nullptr;
	char* text = static_cast<char*>(malloc(1));
	if (!text)
		return nullptr;
	*text = 0;
	size_t used = 0;
	while (node && node->type != DEVICE_PATH_TYPE_END) {
		// The node length is little-endian and counts its own 4 byte header: bytes 0x1c and 0x00
		// mean 28, which leaves 12 units of text. A length below 4 ends the walk, since a 0 would
		// never advance.
		size_t length = static_cast<size_t>(node->length[0] | node->length[1] << 8);
		if (length < 4)
			break;
		if (node->type == DEVICE_PATH_TYPE_MEDIA && node->subtype == MEDIA_FILEPATH_DP) {
			size_t units = (length - 4) / 2;
			char16_t* wide = static_cast<char16_t*>(malloc(units * 2 + 2));
			// A failed realloc leaves the old text allocated, so both blocks are freed below.
			// Without wide, realloc is not tried at all.
			char* more = wide ? static_cast<char*>(realloc(text, used + units + 1)) : nullptr;
			if (!more) {
				free(wide);
				free(text);
				return nullptr;
			}
			text = more;
			memcpy(wide, reinterpret_cast<const uint8_t*>(node) + 4, units * 2);
			wide[units] = 0;
			size_t n = 0;
			for (; n < units && wide[n]; n++)
				text[used + n] = static_cast<char>(wide[n] & 0xff);
			used += n;
			text[used] = 0;
			free(wide);
		}
		node = reinterpret_cast<const efi_device_path_protocol*>(reinterpret_cast<const uint8_t*>(node) + length);
	}
	for (char* c = text; *c; c++) {
		if (*c == '\\')
			*c = '/';
	}
	return text;
}

int efi_local_open_file(efi_local* local, const char* name) {
	char* base = efi_local_own_path();
	if (!base)
		return ERR(ENOMEM);
	// With our image at /EFI/BOOT/nimb.efi, the name menu.cfg resolves to /EFI/BOOT/menu.cfg. If
	// the loaded image has no file path, the base is an empty string.
	char* resolved = uri_resolve_path(base, name);
	free(base);
	if (!resolved)
		return ERR(ENOMEM);
	size_t n = strlen(resolved);
	auto* wide = static_cast<char16_t*>(malloc((n + 1) * 2));
	if (!wide) {
		free(resolved);
		return ERR(ENOMEM);
	}
	// Firmware paths use backslashes, so the slashes are turned back. The loop runs to n inclusive
	// and so copies the terminator as well.
	for (size_t i = 0; i <= n; i++)
		wide[i] = resolved[i] == '/' ? u'\\' : static_cast<unsigned char>(resolved[i]);
	free(resolved);
	efi_status status = local->root->open(local->root, &local->file, wide, EFI_FILE_MODE_READ, 0);
	free(wide);
	if (efi_failed(status)) {
		// Cleared so that efi_local_close does not close a handle that was never opened. Failures
		// further down leave the file open, and the caller's efi_local_close closes it.
		local->file = nullptr;
		return EFIRC(status);
	}
	uint64_t size = 0;
	status = local->file->get_info(local->file, &EFI_FILE_INFO_ID, &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return efi_failed(status) ? EFIRC(status) : ERR(EIO);
	if (size < sizeof(efi_file_info) || size > 0x10000)
		return ERR(EIO);
	auto* info = static_cast<efi_file_info*>(malloc(static_cast<size_t>(size)));
	if (!info)
		return ERR(ENOMEM);
	status = local->file->get_info(local->file, &EFI_FILE_INFO_ID, &size, info);
	if (efi_failed(status)) {
		free(info);
		return EFIRC(status);
	}
	local->len = info->file_size;
	free(info);
	return 0;
}

} // namespace

int efi_local_open(object_interface* xfer, uri* u) {
	// A URI such as file:menu.cfg carries its name in the opaque part, one with slashes after the
	// scheme in the path. An empty host counts as no label and selects the volume we were loaded
	// from.
	const char* name = u->opaque ? u->opaque : u->path;
	const char* label = (u->host && *u->host) ? u->host : nullptr;
	// Only a volume label: no file is named.
	if (!name || !*name)
		return ERR(EINVAL);
	auto* local = static_cast<efi_local*>(malloc_zeroed(sizeof(efi_local)));
	if (!local)
		return ERR(ENOMEM);
	local->refcnt = REFCOUNT_INIT(nullptr);
	interface_init(&local->xfer, &local_desc, &local->refcnt);
	// The process starts out stopped, so no step can run before the file is open and its length
	// known.
	process_init_stopped(&local->proc, &local_proc_desc, &local->refcnt);
	int rc = efi_local_open_volume(local, label);
	if (rc == 0)
		rc = efi_local_open_file(local, name);
	if (rc != 0) {
		// The interface is not yet plugged into the caller's, so the failure reaches the caller
		// through the return value alone.
		efi_local_close(local, rc);
		ref_put(local);
		return rc;
	}
	process_schedule(&local->proc);
	interface_plug_both(&local->xfer, xfer);
	// Our own reference is dropped once the process and the plugged interface are set up; from
	// here on they keep the record alive.
	ref_put(local);
	return 0;
}

EFI_TABLE_ENTRY(uri_openers, URI_OPENER_KEY_FILE) uri_opener efi_local_uri_opener = { "file", efi_local_open };

} // namespace nimb
