/*
 * Keeps settings in a tree of blocks below one static root and fetches, stores, converts and names
 * them. Each block works through its operations table; the stored_* functions implement one that
 * keeps values in a list. A fetch asks a block first and then its children in list order, so
 * settings_reprioritise, which keeps siblings sorted, decides which value wins. Registering or
 * unregistering a block, or storing into an attached one, runs the applicators so that other
 * components pick up the change. The copying, formatting and number helpers are built on
 * settings_fetch and settings_store, usually by measuring first and filling second.
 */
#include "core/settings.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/setting_types.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_settings);

TABLE_DEFINE(settings);
TABLE_DEFINE(settings_applicators);

// Scopes carry no data here; setting_compare tells them apart by address, so the same tag in two
// scopes means two different settings.
constinit const settings_scope builtin_scope = {};
constinit const settings_scope pci_scope = {};
constinit const settings_scope smbios_scope = {};
constinit const settings_scope ipv6_scope = {};
constinit const settings_scope ndp_scope = {};
constinit const settings_scope dhcpv6_scope = {};

// ---------------------------------------------------------------------
// Stored values

namespace {

// One allocation: the record, then the name with its terminator, then the
// data.
struct stored_value {
	list_head list;
	// The name pointer in this copy leads into the same allocation, so the caller's name need not
	// outlive the store.
	setting copy;
	// Counts the terminator, because data() starts right behind it: for "ip" it is 3. The data
	// therefore has no particular alignment and is handled as bytes.
	size_t name_len;
	size_t data_len;

	char* name() { return reinterpret_cast<char*>(this + 1); }
	uint8_t* data() { return reinterpret_cast<uint8_t*>(name() + name_len); }
};

// Valid only for a block embedded in a stored_settings, so stored_settings_operations must not be
// given to any other block.
stored_settings* to_stored(settings_block* settings) {
	return container_of(settings, stored_settings, settings);
}

stored_value* stored_find(stored_settings* stored, const setting* s) {
	list_for_each_entry(value, &stored->values, stored_value, list) {
		if (setting_compare(&value->copy, s) == 0)
			return value;
	}
	return nullptr;
}

void stored_discard(stored_value* value) {
	list_del(&value->list);
	free(value);
}

// Storing length 0 deletes the value, and deleting one that does not exist succeeds too.
int stored_store(settings_block* settings, const setting* s, const void* data, size_t len) {
	stored_settings* stored = to_stored(settings);
	stored_value* old = stored_find(stored, s);
	if (!len) {
		if (old)
			stored_discard(old);
		return 0;
	}

	const char* name = s->name ? s->name : "";
	size_t name_len = strlen(name) + 1;
	auto* value = static_cast<stored_value*>(malloc(sizeof(stored_value) + name_len + len));
	if (!value)
		return ERR(ENOMEM);
	value->copy = *s;
	value->name_len = name_len;
	value->data_len = len;
	memcpy(value->name(), name, name_len);
	memcpy(value->data(), data, len);
	value->copy.name = value->name();

	// The old value goes only after the new one is complete, so running out of memory leaves the
	// old one in place.
	if (old)
		stored_discard(old);
	list_push_front(&value->list, &stored->values);
	return 0;
}

int stored_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	stored_value* value = stored_find(to_stored(settings), s);
	if (!value)
		return ERR(ENOENT);
	// Copies what fits but returns the full length, which lets callers measure with length 0.
	memcpy(data, value->data(), min(len, value->data_len));
	// A type given by the caller wins; otherwise the one recorded at the store is reported back
	// through s.
	if (!s->type)
		s->type = value->copy.type;
	return static_cast<int>(value->data_len);
}

void stored_clear(settings_block* settings) {
	stored_settings* stored = to_stored(settings);
	// The safe iterator is needed because each step frees the entry it stands on.
	list_for_each_entry_safe(value, tmp, &stored->values, stored_value, list)
		stored_discard(value);
}

} // namespace

constinit const settings_operations stored_settings_operations = {
	nullptr, nullptr, stored_store, stored_fetch, stored_clear,
};

namespace {

// Initialised statically, list heads included, so the tree is usable without a setup call. Its
// empty name keeps it out of block paths.
constinit stored_settings root_settings = {
	{ nullptr, "", nullptr, { nullptr, nullptr }, LIST_HEAD_INIT(root_settings.settings.children),
		&stored_settings_operations, nullptr, 0 },
	LIST_HEAD_INIT(root_settings.values),
};

} // namespace

// Leaves the block detached: a null parent marks it as not registered, and
// settings_block_unregister relies on that.
void settings_init(settings_block* settings, const settings_operations* op, refcount* refcnt,
	const settings_scope* default_scope) {
	settings->refcnt = refcnt;
	settings->name = "";
	settings->parent = nullptr;
	list_init(&settings->children);
	settings->op = op;
	settings->default_scope = default_scope;
	settings->order = 0;
}

void stored_settings_init(stored_settings* settings, refcount* refcnt) {
	settings_init(&settings->settings, &stored_settings_operations, refcnt, nullptr);
	list_init(&settings->values);
}

// ---------------------------------------------------------------------
// Applicators

void settings_run_applicators() {
	// Runs can nest: an applicator that stores into an attached block starts another round before
	// its own call returns.
	for_each_table_entry(applicator, settings_applicators)
		applicator->apply();
}

// ---------------------------------------------------------------------
// Tree

settings_block* settings_root() { return &root_settings.settings; }

// A null block means the root. A redirect is followed one step only.
settings_block* settings_resolve_target(settings_block* settings) {
	if (!settings)
		settings = settings_root();
	if (settings->op->redirect)
		settings = settings->op->redirect(settings);
	return settings;
}

bool settings_check_applies(settings_block* settings, const setting* s) {
	settings = settings_resolve_target(settings);
	// A block without an applies operation accepts every setting.
	return !settings->op->applies || settings->op->applies(settings, s);
}

void settings_clear(settings_block* settings) {
	settings = settings_resolve_target(settings);
	if (settings->op->clear)
		settings->op->clear(settings);
}

// Only 0 has a meaning: same setting. Equal nonzero tags in the same scope match whatever the
// names are; otherwise non-empty names must be equal. A setting with neither tag nor name matches
// nothing.
int setting_compare(const setting* a, const setting* b) {
	if (a->tag && a->tag == b->tag && a->scope == b->scope)
		return 0;
	if (a->name && b->name && a->name[0])
		return strcmp(a->name, b->name);
	return -1;
}

settings_block* settings_find_child(settings_block* parent, const char* name) {
	parent = settings_resolve_target(parent);
	// The empty name stands for the parent itself, which lets settings_autovivify_child return the
	// parent for it as well.
	if (!name[0])
		return parent;
	list_for_each_entry(child, &parent->children, settings_block, siblings) {
		if (strcmp(child->name, name) == 0)
			return settings_resolve_target(child);
	}
	return nullptr;
}

namespace {

// Reorders the block among its siblings by priority and order, then its
// parent among its own siblings, and so on up to the root.
void settings_reprioritise(settings_block* settings) {
	// Parents are placed again too, because fetching a block's priority also searches its
	// children, so a change below can alter the priority seen above.
	for (; settings->parent; settings = settings->parent) {
		settings_block* parent = settings->parent;
		int64_t priority = settings_fetch_int_or_zero(settings, setting_priority);
		// Unlinked first so that the block is not compared with itself.
		list_del(&settings->siblings);
		// Inserting before the list head means appending, which is the place of a block that
		// outranks no sibling.
		list_head* before = &parent->children;
		list_for_each_entry(sibling, &parent->children, settings_block, siblings) {
			int64_t sibling_priority = settings_fetch_int_or_zero(sibling, setting_priority);
			// Stops at the first sibling that is lower in priority or in order. With equal orders,
			// priority 4 among 5, 3, 3 lands after the 5, and a tie goes behind its equals.
			if (priority > sibling_priority || settings->order > sibling->order) {
				before = &sibling->siblings;
				break;
			}
		}
		list_push_back(&settings->siblings, before);
	}
}

// A block counts as its own ancestor here, so settings_block_register also spares the parent
// itself.
bool settings_is_ancestor(const settings_block* candidate, const settings_block* settings) {
	for (; settings; settings = settings->parent) {
		if (settings == candidate)
			return true;
	}
	return false;
}

} // namespace

// The name is kept by pointer, so it must live as long as the block is registered.
int settings_block_register(settings_block* settings, settings_block* parent, const char* name) {
	parent = settings_resolve_target(parent);
	settings->name = name;

	// A same-named sibling is replaced.  The empty name looks only among
	// the children, since by name it stands for the parent itself, and a
	// redirect must never lead the replacement up the tree.
	settings_block* old = nullptr;
	if (name[0]) {
		old = settings_find_child(parent, name);
	} else {
		list_for_each_entry(child, &parent->children, settings_block, siblings) {
			if (!child->name[0]) {
				old = child;
				break;
			}
		}
	}
	// Unregistering takes all children along, so removing an ancestor of the parent would detach
	// the very place the new block is about to join.
	if (old && old != settings && !settings_is_ancestor(old, parent))
		settings_block_unregister(old);

	// The tree holds one reference on the block, and the block holds one on its parent;
	// settings_block_unregister drops both.
	refcount_acquire(settings->refcnt);
	refcount_acquire(parent->refcnt);
	settings->parent = parent;
	list_push_back(&settings->siblings, &parent->children);

	settings_reprioritise(settings);
	settings_run_applicators();
	return 0;
}

void settings_block_unregister(settings_block* settings) {
	// Each call unlinks the first child, so the loop ends when the list is empty. The applicators
	// run once for every attached block removed.
	while (settings_block* child = list_first_entry(&settings->children, settings_block, siblings))
		settings_block_unregister(child);

	settings_block* parent = settings->parent;
	// The root and blocks never registered have nothing to unlink or release, though their
	// children are gone by now.
	if (!parent)
		return;
	// Unlinked before the references go: either drop may free a block.
	list_del(&settings->siblings);
	settings->parent = nullptr;
	refcount_release(parent->refcnt);
	refcount_release(settings->refcnt);
	settings_run_applicators();
}

namespace {

// An autovivified block: the tree holds the only reference.
struct autovivified_settings {
	refcount refcnt;
	stored_settings settings;

	char* name() { return reinterpret_cast<char*>(this + 1); }
};

// Called when the last reference goes. The values are separate allocations and must be freed
// before the block that lists them.
void autovivified_settings_free(refcount* refcnt) {
	auto* autoviv = container_of(refcnt, autovivified_settings, refcnt);
	stored_clear(&autoviv->settings.settings);
	free(autoviv);
}

} // namespace

// An existing child is returned as it is. A new block and its name share one allocation, so the
// caller's name may be temporary.
settings_block* settings_autovivify_child(settings_block* parent, const char* name) {
	if (settings_block* child = settings_find_child(parent, name))
		return child;

	size_t name_len = strlen(name) + 1;
	auto* autoviv = static_cast<autovivified_settings*>(malloc_zeroed(sizeof(autovivified_settings) + name_len));
	if (!autoviv)
		return nullptr;
	autoviv->refcnt = REFCOUNT_INIT(autovivified_settings_free);
	stored_settings_init(&autoviv->settings, &autoviv->refcnt);
	memcpy(autoviv->name(), name, name_len);
	settings_block_register(&autoviv->settings.settings, parent, autoviv->name());
	// Registering took the tree's reference, so the creator's is dropped here. The returned
	// pointer is borrowed and lasts only while the block stays registered.
	refcount_release(&autoviv->refcnt);
	return &autoviv->settings.settings;
}

// Looks up one part at a time from the root: "net0.dhcp" asks the root for "net0" and that block
// for "dhcp". Empty parts are skipped, so "" yields the root. The parts lie in a copy freed before
// returning, so a lookup that keeps a name must copy it.
settings_block* settings_name_parse_dotted(const char* name, settings_child_lookup lookup) {
	char* copy = strdup(name);
	if (!copy)
		return nullptr;
	settings_block* settings = settings_root();
	char* part = copy;
	while (settings) {
		char* dot = strchr(part, '.');
		if (dot)
			*dot = '\0';
		if (part[0])
			settings = lookup(settings, part);
		// A failed lookup ends the loop as well, with a null block as the result.
		if (!dot)
			break;
		part = dot + 1;
	}
	free(copy);
	return settings;
}

settings_block* settings_find_by_name(const char* name) {
	return settings_name_parse_dotted(name, settings_find_child);
}

namespace {

constexpr size_t SETTINGS_PATH_MAX = 16;

void settings_path_append(char* buf, size_t* pos, const char* text) {
	// Keeps one byte for the terminator, so a path is cut after 15 characters.
	while (*text && *pos < SETTINGS_PATH_MAX - 1)
		buf[(*pos)++] = *text++;
}

// Recurses to the root first, so names come out from the top down. The dot is added only after
// some text, so the root's empty name leaves no leading dot.
void settings_path_build(settings_block* settings, char* buf, size_t* pos) {
	if (settings->parent) {
		settings_path_build(settings->parent, buf, pos);
		if (*pos)
			settings_path_append(buf, pos, ".");
	}
	settings_path_append(buf, pos, settings->name);
}

} // namespace

const char* settings_block_path(settings_block* settings) {
	// One shared buffer: the next call overwrites the path returned by this one.
	static constinit char path[SETTINGS_PATH_MAX];
	size_t pos = 0;
	settings_path_build(settings ? settings : settings_root(), path, &pos);
	path[pos] = '\0';
	return path;
}

// ---------------------------------------------------------------------
// Fetch

int settings_fetch(settings_block* settings, const setting* s, settings_block** origin, setting* fetched,
	void* data, size_t len) {
	// Callers get zeros behind a short value, and the outputs below are defined even when the
	// fetch fails.
	memset(data, 0, len);
	if (origin)
		*origin = nullptr;
	if (fetched)
		*fetched = *s;

	settings = settings_resolve_target(settings);
	// A block that cannot fetch ends the search here; its children are not asked.
	if (!settings->op->fetch)
		return ERR(ENOTSUP);

	// When the block does not accept the setting as given, an equal entry of the predefined table
	// may suit it, such as one that adds the tag the caller left out.
	const setting* chosen = nullptr;
	if (settings_check_applies(settings, s)) {
		chosen = s;
	} else {
		for_each_table_entry(entry, settings) {
			if (setting_compare(s, entry) == 0 && settings_check_applies(settings, entry)) {
				chosen = entry;
				break;
			}
		}
	}

	if (chosen) {
		// A copy, because the block's fetch may fill in the type and the table entry must stay
		// unchanged.
		setting copy = *chosen;
		int rc = settings->op->fetch(settings, &copy, data, len);
		if (rc >= 0) {
			if (!copy.type)
				copy.type = &setting_type_string;
			if (origin)
				*origin = settings;
			if (fetched)
				*fetched = copy;
			return rc;
		}
	}

	// The block's own value comes before those of its children, and each child's subtree is
	// searched before the next sibling. A child's error only moves the search on.
	list_for_each_entry(child, &settings->children, settings_block, siblings) {
		int rc = settings_fetch(child, s, origin, fetched, data, len);
		if (rc >= 0)
			return rc;
	}
	return ERR(ENOENT);
}

int settings_fetch_copy(settings_block* settings, const setting* s, settings_block** origin, setting* fetched,
	void** data) {
	*data = nullptr;
	settings_block* answered;
	setting answered_setting;
	int len = settings_fetch(settings, s, &answered, &answered_setting, nullptr, 0);
	if (len < 0)
		return len;
	void* buf = malloc(static_cast<size_t>(len));
	if (!buf)
		return ERR(ENOMEM);
	// Asks the block that answered the measuring call, with the setting as it was matched there,
	// instead of searching the tree again.
	int rc = settings_fetch(answered, &answered_setting, origin, fetched, buf, static_cast<size_t>(len));
	if (rc < 0) {
		free(buf);
		return rc;
	}
	*data = buf;
	// The value may change between the two calls; the smaller length never exceeds the buffer. The
	// caller frees the buffer.
	return min(rc, len);
}

int settings_fetch_raw_copy(settings_block* settings, const setting* s, void** data) {
	return settings_fetch_copy(settings, s, nullptr, nullptr, data);
}

int settings_fetch_string_copy(settings_block* settings, const setting* s, char** data) {
	*data = nullptr;
	settings_block* answered;
	setting answered_setting;
	int len = settings_fetch(settings, s, &answered, &answered_setting, nullptr, 0);
	if (len < 0)
		return len;
	// One zeroed byte more than the value, so the copy is terminated even if the raw data is not.
	// The returned length leaves it out.
	auto* buf = static_cast<char*>(malloc_zeroed(static_cast<size_t>(len) + 1));
	if (!buf)
		return ERR(ENOMEM);
	int rc = settings_fetch(answered, &answered_setting, nullptr, nullptr, buf, static_cast<size_t>(len));
	if (rc < 0) {
		free(buf);
		return rc;
	}
	*data = buf;
	return min(rc, len);
}

int settings_fetch_raw(settings_block* settings, const setting* s, void* data, size_t len) {
	return settings_fetch(settings, s, nullptr, nullptr, data, len);
}

int settings_fetch_string(settings_block* settings, const setting* s, char* data, size_t len) {
	// settings_fetch clears only the len - 1 bytes it is given, so this clears the last one, the
	// terminator. The result is the full value length and may exceed what fits.
	memset(data, 0, len);
	return settings_fetch_raw(settings, s, data, len ? len - 1 : 0);
}

// Returns the length in bytes of the whole value, which may exceed count * 4: two addresses
// fetched with count 1 fill one and return 8.
int settings_fetch_ipv4_array(settings_block* settings, const setting* s, void* addresses, unsigned int count) {
	int len = settings_fetch_raw(settings, s, addresses, size_t{count} * 4);
	if (len < 0)
		return len;
	if (len % 4) {
		// No address is made of part of a value (a 2-byte router
		// option is no gateway): nothing is left behind.
		memset(addresses, 0, size_t{count} * 4);
		return ERR(ERANGE);
	}
	return len;
}

int settings_fetch_ipv4(settings_block* settings, const setting* s, void* address) {
	return settings_fetch_ipv4_array(settings, s, address, 1);
}

int settings_decode_number(bool is_signed, const void* raw, size_t len, uint64_t* value) {
	const auto* bytes = static_cast<const uint8_t*>(raw);
	// A set top bit in the first byte makes a signed value negative, and starting from all ones
	// extends the sign: ff fe is -2 signed and 65534 unsigned. An empty value is 0.
	uint8_t pad = (is_signed && len && (bytes[0] & 0x80)) ? 0xff : 0x00;
	uint64_t v = pad ? ~uint64_t{0} : 0;
	for (size_t i = 0; i < len; i++) {
		v = (v << 8) | bytes[i];
		// Bytes ahead of the last eight may only be padding: nine bytes starting with 00 are
		// accepted, starting with 01 they give ERANGE.
		if (len - i > 8 && bytes[i] != pad) {
			*value = v;
			return ERR(ERANGE);
		}
	}
	*value = v;
	return 0;
}

namespace {

// The value is zeroed first, so a missing setting reads as 0. Success returns the raw length, not
// 0.
int settings_fetch_number_raw(settings_block* settings, const setting* s, bool is_signed, uint64_t* value) {
	*value = 0;
	void* raw;
	int len = settings_fetch_raw_copy(settings, s, &raw);
	if (len < 0)
		return len;
	int rc = settings_decode_number(is_signed, raw, static_cast<size_t>(len), value);
	free(raw);
	return rc < 0 ? rc : len;
}

} // namespace

int settings_fetch_uint(settings_block* settings, const setting* s, uint64_t* value) {
	return settings_fetch_number_raw(settings, s, false, value);
}

// The error is dropped, so a block without a priority setting ranks as priority 0.
int64_t settings_fetch_int_or_zero(settings_block* settings, const setting* s) {
	uint64_t value;
	settings_fetch_number_raw(settings, s, true, &value);
	return static_cast<int64_t>(value);
}

uint64_t settings_fetch_uint_or_zero(settings_block* settings, const setting* s) {
	uint64_t value;
	settings_fetch_number_raw(settings, s, false, &value);
	return value;
}

int settings_fetch_uuid(settings_block* settings, const setting* s, void* uuid) {
	int len = settings_fetch_raw(settings, s, uuid, 16);
	if (len < 0)
		return len;
	// The buffer is filled before this check, so its contents mean nothing after ERANGE.
	if (len != 16)
		return ERR(ERANGE);
	return len;
}

namespace {

// Fetches a copy of the raw value and hands it, with the type of the
// setting that answered, to a conversion; origin and fetched as for
// settings_fetch_copy, also on failure.
template <class Convert>
int fetch_converted(settings_block* settings, const setting* s, settings_block** origin, setting* fetched,
	Convert convert) {
	settings_block* answered;
	setting answered_setting;
	void* raw;
	int raw_len = settings_fetch_copy(settings, s, &answered, &answered_setting, &raw);
	// Depends on the fetch alone: if only the conversion fails, the caller still learns which
	// block and setting answered.
	if (origin)
		*origin = raw_len < 0 ? nullptr : answered;
	if (fetched)
		*fetched = raw_len < 0 ? *s : answered_setting;
	if (raw_len < 0)
		return raw_len;
	int rc = convert(answered_setting.type, raw, static_cast<size_t>(raw_len));
	free(raw);
	return rc;
}

} // namespace

int settings_fetch_formatted(settings_block* settings, const setting* s, settings_block** origin, setting* fetched,
	char* buf, size_t len) {
	return fetch_converted(settings, s, origin, fetched, [&](const setting_type* type, void* raw, size_t raw_len) {
		return setting_type_format(type, raw, raw_len, buf, len);
	});
}

int settings_fetch_formatted_copy(settings_block* settings, const setting* s, settings_block** origin,
	setting* fetched, char** result) {
	*result = nullptr;
	settings_block* answered;
	setting answered_setting;
	int len = settings_fetch_formatted(settings, s, &answered, &answered_setting, nullptr, 0);
	if (len < 0)
		return len;
	// The formatted length excludes the terminator, and string_format terminates only when there
	// is room to spare, hence the extra byte here and in the length passed below.
	auto* buf = static_cast<char*>(malloc_zeroed(static_cast<size_t>(len) + 1));
	if (!buf)
		return ERR(ENOMEM);
	int rc = settings_fetch_formatted(answered, &answered_setting, origin, fetched, buf, static_cast<size_t>(len) + 1);
	if (rc < 0) {
		free(buf);
		return rc;
	}
	*result = buf;
	return rc;
}

// Returns 0 on success, not a length. A type without numerate, such as "string", gives ENOTSUP.
int settings_fetch_number(settings_block* settings, const setting* s, settings_block** origin, setting* fetched,
	uint64_t* value) {
	*value = 0;
	return fetch_converted(settings, s, origin, fetched, [&](const setting_type* type, void* raw, size_t raw_len) {
		return setting_type_to_number(type, raw, raw_len, value);
	});
}

// ---------------------------------------------------------------------
// Store

int settings_store(settings_block* settings, const setting* s, const void* data, size_t len) {
	settings = settings_resolve_target(settings);
	if (!settings_check_applies(settings, s))
		return ERR(ENOTTY);
	if (!settings->op->store)
		return ERR(ENOTSUP);
	int rc = settings->op->store(settings, s, data, len);
	if (rc < 0)
		return rc;

	// Sorted before the applicators run, so that they already fetch in the new order.
	if (setting_compare(s, setting_priority) == 0)
		settings_reprioritise(settings);

	// Only a block attached to the tree changes what components see.
	settings_block* top = settings;
	// A block still being filled before registration triggers no applicators;
	// settings_block_register runs them once it joins.
	while (top->parent)
		top = top->parent;
	if (top == settings_root())
		settings_run_applicators();
	return 0;
}

namespace {

// Stores what a measure-then-fill conversion (buffer, length) -> length
// produces: measured first, then filled into a buffer of that size.
template <class Convert>
int store_converted(settings_block* settings, const setting* s, Convert convert) {
	int len = convert(nullptr, size_t{0});
	if (len < 0)
		return len;
	void* raw = malloc(static_cast<size_t>(len));
	if (!raw)
		return ERR(ENOMEM);
	int rc = convert(raw, static_cast<size_t>(len));
	// A conversion that yields no bytes reaches the store with length 0, which deletes the setting
	// in a stored block.
	if (rc >= 0)
		rc = settings_store(settings, s, raw, static_cast<size_t>(min(rc, len)));
	free(raw);
	return rc;
}

} // namespace

int settings_store_formatted(settings_block* settings, const setting* s, const char* text) {
	// Empty text deletes the setting without consulting its type, so this works even for types
	// that cannot parse.
	if (!text || !text[0])
		return settings_store(settings, s, nullptr, 0);
	return store_converted(settings, s, [&](void* raw, size_t len) {
		return setting_type_parse(s->type, text, raw, len);
	});
}

int settings_store_number(settings_block* settings, const setting* s, uint64_t value) {
	// The bytes follow the setting's type: 0x1234 stored as uint16 becomes 12 34. A setting
	// without a type gives ENOTSUP.
	return store_converted(settings, s, [&](void* raw, size_t len) {
		return setting_type_from_number(s->type, value, raw, len);
	});
}

// ---------------------------------------------------------------------
// Names and text

const setting* setting_find_by_name(const char* name) {
	for_each_table_entry(entry, settings) {
		if (strcmp(entry->name, name) == 0)
			return entry;
	}
	return nullptr;
}

// Splits "block/setting:type", where block and type are optional, by writing terminators into
// name. On success they stay, because s->name may point into that buffer, so the buffer must
// outlive s. On failure the text is restored.
int setting_name_parse(char* name, settings_child_lookup lookup, settings_block** settings, setting* s) {
	*settings = settings_root();
	*s = {};
	s->name = "";

	char* slash = strchr(name, '/');
	char* setting_part = name;
	if (slash) {
		*slash = '\0';
		setting_part = slash + 1;
	}
	// Searched for only behind the slash, so a colon in the block part is not taken for a type.
	char* colon = strchr(setting_part, ':');
	char* type_name = nullptr;
	if (colon) {
		*colon = '\0';
		type_name = colon + 1;
	}

	int rc = 0;
	if (slash) {
		*settings = settings_name_parse_dotted(name, lookup);
		if (!*settings) {
			rc = ERR(ENODEV);
			goto restore;
		}
	}

	// A numeric name a.b.c is a tag, one byte-sized step per part.
	{
		// The enclosing braces are needed because C++ forbids a goto past initialised variables in
		// the same scope.
		uint64_t tag = 0;
		const char* part = setting_part;
		for (;;) {
			char* end;
			// "175.191" gives 175 * 256 + 191 = 44991. Any other trailing text, as in "password",
			// resets the tag to 0, which setting_compare never matches.
			tag = (tag << 8) | strtoul(part, &end, 0);
			if (*end == '.') {
				part = end + 1;
			} else {
				if (*end)
					tag = 0;
				break;
			}
		}
		s->tag = tag;
	}
	// Must be set before the table search below, because a tag matches only within its own scope.
	s->scope = (*settings)->default_scope;
	s->name = setting_part;

	// A predefined setting replaces the parsed one entirely, so a matching tag also gains its
	// proper name and type.
	for_each_table_entry(entry, settings) {
		if (setting_compare(entry, s) == 0) {
			*s = *entry;
			break;
		}
	}

	// Applied after the table match so that a type written by the user overrides the predefined
	// one.
	if (type_name) {
		const setting_type* type = setting_type_find(type_name);
		if (!type) {
			rc = ERR(ENOTSUP);
			goto restore;
		}
		s->type = type;
	}
	return 0;

restore:
	if (slash)
		*slash = '/';
	if (colon)
		*colon = ':';
	return rc;
}

// Builds the form setting_name_parse reads, such as "net0/ip:ipv4"; for the root, block and slash
// are left out.
int setting_full_name(settings_block* settings, const setting* s, char* buf, size_t len) {
	const char* path = settings_block_path(settings);
	// A setting without a type is what a fetch would show: a string.
	const setting_type* type = s->type ? s->type : &setting_type_string;
	return snprintf(buf, len, "%s%s%s:%s", path, path[0] ? "/" : "", s->name, type->name);
}

// Replaces one reference per round, innermost first: in "${a${b}}" with b set to "1", the first
// round leaves "${a1}" and the next looks up "a1". The caller frees the result; null means out of
// memory or too many nested substitutions.
char* settings_expand_string(const char* text) {
	char* expanded = strdup(text);
	if (!expanded)
		return nullptr;

	// Only a value holding a "$" can form a new reference, so only those
	// substitutions are counted; all others use up a "$" of the text.
	unsigned int nested = 0;
	for (;;) {
		// The innermost complete reference: the last "${" before the
		// first "}" that follows one.
		char* start = nullptr;
		char* end = nullptr;
		for (char* p = expanded; *p; p++) {
			if (p[0] == '$' && p[1] == '{') {
				start = p;
			} else if (p[0] == '}' && start) {
				end = p;
				break;
			}
		}
		// An unclosed "${" stays in the text as it is.
		if (!end)
			return expanded;

		*start = '\0';
		*end = '\0';
		char* name = start + 2;
		const char* tail = end + 1;

		settings_block* settings;
		setting s;
		char* value = nullptr;
		// Errors are ignored: an unknown block or a missing setting leaves value null and expands
		// to nothing.
		if (setting_name_parse(name, settings_find_child, &settings, &s) == 0)
			settings_fetch_formatted_copy(settings, &s, nullptr, nullptr, &value);
		// Values that refer to themselves would otherwise expand for ever; this limit ends them.
		if (value && strchr(value, '$') && ++nested > SETTINGS_EXPAND_MAX) {
			free(value);
			free(expanded);
			return nullptr;
		}

		char* next;
		// The terminator written over the "$" makes expanded the text before the reference. It is
		// freed only afterwards, since the name and the tail lie in it as well.
		int rc = asprintf(&next, "%s%s%s", expanded, value ? value : "", tail);
		free(value);
		free(expanded);
		if (rc < 0)
			return nullptr;
		expanded = next;
	}
}

} // namespace nimb
