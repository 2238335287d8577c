// Basic authentication: the user name and password, Base64-encoded.
#include "core/base64.h"
#include "core/errno.h"
#include "core/heap.h"
#include "crypto/wipe.h"
#include "core/string.h"
#include "core/uri.h"
#include "net/http.h"

namespace nimb {

FILE_NUMBER(FILENO_httpbasic);

namespace {

int http_parse_basic(http_transaction* http, char*) {
	// Credentials go once: a second challenge fails with the status.
	if (!http->auth.scheme)
		http->response.flags |= HTTP_RESPONSE_RETRY;
	return 0;
}

int http_basic_authenticate(http_transaction* http) {
	if (!http->u->user)
		return ERR(EACCES, 1);
	http->auth.username = http->u->user;
	http->auth.password = http->u->password ? http->u->password : "";
	return 0;
}

int http_format_basic(http_transaction* http, char* buf, size_t len) {
	size_t ulen = strlen(http->auth.username);
	size_t plen = strlen(http->auth.password);
	size_t total = ulen + 1 + plen;
	// The encoder needs the pair in one piece; it is wiped after.
	auto* pair = static_cast<char*>(malloc(total));
	if (!pair)
		return ERR(ENOMEM);
	memcpy(pair, http->auth.username, ulen);
	pair[ulen] = ':';
	memcpy(pair + ulen + 1, http->auth.password, plen);
	size_t used = base64_format(pair, total, buf, len);
	memory_wipe(pair, total);
	free(pair);
	return static_cast<int>(used);
}

} // namespace

TABLE_ENTRY(http_auth_schemes, HTTP_AUTH_KEY_BASIC) http_auth_scheme http_basic_auth = {
	"Basic", http_parse_basic, http_basic_authenticate, http_format_basic,
};

} // namespace nimb
