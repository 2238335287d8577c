// The downloader: a job interface towards the waiting command and a
// transfer interface towards the protocol, with the image's contents
// behind a transfer buffer in between.
#include "core/downloader.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/job.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"

namespace nimb {

FILE_NUMBER(FILENO_downloader);

namespace {

// Both interfaces share one reference count, so the object lives until neither side holds it.
struct downloader {
	refcount refcnt;
	object_interface job;
	object_interface xfer;
	image* img;
	transfer_buffer buffer;
	// Followed so far: a server that redirects in a circle is stopped.
	unsigned int redirects;
};

constexpr unsigned int DOWNLOADER_MAX_REDIRECTS = 10;

void downloader_free(refcount* refcnt) {
	downloader* dl = container_of(refcnt, downloader, refcnt);
	image_put(dl->img);
	free(dl);
}

// Every ending comes through here: a close from either side, a failed delivery, redirect or open.
// The length is stored before the interfaces shut down, so whoever the job's close wakes sees the
// final size.
void downloader_finish(downloader* dl, int rc) {
	dl->img->len = dl->buffer.length;
	interface_shutdown_many(rc, &dl->xfer, &dl->job, nullptr);
}

int downloader_progress(downloader* dl, job_progress* progress) {
	int rc = job_query_progress(&dl->xfer, progress);
	// A zero total means the protocol gave no size, so the buffer's figures stand in: position
	// 4096 and length 65536 report 4096 of 65536.
	if (rc == 0 && progress->total == 0) {
		progress->completed = dl->buffer.position;
		progress->total = dl->buffer.length;
	}
	return rc;
}

int downloader_deliver(downloader* dl, io_buffer* iobuf, const transfer_metadata* meta) {
	int rc = transfer_buffer_deliver(&dl->buffer, iobuf, meta);
	if (rc != 0)
		downloader_finish(dl, rc);
	return rc;
}

transfer_buffer* downloader_peer_buffer(downloader* dl) { return &dl->buffer; }

int downloader_redirect(downloader* dl, int kind, va_list args) {
	int rc = 0;
	// Counted before the comparison, so ten redirects are followed and the eleventh ends with
	// ELOOP.
	if (++dl->redirects > DOWNLOADER_MAX_REDIRECTS)
		rc = ERR(ELOOP);
	else if (kind == LOCATION_URI) {
		// Reading the URI uses up an argument list, so a copy is read and args stays intact for
		// transfer_reopen_va.
		va_list copy;
		va_copy(copy, args);
		rc = image_assign_uri(dl->img, va_arg(copy, uri*));
		va_end(copy);
	}
	if (rc == 0)
		rc = transfer_reopen_va(&dl->xfer, kind, args);
	if (rc != 0)
		downloader_finish(dl, rc);
	return rc;
}

constexpr interface_operation downloader_job_ops[] = {
	INTF_OP(job_query_progress, downloader, downloader_progress),
	INTF_OP(interface_close, downloader, downloader_finish),
};
constexpr interface_operation downloader_xfer_ops[] = {
	INTF_OP(transfer_deliver, downloader, downloader_deliver),
	INTF_OP(transfer_peer_buffer, downloader, downloader_peer_buffer),
	INTF_OP(transfer_redirect, downloader, downloader_redirect),
	INTF_OP(interface_close, downloader, downloader_finish),
};
constinit const interface_descriptor downloader_job_desc = INTF_DESC(downloader, job, downloader_job_ops);
constinit const interface_descriptor downloader_xfer_desc = INTF_DESC(downloader, xfer, downloader_xfer_ops);

} // namespace

int downloader_start(object_interface* job, image* img) {
	downloader* dl = static_cast<downloader*>(malloc_zeroed(sizeof(*dl)));
	if (!dl)
		return ERR(ENOMEM);
	dl->refcnt = REFCOUNT_INIT(downloader_free);
	interface_init(&dl->job, &downloader_job_desc, &dl->refcnt);
	interface_init(&dl->xfer, &downloader_xfer_desc, &dl->refcnt);
	dl->img = image_get(img);
	// The buffer refers to the image's own data pointer, so delivered bytes land directly in the
	// image.
	dl->buffer.data = &img->data;
	dl->buffer.length = img->len;
	dl->buffer.op = &transfer_buffer_user_operations;

	int rc = img->uri ? transfer_open_uri(&dl->xfer, img->uri) : ERR(EINVAL);
	if (rc != 0) {
		// The job is not plugged in yet, so the caller learns of this failure from the return
		// value alone.
		downloader_finish(dl, rc);
		ref_put(dl);
		return rc;
	}
	interface_plug_both(&dl->job, job);
	// Gives up the creator's reference; from here the connections made through the two interfaces
	// keep the downloader alive.
	ref_put(dl);
	return 0;
}

} // namespace nimb
