/*
 * Gives access to the values of a DHCP packet by option tag, whether they live in a fixed header
 * field or in the option block behind the header. The settings callbacks get from the embedded
 * settings block back to its packet and use the same store and fetch as direct callers. Both look
 * the tag up in a small table of header fields first and turn to the options when it is not there.
 */
#include "net/dhcppkt.h"

#include "core/file_number.h"
#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_dhcppkt);

namespace {

// A header field that stands for an option.
struct dhcp_header_field {
	unsigned int tag;
	size_t offset;
	size_t len;
	// Returns how much of the field is in use; 0 means empty and sends a fetch on to the options.
	size_t (*used_len)(const void* field, size_t len);
};

size_t dhcp_field_used_ipv4(const void* field, size_t) {
	const auto* bytes = static_cast<const uint8_t*>(field);
	return (bytes[0] | bytes[1] | bytes[2] | bytes[3]) ? 4 : 0;
}

// Text that fills the whole field has no zero byte behind it, so the field's length must bound the
// count too.
size_t dhcp_field_used_string(const void* field, size_t len) {
	const auto* text = static_cast<const char*>(field);
	size_t used = 0;
	while (used < len && text[used])
		used++;
	return used;
}

constexpr dhcp_header_field dhcp_header_fields[] = {
	{ dhcp_encap_tag(175, 2), __builtin_offsetof(dhcp_header, yiaddr), 4, dhcp_field_used_ipv4 },
	{ dhcp_encap_tag(175, 3), __builtin_offsetof(dhcp_header, siaddr), 4, dhcp_field_used_ipv4 },
	{ 66, __builtin_offsetof(dhcp_header, sname), 64, dhcp_field_used_string },
	{ 67, __builtin_offsetof(dhcp_header, file), 128, dhcp_field_used_string },
};

const dhcp_header_field* dhcp_header_field_of(unsigned int tag) {
	for (const auto& field : dhcp_header_fields) {
		if (field.tag == tag)
			return &field;
	}
	return nullptr;
}

bool dhcp_packet_applies(settings_block*, const setting* s) {
	return !s->scope && dhcp_option_tag_valid(s->tag);
}

int dhcp_packet_settings_store(settings_block* settings, const setting* s, const void* data, size_t len) {
	auto* pkt = container_of(settings, dhcp_packet, settings);
	return dhcp_packet_store(pkt, static_cast<unsigned int>(s->tag), data, len);
}

int dhcp_packet_settings_fetch(settings_block* settings, setting* s, void* data, size_t len) {
	auto* pkt = container_of(settings, dhcp_packet, settings);
	return dhcp_packet_fetch(pkt, static_cast<unsigned int>(s->tag), data, len);
}

} // namespace

constinit const settings_operations dhcp_packet_settings_operations = {
	nullptr, dhcp_packet_applies, dhcp_packet_settings_store, dhcp_packet_settings_fetch, nullptr,
};

void dhcp_packet_init(dhcp_packet* pkt, void* data, size_t len) {
	pkt->dhcphdr = static_cast<dhcp_header*>(data);
	// A buffer of 300 bytes leaves 60 for options; one of 240 or fewer leaves none.
	size_t max = len > sizeof(dhcp_header) ? len - sizeof(dhcp_header) : 0;
	dhcp_option_block_init(&pkt->options, static_cast<uint8_t*>(data) + sizeof(dhcp_header), max,
		dhcp_option_block_fixed_resize);
	// The settings block is part of the packet, so it shares the packet's refcount.
	settings_init(&pkt->settings, &dhcp_packet_settings_operations, &pkt->refcnt, nullptr);
}

int dhcp_packet_store(dhcp_packet* pkt, unsigned int tag, const void* data, size_t len) {
	const dhcp_header_field* field = dhcp_header_field_of(tag);
	if (!field)
		return dhcp_option_block_store(&pkt->options, tag, data, len);
	if (len > field->len)
		return ERR(ENOSPC);
	auto* bytes = reinterpret_cast<uint8_t*>(pkt->dhcphdr) + field->offset;
	// Clearing the whole field keeps the tail of a longer old value from showing behind a shorter
	// new one. With a len of 0 this alone empties the field.
	memset(bytes, 0, field->len);
	if (len)
		memcpy(bytes, data, len);
	// The header is the value's only home.
	return dhcp_option_block_store(&pkt->options, tag, nullptr, 0);
}

int dhcp_packet_fetch(dhcp_packet* pkt, unsigned int tag, void* data, size_t len) {
	const dhcp_header_field* field = dhcp_header_field_of(tag);
	if (field) {
		const auto* bytes = reinterpret_cast<const uint8_t*>(pkt->dhcphdr) + field->offset;
		size_t used = field->used_len(bytes, field->len);
		// A filled header field wins over an option with the same tag. An all-zero address or an
		// empty string counts as not set, and the option block is asked instead.
		if (used) {
			if (len)
				memcpy(data, bytes, used < len ? used : len);
			return static_cast<int>(used);
		}
	}
	return dhcp_option_block_fetch(&pkt->options, tag, data, len);
}

bool dhcp_options_whole(const uint8_t* p, size_t len) {
	size_t i = 0;
	while (i < len) {
		uint8_t tag = p[i];
		if (tag == 255)
			return true;
		if (tag == 0) {
			i++;
			continue;
		}
		// For the bytes 53 1 with nothing behind them, tag and length byte fit, but the data would
		// end at 3 in a len of 2, so the walk fails.
		if (i + 2 > len || i + 2 + p[i + 1] > len)
			return false;
		i += 2 + p[i + 1];
	}
	return true;
}

} // namespace nimb
