// Resolvers: the numeric one, the multiplexer that walks the table, and
// named sockets.
#include "core/resolv.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/xfer.h"

namespace nimb {

FILE_NUMBER(FILENO_resolv);

TABLE_DEFINE(name_resolvers);

INTERFACE_OPERATION_KEY(resolution_done);

// dest is released whether or not a handler was found, to balance the lookup.
void resolution_done(object_interface* intf, socket_address* sa) {
	object_interface* dest;
	auto handler = interface_find_op(resolution_done_key, intf, &dest);
	if (handler)
		handler(interface_owner(dest), sa);
	interface_release(dest);
}

// Literal addresses.  The answer always comes on a later scheduler step,
// so a literal never fails synchronously.

namespace {

struct numeric_resolv {
	// Must stay first, as the record is created without a release routine.
	refcount refcnt;
	object_interface resolv;
	process proc;
	socket_address sa;
	int rc;
};

void numeric_step(numeric_resolv* numeric) {
	// On success the answer has to go before the close, which ends the exchange. A failed parse
	// sends only the close, and its error makes the multiplexer move on.
	if (numeric->rc == 0)
		resolution_done(&numeric->resolv, &numeric->sa);
	interface_shutdown(&numeric->resolv, numeric->rc);
}

constinit const process_descriptor numeric_process_desc = PROC_DESC_ONCE(numeric_resolv, proc, numeric_step);
constinit const interface_descriptor numeric_resolv_desc = INTF_DESC_PURE(numeric_resolv, resolv);

int numeric_resolve(object_interface* intf, const char* name, socket_address* sa) {
	numeric_resolv* numeric = static_cast<numeric_resolv*>(malloc_zeroed(sizeof(*numeric)));
	if (!numeric)
		return ERR(ENOMEM);
	numeric->refcnt = REFCOUNT_INIT(nullptr);
	interface_init(&numeric->resolv, &numeric_resolv_desc, &numeric->refcnt);
	// Queued before sa and rc are filled in; the step runs only from scheduler_step, so both are
	// set by then.
	process_init(&numeric->proc, &numeric_process_desc, &numeric->refcnt);
	if (sa)
		numeric->sa = *sa;
	numeric->rc = socket_address_parse(name, &numeric->sa);
	interface_plug_both(&numeric->resolv, intf);
	ref_put(numeric);
	return 0;
}

} // namespace

TABLE_ENTRY(name_resolvers, RESOLVER_KEY_NUMERIC)
name_resolver numeric_resolver = { "NUMERIC", numeric_resolve };

// The multiplexer: the parent faces the requester, the child the resolver
// being tried; each passes what it does not answer to the other, so the
// resolver's answer reaches the requester.

namespace {

struct resolv_mux {
	refcount refcnt;
	object_interface parent;
	object_interface child;
	const name_resolver* resolver;
	// Kept by value, because later resolvers are given it after name_resolve has returned.
	socket_address sa;
	// The name follows the record.
};

const char* mux_name(resolv_mux* mux) { return reinterpret_cast<const char*>(mux + 1); }

int mux_try(resolv_mux* mux) { return mux->resolver->resolve(&mux->child, mux_name(mux), &mux->sa); }

void mux_finish(resolv_mux* mux, int rc) {
	interface_shutdown(&mux->child, rc);
	interface_shutdown(&mux->parent, rc);
}

// The restart readies child for the next resolver to plug into. With two entries, a failure of
// entry 0 passes the test (0 + 1 < 2) and entry 1 is tried; when that fails too, 1 + 1 < 2 is
// false and its error closes both sides. If the new try is refused at once, rc is replaced by that
// error.
void mux_child_close(resolv_mux* mux, int rc) {
	interface_restart(&mux->child, rc);
	if (rc != 0 && mux->resolver + 1 < table_end(name_resolvers)) {
		mux->resolver++;
		rc = mux_try(mux);
		if (rc == 0)
			return;
	}
	mux_finish(mux, rc);
}

void mux_parent_close(resolv_mux* mux, int rc) { mux_finish(mux, rc); }

constexpr interface_operation mux_parent_ops[] = { INTF_OP(interface_close, resolv_mux, mux_parent_close) };
constexpr interface_operation mux_child_ops[] = { INTF_OP(interface_close, resolv_mux, mux_child_close) };
constinit const interface_descriptor mux_parent_desc = INTF_DESC_PASSTHRU(resolv_mux, parent, mux_parent_ops, child);
constinit const interface_descriptor mux_child_desc = INTF_DESC_PASSTHRU(resolv_mux, child, mux_child_ops, parent);

} // namespace

int name_resolve(object_interface* intf, const char* name, socket_address* sa) {
	// mux_try uses the table entry without a bounds check, so an empty table is refused here.
	if (table_start(name_resolvers) == table_end(name_resolvers))
		return ERR(ENOTSUP);
	size_t length = strlen(name);
	// The name shares the block, so it lasts as long as later tries need it: "abc" adds 3 + 1
	// bytes, terminator included.
	resolv_mux* mux = static_cast<resolv_mux*>(malloc_zeroed(sizeof(*mux) + length + 1));
	if (!mux)
		return ERR(ENOMEM);
	mux->refcnt = REFCOUNT_INIT(nullptr);
	interface_init(&mux->parent, &mux_parent_desc, &mux->refcnt);
	interface_init(&mux->child, &mux_child_desc, &mux->refcnt);
	if (sa)
		mux->sa = *sa;
	memcpy(mux + 1, name, length + 1);
	mux->resolver = table_start(name_resolvers);

	// The parent is plugged in only after this returns, so a resolver has to answer on a later
	// step, as numeric_resolve does through its process.
	int rc = mux_try(mux);
	if (rc != 0) {
		ref_put(mux);
		return rc;
	}
	interface_plug_both(&mux->parent, intf);
	ref_put(mux);
	return 0;
}

// Named sockets.

namespace {

struct named_socket {
	refcount refcnt;
	object_interface xfer;
	object_interface resolv;
	uint32_t semantics;
	uint32_t have_local;
	socket_address local;
};

// Either side closing ends both: the user's close also drops the resolution, and a failed
// resolution reaches the user.
void named_close(named_socket* named, int rc) {
	interface_shutdown(&named->resolv, rc);
	interface_shutdown(&named->xfer, rc);
}

// There is nowhere to send data before the name is resolved, so the user is held back.
size_t named_window(named_socket*) { return 0; }

void named_resolv_done(named_socket* named, socket_address* sa) {
	// Nullified first: the redirect restarts the user, whose close must
	// not come back here as a failure.
	interface_nullify(&named->xfer);
	int rc = transfer_redirect(&named->xfer, LOCATION_SOCKET, static_cast<unsigned int>(named->semantics), sa,
				   named->have_local ? &named->local : static_cast<socket_address*>(nullptr));
	// After a successful redirect the user belongs to the real socket, and unplugging keeps the
	// shutdown in named_close from closing it. On failure xfer stays plugged, so that same
	// shutdown tells the user the error.
	if (rc == 0)
		interface_unplug(&named->xfer);
	named_close(named, rc);
}

constexpr interface_operation named_xfer_ops[] = {
	INTF_OP(transfer_window, named_socket, named_window),
	INTF_OP(interface_close, named_socket, named_close),
};
constexpr interface_operation named_resolv_ops[] = {
	INTF_OP(interface_close, named_socket, named_close),
	INTF_OP(resolution_done, named_socket, named_resolv_done),
};
constinit const interface_descriptor named_xfer_desc = INTF_DESC_PASSTHRU(named_socket, xfer, named_xfer_ops, resolv);
constinit const interface_descriptor named_resolv_desc =
	INTF_DESC_PASSTHRU(named_socket, resolv, named_resolv_ops, xfer);

} // namespace

int transfer_open_named_socket(object_interface* xfer, uint32_t semantics, socket_address* peer,
			       const char* name, socket_address* local) {
	named_socket* named = static_cast<named_socket*>(malloc_zeroed(sizeof(*named)));
	if (!named)
		return ERR(ENOMEM);
	named->refcnt = REFCOUNT_INIT(nullptr);
	interface_init(&named->xfer, &named_xfer_desc, &named->refcnt);
	interface_init(&named->resolv, &named_resolv_desc, &named->refcnt);
	named->semantics = semantics;
	if (local) {
		named->local = *local;
		named->have_local = 1;
	}
	// The user is plugged in only once resolving has started, so an immediate failure is returned
	// and not also sent as a close.
	int rc = name_resolve(&named->resolv, name, peer);
	if (rc != 0) {
		ref_put(named);
		return rc;
	}
	interface_plug_both(&named->xfer, xfer);
	ref_put(named);
	return 0;
}

} // namespace nimb
