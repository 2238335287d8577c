#include "core/interface.h"

namespace nimb {

INTERFACE_OPERATION_KEY(interface_close);

namespace {

// A close sent to a nullified or unplugged interface ends here.
void ignore_close(object_interface*, int) {}

constexpr interface_operation null_ops[] = {
	INTF_OP(interface_close, object_interface, ignore_close),
};

} // namespace

constinit const interface_descriptor null_interface_desc = { 0, NIMB_ARRAY_SIZE(null_ops), null_ops, 0 };

constinit object_interface null_interface = {
	&null_interface, nullptr, &null_interface_desc, &null_interface_desc,
};

object_interface* interface_hold(object_interface* intf) {
	refcount_acquire(intf->refcnt);
	return intf;
}

void interface_release(object_interface* intf) { refcount_release(intf->refcnt); }

void interface_plug(object_interface* intf, object_interface* peer) {
	if (intf == &null_interface)
		return;
	// The new reference first: the old peer may be the new one.
	interface_hold(peer);
	interface_release(intf->peer);
	intf->peer = peer;
}

void interface_plug_both(object_interface* a, object_interface* b) {
	interface_plug(a, b);
	interface_plug(b, a);
}

void interface_unplug(object_interface* intf) { interface_plug(intf, &null_interface); }

void interface_nullify(object_interface* intf) { intf->desc = &null_interface_desc; }

void interface_insert(object_interface* intf, object_interface* upper, object_interface* lower) {
	object_interface* peer = interface_hold(intf->peer);
	interface_plug_both(intf, upper);
	interface_plug_both(lower, peer);
	interface_release(peer);
}

const void* interface_descriptor_find_op(const interface_descriptor* desc, const interface_key_base* key) {
	for (size_t i = 0; i < desc->count; i++) {
		if (desc->ops[i].key == key)
			return desc->ops[i].handler;
	}
	return nullptr;
}

const void* interface_find_peer_op(object_interface* intf, const interface_key_base* key, object_interface** dest) {
	for (;;) {
		object_interface* peer = interface_hold(intf->peer);
		const interface_descriptor* desc = peer->desc;
		const void* handler = interface_descriptor_find_op(desc, key);
		if (handler || !desc->passthru) {
			*dest = peer;
			return handler;
		}
		// On at the peer of the sibling; intf's own plug keeps the
		// sibling's object alive meanwhile.
		intf = reinterpret_cast<object_interface*>(reinterpret_cast<char*>(peer) + desc->passthru);
		interface_release(peer);
	}
}

void interface_close(object_interface* intf, int rc) {
	object_interface* dest;
	auto handler = interface_find_op(interface_close_key, intf, &dest);
	if (handler)
		handler(interface_owner(dest), rc);
	else
		interface_restart(dest, rc);
	interface_release(dest);
}

void interface_shutdown(object_interface* intf, int rc) {
	// Detached before the close goes out, so that a close coming back
	// through this pair meets a nullified interface.
	interface_nullify(intf);
	object_interface tmp = INTERFACE_INIT(&null_interface_desc, nullptr);
	tmp.peer = intf->peer;
	intf->peer = &null_interface;
	interface_close(&tmp, rc);
	interface_unplug(&tmp);
}

void interface_restart(object_interface* intf, int rc) {
	interface_shutdown(intf, rc);
	intf->desc = intf->initial_desc;
}

void interface_shutdown_many_va(int rc, va_list args) {
	va_list again;
	va_copy(again, args);
	// All first, so that no close sent by one shutdown reaches a sibling
	// that is still live.
	while (object_interface* intf = va_arg(args, object_interface*))
		interface_nullify(intf);
	while (object_interface* intf = va_arg(again, object_interface*))
		interface_shutdown(intf, rc);
	va_end(again);
}

void interface_shutdown_many(int rc, ...) {
	va_list args;
	va_start(args, rc);
	interface_shutdown_many_va(rc, args);
	va_end(args);
}

void interface_restart_many_va(int rc, va_list args) {
	va_list again;
	va_copy(again, args);
	interface_shutdown_many_va(rc, args);
	while (object_interface* intf = va_arg(again, object_interface*))
		intf->desc = intf->initial_desc;
	va_end(again);
}

void interface_restart_many(int rc, ...) {
	va_list args;
	va_start(args, rc);
	interface_restart_many_va(rc, args);
	va_end(args);
}

void interface_poke(object_interface* intf, interface_key<void(object_interface*)>& key) {
	object_interface* dest;
	auto handler = interface_find_op(key, intf, &dest);
	if (handler)
		handler(interface_owner(dest));
	interface_release(dest);
}

} // namespace nimb
