// Socket address text through the converter table.
#include "core/socket.h"

#include "core/errno.h"

namespace nimb {

// Converts socket addresses to text and back through the per-family converter table: formatting
// selects by family, while parsing tries converters in table order until one accepts the text.
FILE_NUMBER(FILENO_socket);

TABLE_DEFINE(socket_address_converters);

const char* socket_address_format(const socket_address* address) {
	for_each_table_entry(conv, socket_address_converters) {
		if (conv->family == address->family)
			return conv->format(address);
	}
	return nullptr;
}

int socket_address_parse(const char* text, socket_address* address) {
	for_each_table_entry(conv, socket_address_converters) {
		if (conv->parse(text, address) == 0) {
			// Converters write only the address, so the family is filled in here.
			address->family = conv->family;
			return 0;
		}
	}
	return ERR(EINVAL);
}

} // namespace nimb
