// Non-volatile options (see the header).
#include "core/nvo.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_nvo);

namespace {

// An area is valid when all its bytes, the checksum byte included, add up to 0 modulo 256.
uint8_t checksum_of(const uint8_t* data, size_t len) {
	uint8_t sum = 0;
	for (size_t i = 0; i < len; i++)
		sum = static_cast<uint8_t>(sum + data[i]);
	return sum;
}

nvo_block* nvo_of_options(dhcp_option_block* options) { return container_of(options, nvo_block, dhcpopts); }
nvo_block* nvo_of_settings(settings_block* settings) { return container_of(settings, nvo_block, settings); }

// The options start after the checksum byte, so they get one byte less than the area. This must
// run again whenever data or len changes, since dhcpopts points into that buffer.
void point_options(nvo_block* nvo) {
	nvo->dhcpopts.data = nvo->len ? nvo->data + 1 : nullptr;
	nvo->dhcpopts.max_len = nvo->len ? nvo->len - 1 : 0;
}

int nvo_resize_options(dhcp_option_block* options, size_t len) {
	nvo_block* nvo = nvo_of_options(options);
	if (!nvo->resize)
		return dhcp_option_block_fixed_resize(options, len);
	// The option length excludes the checksum byte: 10 option bytes need an area of 11, while 0
	// gives up the whole area.
	size_t new_len = len ? len + 1 : 0;
	int rc = nvo->resize(nvo, new_len);
	if (rc != 0)
		return rc;
	auto* data = static_cast<uint8_t*>(realloc(nvo->data, new_len));
	if (new_len && !data)
		return ERR(ENOMEM);
	// Bytes gained by growing are cleared, so no stray heap contents are read as options or
	// written to the memory.
	if (new_len > nvo->len)
		memset(data + nvo->len, 0, new_len - nvo->len);
	nvo->data = new_len ? data : nullptr;
	nvo->len = new_len;
	point_options(nvo);
	return 0;
}

bool nvo_applies(settings_block*, const setting* s) { return !s->scope && dhcp_option_tag_valid(s->tag); }

// Changes the heap copy first, then writes the whole area, not just the changed option.
int nvo_store(settings_block* settings, const setting* s, const void* data, size_t len) {
	nvo_block* nvo = nvo_of_settings(settings);
	// What the memory holds, so that a write it refuses leaves the block
	// as the memory is rather than showing a value that was never kept.
	size_t old_len = nvo->len;
	uint8_t* old = nullptr;
	if (old_len) {
		old = static_cast<uint8_t*>(malloc(old_len));
		if (!old)
			return ERR(ENOMEM);
		memcpy(old, nvo->data, old_len);
	}
	int rc = dhcp_option_block_store(&nvo->dhcpopts, static_cast<unsigned int>(s->tag), data, len);
	if (rc == 0 && nvo->len) {
		// Subtracting the full sum, old checksum included, brings the total to 0. With bytes 10,
		// 20, 30 the sum is 60, so the first becomes 206, and 206 + 20 + 30 = 256.
		nvo->data[0] = static_cast<uint8_t>(nvo->data[0] - checksum_of(nvo->data, nvo->len));
		rc = nvs_device_write(nvo->nvs, nvo->address, nvo->data, nvo->len);
		// The saved bytes describe the area only while its length is unchanged; after a resize the
		// new contents stay.
		if (rc != 0 && nvo->len == old_len) {
			memcpy(nvo->data, old, old_len);
			dhcp_option_block_update_length(&nvo->dhcpopts);
		}
	}
	free(old);
	return rc;
}

int nvo_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	nvo_block* nvo = nvo_of_settings(settings);
	return dhcp_option_block_fetch(&nvo->dhcpopts, static_cast<unsigned int>(s->tag), data, len);
}

constinit const settings_operations nvo_settings_operations = {
	nullptr, nvo_applies, nvo_store, nvo_fetch, nullptr,
};

} // namespace

// Only records the parameters; the memory is first read by nvo_block_register, so the options have
// no buffer until then.
void nvo_block_init(nvo_block* nvo, nvs_device* nvs, unsigned int address, size_t len,
	int (*resize)(nvo_block* nvo, size_t len), refcount* refcnt) {
	nvo->nvs = nvs;
	nvo->address = address;
	nvo->len = len;
	nvo->data = nullptr;
	nvo->resize = resize;
	dhcp_option_block_init(&nvo->dhcpopts, nullptr, 0, nvo_resize_options);
	settings_init(&nvo->settings, &nvo_settings_operations, refcnt, nullptr);
}

int nvo_block_register(nvo_block* nvo, settings_block* parent) {
	if (nvo->len) {
		nvo->data = static_cast<uint8_t*>(malloc(nvo->len));
		if (!nvo->data)
			return ERR(ENOMEM);
		int rc = nvs_device_read(nvo->nvs, nvo->address, nvo->data, nvo->len);
		if (rc != 0) {
			free(nvo->data);
			nvo->data = nullptr;
			return rc;
		}
		// A damaged or blank area is no settings; the memory itself is
		// only written by the next store.
		if (checksum_of(nvo->data, nvo->len) != 0 || (nvo->len > 1 && nvo->data[1] == 0) || nvo->len == 1)
			memset(nvo->data, 0, nvo->len);
	}
	point_options(nvo);
	// The option length in use is worked out from the bytes just loaded, so it must follow
	// point_options.
	dhcp_option_block_update_length(&nvo->dhcpopts);
	int rc = settings_block_register(&nvo->settings, parent, "nvo");
	if (rc != 0) {
		free(nvo->data);
		nvo->data = nullptr;
		point_options(nvo);
		return rc;
	}
	return 0;
}

// The settings block leaves the tree before its buffer is freed, so that no lookup through it
// reaches freed bytes. The area's length is kept.
void nvo_block_unregister(nvo_block* nvo) {
	settings_block_unregister(&nvo->settings);
	free(nvo->data);
	nvo->data = nullptr;
	nvo->dhcpopts.data = nullptr;
	nvo->dhcpopts.max_len = 0;
	nvo->dhcpopts.len = 0;
}

} // namespace nimb
