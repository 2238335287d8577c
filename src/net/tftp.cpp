#include "core/features.h"
#include "net/tftp.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/resolv.h"
#include "core/settings.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/byteorder.h"
#include "net/in.h"

namespace nimb {

FILE_NUMBER(FILENO_tftp);

FEATURE("TFTP", FEATURE_KEY_TFTP, DHCP_FEATURE_KEY_TFTP, DHCP_OWN_FEATURE_TFTP);

namespace {

// Which option check failed, in the error's uniq field.
enum : uint32_t {
	UNIQ_BLKSIZE = 1,
	UNIQ_TSIZE = 2,
	UNIQ_MC_COMMA1 = 3,
	UNIQ_MC_COMMA2 = 4,
	UNIQ_MC_MASTER = 5,
	UNIQ_MC_ADDRESS = 6,
	UNIQ_MC_PORT = 7,
};

void tftp_free(refcount* refcnt) {
	auto* req = container_of(refcnt, tftp_request, refcnt);
	uri_put(req->u);
	bitmap_free(&req->map);
	free(req);
}

void tftp_done(tftp_request* req, int rc) {
	retry_timer_stop(&req->timer);
	interface_shutdown(&req->socket, rc);
	interface_shutdown(&req->mc_socket, rc);
	interface_shutdown(&req->xfer, rc);
}

int tftp_reopen(tftp_request* req) {
	interface_restart(&req->socket, 0);
	req->flags &= ~TFTP_FL_SEND_ACK;
	req->peer = socket_address{};
	socket_address server = {};
	server.port = htons(static_cast<uint16_t>(req->port));
	return transfer_open_named_socket(&req->socket, SOCKET_DATAGRAM, &server, req->u->host, nullptr);
}

int tftp_reopen_multicast(tftp_request* req, socket_address* group) {
	interface_restart(&req->mc_socket, 0);
	socket_address peer = *group;
	socket_address local = *group;
	return transfer_open_socket(&req->mc_socket, SOCKET_DATAGRAM, &peer, &local);
}

// Only ever grows the file and the block map.
int tftp_presize(tftp_request* req, uint64_t size) {
	if (size <= req->filesize)
		return 0;
	if (size > TFTP_MAX_FILESIZE)
		return ERR(EOVERFLOW);
	if (req->blksize == 0)
		return ERR(EINVAL);
	uint64_t blocks = size / req->blksize + 1;
	if (blocks > 0xffffffffu)
		return ERR(ENOMEM);
	req->filesize = size;
	// An empty buffer seeking to the end lets the consumer allocate.
	int rc = transfer_seek(&req->xfer, size);
	if (rc == 0)
		rc = transfer_seek(&req->xfer, 0);
	if (rc != 0)
		return rc;
	return bitmap_resize(&req->map, static_cast<uint32_t>(blocks));
}

int tftp_send_rrq(tftp_request* req) {
	const char* path = req->u->path + 1;
	size_t len = strlen(path) + 42;
	io_buffer* iobuf = transfer_alloc_buffer(&req->socket, len);
	if (!iobuf)
		return ERR(ENOMEM);
	auto* p = static_cast<char*>(io_buffer_put(iobuf, 0));
	size_t n = 0;
	p[n++] = 0;
	p[n++] = TFTP_RRQ;
	n += static_cast<size_t>(snprintf(p + n, len - n, "%s%c%s%c", path, 0, "octet", 0));
	req->asked_blksize = TFTP_DEFAULT_BLKSIZE;
	if (req->flags & TFTP_FL_RRQ_SIZES) {
		size_t blksize = transfer_window(&req->xfer);
		if (blksize > TFTP_MAX_BLKSIZE)
			blksize = TFTP_MAX_BLKSIZE;
		req->asked_blksize = static_cast<uint32_t>(blksize);
		n += static_cast<size_t>(snprintf(p + n, len - n, "blksize%c%zd%ctsize%c0", 0,
						  static_cast<int64_t>(blksize), 0, 0)) + 1;
	}
	if (req->flags & TFTP_FL_RRQ_MULTICAST) {
		n += static_cast<size_t>(snprintf(p + n, len - n, "multicast%c", 0)) + 1;
	}
	io_buffer_put(iobuf, n);
	return transfer_deliver(&req->socket, iobuf, &transfer_metadata_empty);
}

int tftp_send_ack(tftp_request* req) {
	io_buffer* iobuf = transfer_alloc_buffer(&req->socket, 4);
	if (!iobuf)
		return ERR(ENOMEM);
	auto* p = static_cast<uint8_t*>(io_buffer_put(iobuf, 4));
	uint16_t block = static_cast<uint16_t>(req->map.first_gap);
	p[0] = 0;
	p[1] = TFTP_ACK;
	p[2] = static_cast<uint8_t>(block >> 8);
	p[3] = static_cast<uint8_t>(block);
	transfer_metadata meta = {};
	meta.dest = &req->peer;
	return transfer_deliver(&req->socket, iobuf, &meta);
}

int tftp_send_packet(tftp_request* req) {
	retry_timer_stop(&req->timer);
	if (transfer_window(&req->socket)) {
		retry_timer_start(&req->timer);
	} else {
		// The socket is not ready (its name is still being resolved).
		retry_timer_start_fixed(&req->timer, 0);
		return 0;
	}
	if (!req->peer.family)
		return tftp_send_rrq(req);
	if (req->flags & TFTP_FL_SEND_ACK)
		return tftp_send_ack(req);
	return 0;
}

void tftp_timer_expired(retry_timer* timer, int fail) {
	auto* req = container_of(timer, tftp_request, timer);
	if (!(req->flags & TFTP_FL_MTFTP_RECOVERY)) {
		if (fail) {
			tftp_done(req, ERR(ETIMEDOUT));
			return;
		}
		tftp_send_packet(req);
		return;
	}
	int rc;
	if (!req->peer.family) {
		// Waiting for the socket's name is no time-out of the group:
		// only requests that went out are counted.
		if (!transfer_window(&req->socket)) {
			tftp_send_packet(req);
			return;
		}
		if (++req->mtftp_timeouts <= MTFTP_MAX_TIMEOUTS) {
			tftp_send_packet(req);
			return;
		}
		// Nobody on the group: a plain download of the whole file.
		req->flags = TFTP_FL_RRQ_SIZES;
		interface_shutdown(&req->mc_socket, 0);
		retry_timer_start_fixed(&req->timer, 0);
		bitmap_free(&req->map);
		req->map = bitmap{};
		// The block map starts again, so must what it was sized for.
		req->filesize = 0;
		req->port = TFTP_PORT;
	}
	rc = tftp_reopen(req);
	if (rc != 0) {
		tftp_done(req, rc);
		return;
	}
	tftp_send_packet(req);
}

int parse_decimal(const char* value, uint64_t* out) {
	char* end;
	*out = strtoul(value, &end, 10);
	return (end == value || *end) ? -1 : 0;
}

int tftp_process_blksize(tftp_request* req, const char* value) {
	uint64_t n;
	// Only a size between the least and what was asked for keeps the
	// blocks at the offsets the request can hold.
	if (parse_decimal(value, &n) != 0 || n < TFTP_MIN_BLKSIZE || n > req->asked_blksize)
		return ERR(EINVAL, UNIQ_BLKSIZE);
	req->blksize = static_cast<uint32_t>(n);
	return 0;
}

int tftp_process_tsize(tftp_request* req, const char* value) {
	if (parse_decimal(value, &req->tsize) != 0)
		return ERR(EINVAL, UNIQ_TSIZE);
	return 0;
}

int tftp_process_multicast(tftp_request* req, const char* value) {
	const char* port = strchr(value, ',');
	if (!port)
		return ERR(EINVAL, UNIQ_MC_COMMA1);
	port++;
	const char* master = strchr(port, ',');
	if (!master)
		return ERR(EINVAL, UNIQ_MC_COMMA2);
	master++;
	uint64_t is_master;
	if (parse_decimal(master, &is_master) != 0)
		return ERR(EINVAL, UNIQ_MC_MASTER);
	if (!is_master)
		req->flags &= ~TFTP_FL_SEND_ACK;
	size_t addr_len = static_cast<size_t>(port - 1 - value);
	size_t port_len = static_cast<size_t>(master - 1 - port);
	// Empty fields keep the current group.
	if (!addr_len || !port_len)
		return 0;
	char addr_text[16];
	in_addr addr;
	if (addr_len >= sizeof(addr_text))
		return ERR(EINVAL, UNIQ_MC_ADDRESS);
	memcpy(addr_text, value, addr_len);
	addr_text[addr_len] = 0;
	if (!inet_aton(addr_text, &addr))
		return ERR(EINVAL, UNIQ_MC_ADDRESS);
	char port_text[8];
	uint64_t port_num;
	if (port_len >= sizeof(port_text))
		return ERR(EINVAL, UNIQ_MC_PORT);
	memcpy(port_text, port, port_len);
	port_text[port_len] = 0;
	if (parse_decimal(port_text, &port_num) != 0 || port_num > 0xffff)
		return ERR(EINVAL, UNIQ_MC_PORT);
	socket_address group = {};
	group.family = SA_FAMILY_IPV4;
	group.port = htons(static_cast<uint16_t>(port_num));
	memcpy(group.address.ipv4, &addr, sizeof(addr));
	return tftp_reopen_multicast(req, &group);
}

struct tftp_option {
	const char* name;
	int (*process)(tftp_request* req, const char* value);
};

constexpr tftp_option tftp_options[] = {
	{ "blksize", tftp_process_blksize },
	{ "tsize", tftp_process_tsize },
	{ "multicast", tftp_process_multicast },
};

int tftp_rx_oack(tftp_request* req, const char* data, size_t len) {
	const char* end = data + len;
	while (data < end) {
		const char* name_end = static_cast<const char*>(memchr(data, 0, static_cast<size_t>(end - data)));
		if (!name_end)
			break;
		const char* value = name_end + 1;
		if (value >= end)
			break;
		const char* value_end = static_cast<const char*>(memchr(value, 0, static_cast<size_t>(end - value)));
		if (!value_end)
			break;
		for (const auto& option : tftp_options) {
			if (strcasecmp(option.name, data) == 0) {
				int rc = option.process(req, value);
				if (rc != 0)
					return rc;
				break;
			}
		}
		data = value_end + 1;
	}
	if (req->tsize) {
		int rc = tftp_presize(req, req->tsize);
		if (rc != 0)
			return rc;
	}
	tftp_send_packet(req);
	return 0;
}

// Ends the request itself on success and on failure; the return value only
// tells the caller whether the packet was dropped.
int tftp_rx_data(tftp_request* req, io_buffer* iobuf) {
	int rc;
	if (io_buffer_length(iobuf) < 4) {
		io_buffer_free(iobuf);
		rc = ERR(EINVAL);
		tftp_done(req, rc);
		return rc;
	}
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	uint32_t number = static_cast<uint32_t>(p[2] << 8 | p[3]);
	io_buffer_pull(iobuf, 4);
	uint32_t gap = req->map.first_gap;
	if (number == 0 && gap < 0xffff) {
		io_buffer_free(iobuf);
		rc = ERR(EINVAL);
		tftp_done(req, rc);
		return rc;
	}
	// The block number is taken in the 65536-block window of the first gap.
	uint32_t index = ((gap + 1) & ~0xffffu) + number - 1;
	// A repeat of a block just below the window (its acknowledgement was
	// lost at the turn of the window) would otherwise land a whole window
	// ahead: acknowledge it again and drop it.
	if (index >= 0x10000 && index - gap > 0x8000 && bitmap_test_bit(&req->map, index - 0x10000)) {
		io_buffer_free(iobuf);
		tftp_send_packet(req);
		return 0;
	}
	size_t len = io_buffer_length(iobuf);
	if (len > req->blksize) {
		io_buffer_free(iobuf);
		rc = ERR(EINVAL);
		tftp_done(req, rc);
		return rc;
	}
	uint64_t offset = uint64_t{ index } * req->blksize;
	// Past 4 GiB the consumer's offsets would wrap onto earlier data.
	if (offset + len > TFTP_MAX_FILESIZE) {
		io_buffer_free(iobuf);
		rc = ERR(EOVERFLOW);
		tftp_done(req, rc);
		return rc;
	}
	// A short block ends the file.  No block may lie past that end, and
	// the end may not fall short of a size already announced or of data
	// already placed: the consumer would hold bytes that never came.
	bool short_block = len < req->blksize;
	if (((req->flags & TFTP_FL_END_SEEN) && index > req->end_block) ||
	    (short_block && offset + len < req->filesize)) {
		io_buffer_free(iobuf);
		rc = ERR(EINVAL);
		tftp_done(req, rc);
		return rc;
	}
	req->flags |= TFTP_FL_DATA_SEEN;
	transfer_metadata meta = {};
	meta.flags = TRANSFER_FLAG_ABSOLUTE;
	meta.offset = offset;
	rc = transfer_deliver(&req->xfer, iobuf, &meta);
	if (rc == 0)
		rc = tftp_presize(req, offset + len);
	if (rc == 0 && index >= req->map.length)
		rc = bitmap_resize(&req->map, index + 1);
	if (rc != 0) {
		tftp_done(req, rc);
		return rc;
	}
	bitmap_set_bit(&req->map, index);
	if (short_block) {
		req->flags |= TFTP_FL_END_SEEN;
		req->end_block = index;
	}
	tftp_send_packet(req);
	if (req->map.first_gap == req->map.length)
		tftp_done(req, 0);
	return 0;
}

int tftp_rx_error(tftp_request* req, const uint8_t* p, size_t len) {
	if (len < 4)
		return ERR(EINVAL);
	switch (p[2] << 8 | p[3]) {
	case 1:
		tftp_done(req, ERR(ENOENT));
		break;
	case 2:
		tftp_done(req, ERR(EACCES));
		break;
	case 4:
		tftp_done(req, ERR(ENOTTY));
		break;
	default:
		tftp_done(req, ERR(ENOTSUP));
		break;
	}
	return 0;
}

bool same_host(const socket_address* a, const socket_address* b) {
	return a->family == b->family && memcmp(&a->address, &b->address, sizeof(a->address)) == 0;
}

bool same_address(const socket_address* a, const socket_address* b) {
	return same_host(a, b) && a->port == b->port;
}

int tftp_rx(tftp_request* req, io_buffer* iobuf, const transfer_metadata* meta) {
	size_t len = io_buffer_length(iobuf);
	if (len < 2 || !meta->src) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	if (!req->peer.family) {
		// The server may answer from a new port, never from a new host.
		if (!req->server.family || !same_host(&req->server, meta->src)) {
			io_buffer_free(iobuf);
			return ERR(EINVAL);
		}
		req->peer = *meta->src;
	} else if (!same_address(&req->peer, meta->src)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	// The request may end below; keep it until the buffer is dealt with.
	ref_get(req);
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	int rc = 0;
	switch (p[0] << 8 | p[1]) {
	case TFTP_DATA:
		rc = tftp_rx_data(req, iobuf);
		iobuf = nullptr;
		break;
	case TFTP_OACK:
		// Late options would move blocks already placed.
		if (req->flags & TFTP_FL_DATA_SEEN)
			break;
		// Taken once: a second block size would leave the block map
		// sized for the first.  A repeat means our acknowledgement
		// was lost.
		if (req->flags & TFTP_FL_OACK_SEEN) {
			tftp_send_packet(req);
			break;
		}
		req->flags |= TFTP_FL_OACK_SEEN;
		rc = tftp_rx_oack(req, reinterpret_cast<const char*>(p + 2), len - 2);
		if (rc != 0)
			tftp_done(req, rc);
		break;
	case TFTP_ERROR:
		rc = tftp_rx_error(req, p, len);
		break;
	default:
		rc = ERR(EINVAL);
		break;
	}
	io_buffer_free(iobuf);
	ref_put(req);
	return rc;
}

int tftp_socket_deliver(tftp_request* req, io_buffer* iobuf, const transfer_metadata* meta) {
	req->flags |= TFTP_FL_SEND_ACK;
	return tftp_rx(req, iobuf, meta);
}

// Handled as a peer without a handler would be, noting the server's
// address once its name is resolved.
int tftp_socket_redirect(tftp_request* req, int kind, va_list args) {
	if (kind == LOCATION_SOCKET) {
		va_list copy;
		va_copy(copy, args);
		(void)va_arg(copy, unsigned int);
		const socket_address* server = va_arg(copy, socket_address*);
		if (server)
			req->server = *server;
		va_end(copy);
	}
	object_interface tmp = INTERFACE_INIT(&null_interface_desc, nullptr);
	interface_plug(&tmp, &req->socket);
	int rc = transfer_reopen_va(&req->socket, kind, args);
	if (rc == 0) {
		transfer_window_changed(&req->socket);
		transfer_window_changed(&tmp);
	} else {
		interface_close(&tmp, rc);
	}
	interface_unplug(&tmp);
	return rc;
}

// The socket ends only on a failure (its name did not resolve, say):
// the download ends with that reason at once.
void tftp_socket_close(tftp_request* req, int rc) { tftp_done(req, rc ? rc : ERR(ECONNRESET)); }

size_t tftp_window(tftp_request* req) { return req->blksize; }

void tftp_abort(tftp_request* req, int rc) {
	static constexpr char message[] = "TFTP Aborted";
	io_buffer* iobuf = req->peer.family ? transfer_alloc_buffer(&req->socket, 4 + sizeof(message)) : nullptr;
	if (iobuf) {
		auto* p = static_cast<uint8_t*>(io_buffer_put(iobuf, 4 + sizeof(message)));
		p[0] = 0;
		p[1] = TFTP_ERROR;
		p[2] = 0;
		p[3] = 0;
		memcpy(p + 4, message, sizeof(message));
		transfer_metadata meta = {};
		meta.dest = &req->peer;
		transfer_deliver(&req->socket, iobuf, &meta);
	}
	tftp_done(req, rc);
}

constexpr interface_operation tftp_xfer_ops[] = {
	INTF_OP(transfer_window, tftp_request, tftp_window),
	INTF_OP(interface_close, tftp_request, tftp_abort),
};
constexpr interface_descriptor tftp_xfer_desc = INTF_DESC(tftp_request, xfer, tftp_xfer_ops);

constexpr interface_operation tftp_socket_ops[] = {
	INTF_OP(transfer_deliver, tftp_request, tftp_socket_deliver),
	INTF_OP(transfer_redirect, tftp_request, tftp_socket_redirect),
	INTF_OP(interface_close, tftp_request, tftp_socket_close),
};
constexpr interface_descriptor tftp_socket_desc = INTF_DESC(tftp_request, socket, tftp_socket_ops);

constexpr interface_operation tftp_mc_socket_ops[] = {
	INTF_OP(transfer_deliver, tftp_request, tftp_rx),
};
constexpr interface_descriptor tftp_mc_socket_desc = INTF_DESC(tftp_request, mc_socket, tftp_mc_socket_ops);

int tftp_open(object_interface* xfer, uri* u) {
	return tftp_core_open(xfer, u, TFTP_PORT, nullptr, TFTP_FL_RRQ_SIZES);
}

int tftm_open(object_interface* xfer, uri* u) {
	return tftp_core_open(xfer, u, TFTP_PORT, nullptr, TFTP_FL_RRQ_SIZES | TFTP_FL_RRQ_MULTICAST);
}

int mtftp_open(object_interface* xfer, uri* u) {
	socket_address group = {};
	group.family = SA_FAMILY_IPV4;
	group.port = htons(3001);
	const uint8_t address[4] = { 239, 255, 1, 1 };
	memcpy(group.address.ipv4, address, sizeof(address));
	return tftp_core_open(xfer, u, MTFTP_PORT, &group, TFTP_FL_MTFTP_RECOVERY);
}

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_TFTP) uri_opener tftp_uri_opener = { "tftp", tftp_open };
TABLE_ENTRY(uri_openers, URI_OPENER_KEY_TFTM) uri_opener tftm_uri_opener = { "tftm", tftm_open };
TABLE_ENTRY(uri_openers, URI_OPENER_KEY_MTFTP) uri_opener mtftp_uri_opener = { "mtftp", mtftp_open };

constinit in_addr tftp_last_server = {};

int tftp_apply_settings() {
	const setting* s = setting_find_by_name("next-server");
	in_addr server = {};
	if (!s)
		return 0;
	settings_fetch_ipv4(nullptr, s, &server);
	if (!server.s_addr || server.s_addr == tftp_last_server.s_addr)
		return 0;
	char text[32];
	snprintf(text, sizeof(text), "tftp://%s/", inet_ntoa(server));
	uri* u = uri_parse(text);
	if (!u)
		return ERR(ENOMEM);
	cwuri_set(u);
	uri_put(u);
	tftp_last_server = server;
	return 0;
}

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_TFTP) settings_applicator tftp_applicator = { tftp_apply_settings };

} // namespace

int tftp_core_open(object_interface* xfer, uri* u, unsigned int default_port, socket_address* multicast,
		   uint32_t flags) {
	if (!u->host || !u->path || u->path[0] != '/')
		return ERR(EINVAL);
	auto* req = static_cast<tftp_request*>(malloc_zeroed(sizeof(tftp_request)));
	if (!req)
		return ERR(ENOMEM);
	req->refcnt = refcount REFCOUNT_INIT(tftp_free);
	interface_init(&req->xfer, &tftp_xfer_desc, &req->refcnt);
	interface_init(&req->socket, &tftp_socket_desc, &req->refcnt);
	interface_init(&req->mc_socket, &tftp_mc_socket_desc, &req->refcnt);
	retry_timer_init(&req->timer, tftp_timer_expired, &req->refcnt);
	req->u = uri_get(u);
	req->blksize = TFTP_DEFAULT_BLKSIZE;
	req->flags = flags;
	req->port = uri_port_or_default(u, default_port);

	int rc = tftp_reopen(req);
	if (rc == 0 && multicast)
		rc = tftp_reopen_multicast(req, multicast);
	if (rc == 0) {
		retry_timer_start_fixed(&req->timer, 0);
		interface_plug_both(&req->xfer, xfer);
	} else {
		tftp_done(req, rc);
	}
	ref_put(req);
	return rc;
}

} // namespace nimb
