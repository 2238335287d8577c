// DNS name walks over arbitrary messages: decode, compare, copy and the
// search-list format.  The message lives in a heap buffer of exactly its
// size, so AddressSanitizer catches any read past it; a name that decodes
// must copy to a plain name that decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/setting_types.h"
#include "net/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 2)
		return 0;
	size_t offset = data[0];
	data++;
	size--;
	auto* msg = static_cast<uint8_t*>(std::malloc(size));
	std::memcpy(msg, data, size);
	nimb::dns_name name = { msg, offset, size };

	char text[300];
	int len = nimb::dns_decode_name(&name, text, sizeof(text));
	if (len >= 0) {
		if (len >= 255)
			__builtin_trap();
		uint8_t plain[255];
		nimb::dns_name target = { plain, 0, sizeof(plain) };
		int n = nimb::dns_copy_name(&name, &target);
		if (n <= 0 || n > 255)
			__builtin_trap();
		nimb::dns_name copy = { plain, 0, static_cast<size_t>(n) };
		char again[300];
		if (nimb::dns_decode_name(&copy, again, sizeof(again)) != len || std::strcmp(text, again) != 0)
			__builtin_trap();
		if (nimb::dns_compare(&name, &copy) != 0)
			__builtin_trap();
	} else if (nimb::dns_compare(&name, &name) == 0) {
		__builtin_trap();
	}
	char list[64];
	nimb::setting_type_format(&nimb::setting_type_dnssl, msg, size, list, sizeof(list));
	std::free(msg);
	return 0;
}
