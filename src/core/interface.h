// Object interfaces.  Objects talk to each other only through plugged pairs
// of interfaces: one side sends a generic operation, and the object that owns
// the peer interface answers it with the handler its descriptor lists for
// that operation, or passes it on through a sibling interface.
//
// A generic operation is keyed by a key object of its own (a distinct,
// writable object, so that no identical-code folding can ever merge two
// keys), typed with the operation's signature.  Handlers are entered with
// INTF_OP, which checks at compile time that the handler takes the owning
// object in place of the interface and otherwise the operation's arguments
// and result.
#pragma once

#include <stdarg.h>

#include "core/refcount.h"
#include "core/util.h"

namespace nimb {

struct interface_descriptor;

struct object_interface {
	// Never none: an unplugged interface points at the null interface.
	object_interface* peer;
	// The owner's, or none for an owner that is not reference counted.
	refcount* refcnt;
	const interface_descriptor* desc;
	const interface_descriptor* initial_desc;
};

struct interface_key_base {
	const char* name;
};

// The key of one generic operation.  Signature is the generic routine's
// own type: result(object_interface*, arguments...).
template <class Signature> struct interface_key : interface_key_base {};

struct interface_operation {
	const interface_key_base* key;
	// Points at the handler's typed entry point (see interface_op_make).
	const void* handler;
};

struct interface_descriptor {
	// Of the interface within its owning object, in bytes.
	size_t offset;
	size_t count;
	const interface_operation* ops;
	// From this interface to a sibling of the same object; 0 for none.
	ptrdiff_t passthru;
};

extern const interface_descriptor null_interface_desc;
extern object_interface null_interface;

// Declares a generic operation's key: INTERFACE_OPERATION(name, result,
// argument types...).  One source file defines it with
// INTERFACE_OPERATION_KEY(name).
#define INTERFACE_OPERATION(name, result, ...) \
	extern constinit ::nimb::interface_key<result(::nimb::object_interface* __VA_OPT__(, ) __VA_ARGS__)> name##_key
#define INTERFACE_OPERATION_KEY(name) constinit decltype(name##_key) name##_key = { { #name } }

// The entry point stored for a handler: the same type for every handler of
// an operation, so that the call never goes through a mismatched pointer.
template <class Owner, auto Handler, class R, class... Args> R interface_handler_entry(void* owner, Args... args) {
	return Handler(static_cast<Owner*>(owner), static_cast<Args&&>(args)...);
}
template <class Owner, auto Handler, class R, class... Args>
inline constexpr R (*interface_handler_ref)(void*, Args...) = &interface_handler_entry<Owner, Handler, R, Args...>;

template <class Owner, auto Handler, class R, class... Args>
constexpr interface_operation interface_op_make(interface_key<R(object_interface*, Args...)>& key) {
	static_assert(is_same_v<decltype(Handler), R (*)(Owner*, Args...)>,
		      "a handler takes its owning object in place of the interface, then the "
		      "operation's own arguments, and returns the operation's result");
	return { &key, &interface_handler_ref<Owner, Handler, R, Args...> };
}

// An operation table entry: INTF_OP(transfer_deliver, my_object, my_deliver).
#define INTF_OP(operation, Owner, handler) (::nimb::interface_op_make<Owner, handler>(operation##_key))

// Descriptors of an interface embedded as `member` of Owner.
#define INTF_DESC(Owner, member, operations) \
	{ offsetof(Owner, member), NIMB_ARRAY_SIZE(operations), (operations), 0 }
#define INTF_DESC_PASSTHRU(Owner, member, operations, sibling)                     \
	{ offsetof(Owner, member), NIMB_ARRAY_SIZE(operations), (operations),          \
	  static_cast<ptrdiff_t>(offsetof(Owner, sibling)) - static_cast<ptrdiff_t>(offsetof(Owner, member)) }
#define INTF_DESC_PURE(Owner, member) { offsetof(Owner, member), 0, nullptr, 0 }
#define INTF_DESC_PURE_PASSTHRU(Owner, member, sibling)                            \
	{ offsetof(Owner, member), 0, nullptr,                                         \
	  static_cast<ptrdiff_t>(offsetof(Owner, sibling)) - static_cast<ptrdiff_t>(offsetof(Owner, member)) }

// A static initialiser: an unplugged interface with the given descriptor.
#define INTERFACE_INIT(descriptor, refcount_pointer) \
	{ &::nimb::null_interface, (refcount_pointer), (descriptor), (descriptor) }

inline void interface_init(object_interface* intf, const interface_descriptor* desc, refcount* refcnt) {
	intf->peer = &null_interface;
	intf->refcnt = refcnt;
	intf->desc = desc;
	intf->initial_desc = desc;
}

inline void* interface_owner(object_interface* intf) {
	return reinterpret_cast<char*>(intf) - intf->desc->offset;
}

object_interface* interface_hold(object_interface* intf);
void interface_release(object_interface* intf);
void interface_plug(object_interface* intf, object_interface* peer);
void interface_plug_both(object_interface* a, object_interface* b);
void interface_unplug(object_interface* intf);
void interface_nullify(object_interface* intf);
void interface_insert(object_interface* intf, object_interface* upper, object_interface* lower);

// The handler entry for key in one descriptor's own table, or none.
const void* interface_descriptor_find_op(const interface_descriptor* desc, const interface_key_base* key);

// The handler entry of the object that answers key for intf's peer,
// following pass-throughs, or none.  *dest is the answering interface, held
// in both cases: the caller releases it.
const void* interface_find_peer_op(object_interface* intf, const interface_key_base* key, object_interface** dest);

// The typed form of the above.
template <class R, class... Args>
R (*interface_find_op(interface_key<R(object_interface*, Args...)>& key, object_interface* intf,
		      object_interface** dest))(void*, Args...) {
	const void* entry = interface_find_peer_op(intf, &key, dest);
	return entry ? *static_cast<R (*const*)(void*, Args...)>(entry) : nullptr;
}

INTERFACE_OPERATION(interface_close, void, int);
void interface_close(object_interface* intf, int rc);

void interface_shutdown(object_interface* intf, int rc);
void interface_restart(object_interface* intf, int rc);
// Lists of interfaces ended by none.
void interface_shutdown_many(int rc, ...) __attribute__((sentinel));
void interface_shutdown_many_va(int rc, va_list args);
void interface_restart_many(int rc, ...) __attribute__((sentinel));
void interface_restart_many_va(int rc, va_list args);

// Every generic operation without arguments or result.
void interface_poke(object_interface* intf, interface_key<void(object_interface*)>& key);

} // namespace nimb
