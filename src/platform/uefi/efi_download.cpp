// The download protocol.  Each Start makes a file record whose data
// interface is opened on the URI; deliveries go to the image's data
// callback and the end of the transfer to its finish callback.
//
// Records of running downloads are kept on a list, and Abort accepts only
// a handle found there: once a download has ended its handle is stale, and
// a late or second Abort is refused instead of touching freed memory.  An
// ended record is freed by a one-shot step of its own, because the end may
// come from inside its own interface's close, which still reads the
// interface after our handler returns.
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_download.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_download);

namespace {

struct efi_download_file {
	object_interface xfer;
	list_head list;
	process reaper;
	uint64_t position;
	efi_download_data_callback data_callback;
	efi_download_finish_callback finish_callback;
	void* context;
	// Cleared when the download ends; the record then only waits to be freed.
	int running;
};

constinit list_head running_files = LIST_HEAD_INIT(running_files);

int efi_download_deliver(efi_download_file* file, io_buffer* iobuf, const transfer_metadata* meta) {
	if (meta->flags & TRANSFER_FLAG_ABSOLUTE)
		file->position = 0;
	file->position += meta->offset;
	size_t length = io_buffer_length(iobuf);
	int rc = 0;
	if (file->data_callback) {
		efi_status status = file->data_callback(file->context, iobuf->data, length, file->position);
		if (status != EFI_SUCCESS)
			rc = EFIRC(status);
	}
	if (rc == 0)
		file->position += length;
	io_buffer_free(iobuf);
	return rc;
}

void efi_download_reap(efi_download_file* file) { free(file); }

constexpr process_descriptor reaper_desc = PROC_DESC_ONCE(efi_download_file, reaper, efi_download_reap);

// The end, whoever asks for it: tell the image (when it is still there),
// let go of the transfer and of the claim, and retire the record.
void efi_download_end(efi_download_file* file, int rc, bool call_image) {
	if (!file->running)
		return;
	file->running = 0;
	list_del(&file->list);
	if (call_image && file->finish_callback)
		file->finish_callback(file->context, efi_status_of(rc));
	interface_shutdown(&file->xfer, rc);
	efi_snp_claim(-1);
	process_init(&file->reaper, &reaper_desc, nullptr);
}

void efi_download_close(efi_download_file* file, int rc) { efi_download_end(file, rc, true); }

constexpr interface_operation download_ops[] = {
	INTF_OP(transfer_deliver, efi_download_file, efi_download_deliver),
	INTF_OP(interface_close, efi_download_file, efi_download_close),
};
constexpr interface_descriptor download_desc = INTF_DESC(efi_download_file, xfer, download_ops);

efi_download_file* running_file(void* handle) {
	list_for_each_entry(file, &running_files, efi_download_file, list) {
		if (file == handle)
			return file;
	}
	return nullptr;
}

} // namespace

constinit efi_download_protocol efi_download_instance = {
	efi_download_start,
	efi_download_abort,
	efi_download_poll,
};

efi_status EFIAPI efi_download_start(efi_download_protocol*, const char* uri, efi_download_data_callback data,
				     efi_download_finish_callback finish, void* context, void** file_out) {
	if (!uri || !file_out)
		return EFI_INVALID_PARAMETER;
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efi_snp_claim(+1);
	efi_status status = EFI_SUCCESS;
	auto* file = static_cast<efi_download_file*>(malloc_zeroed(sizeof(efi_download_file)));
	if (!file) {
		efi_snp_claim(-1);
		efi_tpl_leave(&tpl);
		return EFI_OUT_OF_RESOURCES;
	}
	interface_init(&file->xfer, &download_desc, nullptr);
	// Set before the open: an opener may deliver before it returns.
	file->position = 0;
	file->data_callback = data;
	file->finish_callback = finish;
	file->context = context;
	file->running = 1;
	list_push_back(&file->list, &running_files);
	int rc = transfer_open(&file->xfer, LOCATION_URI_STRING, uri);
	if (rc != 0) {
		status = efi_status_of(rc);
		if (file->running) {
			// Never reached the image: no finish callback.
			list_del(&file->list);
			interface_shutdown(&file->xfer, rc);
			free(file);
			efi_snp_claim(-1);
		}
	} else {
		*file_out = file;
	}
	efi_tpl_leave(&tpl);
	return status;
}

efi_status EFIAPI efi_download_abort(efi_download_protocol*, void* handle, efi_status status) {
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efi_download_file* file = running_file(handle);
	if (file)
		efi_download_end(file, EFIRC(status), true);
	efi_tpl_leave(&tpl);
	return file ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

efi_status EFIAPI efi_download_poll(efi_download_protocol*) {
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	scheduler_step();
	efi_tpl_leave(&tpl);
	return EFI_SUCCESS;
}

size_t efi_download_count() {
	size_t n = 0;
	list_for_each_entry(file, &running_files, efi_download_file, list) {
		(void)file;
		n++;
	}
	return n;
}

void efi_download_forget_all(int rc) {
	// Inside a bracket like every other end: the claim these downloads
	// hold was taken inside one.
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	list_for_each_entry_safe(file, tmp, &running_files, efi_download_file, list)
		efi_download_end(file, rc, false);
	efi_tpl_leave(&tpl);
}

int efi_download_install(efi_handle handle) {
	efi_handle target = handle;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&target, &EFI_DOWNLOAD_PROTOCOL_GUID, &efi_download_instance, nullptr);
	return efi_failed(status) ? EFIRC(status) : 0;
}

int efi_download_uninstall(efi_handle handle) {
	efi_status status = efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
		handle, &EFI_DOWNLOAD_PROTOCOL_GUID, &efi_download_instance, nullptr);
	return efi_failed(status) ? EFIRC(status) : 0;
}

} // namespace nimb
