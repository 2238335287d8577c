// The challenge a server answers 401 with, and the credentials header
// sent back once it has been answered.
#include "core/errno.h"
#include "core/format.h"
#include "core/string.h"
#include "net/http.h"

namespace nimb {

FILE_NUMBER(FILENO_httpauth);

TABLE_DEFINE(http_auth_schemes);

int http_parse_www_authenticate(http_transaction* http, char* line) {
	char* name = http_token(&line, nullptr);
	if (!name)
		return ERR(EPROTO);
	// Only the first challenge this build can answer counts.
	if (http->response.auth)
		return 0;
	for_each_table_entry(scheme, http_auth_schemes) {
		if (strcasecmp(name, scheme->name) == 0) {
			http->response.auth = scheme;
			return scheme->parse(http, line);
		}
	}
	return 0;
}

int http_format_authorization(http_transaction* http, char* buf, size_t len) {
	const http_auth_scheme* scheme = http->auth.scheme;
	if (!scheme)
		return 0;
	int used = snprintf(buf, len, "%s ", scheme->name);
	size_t at = static_cast<size_t>(used);
	int rc = scheme->format(http, (buf && at < len) ? buf + at : nullptr, (buf && at < len) ? len - at : 0);
	if (rc < 0)
		return rc;
	return used + rc;
}

} // namespace nimb
