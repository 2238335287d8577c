// Digest authentication (MD5 and MD5-sess, qop "auth", one request per
// nonce).
#include "core/base16.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/uri.h"
#include "crypto/md5.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "net/http.h"

namespace nimb {

// Answers a server's Digest challenge: the parser collects its fields, the authenticate step turns
// them and the URI's user and password into a response hash, and the formatter writes the header
// parameters. The three share the transaction, with the parsed values in its response and
// everything the formatter prints in its auth part or request URI. Authentication must succeed
// before formatting, which reads the realm and nonce unchecked.
FILE_NUMBER(FILENO_httpdigest);

namespace {

// Stores the pointers from http_token without copying, so the values last no longer than the text
// behind them. A repeated field keeps its last value. Missing fields are no error here;
// http_digest_authenticate checks for the ones it needs.
int http_parse_digest(http_transaction* http, char* params) {
	http_digest_challenge* digest = &http->response.digest;
	char* value;
	while (char* name = http_token(&params, &value)) {
		if (!value)
			continue;
		if (strcasecmp(name, "realm") == 0)
			digest->realm = value;
		else if (strcasecmp(name, "qop") == 0)
			digest->qop = value;
		else if (strcasecmp(name, "algorithm") == 0)
			digest->algorithm = value;
		else if (strcasecmp(name, "nonce") == 0)
			digest->nonce = value;
		else if (strcasecmp(name, "opaque") == 0)
			digest->opaque = value;
	}
	// Credentials go once: a second challenge fails with the status.
	if (!http->auth.scheme)
		http->response.flags |= HTTP_RESPONSE_RETRY;
	return 0;
}

// MD5 over the fields joined by ":", as 32 lower-case digits.
void http_digest_md5(char out[33], const char* const* fields, size_t count) {
	md5_context ctx;
	uint8_t digest[MD5_DIGEST_SIZE];
	md5_init(&ctx);
	for (size_t i = 0; i < count; i++) {
		if (i)
			md5_update(&ctx, ":", 1);
		md5_update(&ctx, fields[i], strlen(fields[i]));
	}
	// The output is written only after the last field is hashed, so out may also be one of the
	// fields, as ha1 is in the MD5-sess step.
	md5_final(&ctx, digest);
	base16_format(0, digest, sizeof(digest), out, 33);
	memory_wipe(ctx);
}

// Characters that would end the quoted user name or the header line.
bool http_digest_name_ok(const char* name) {
	for (; *name; name++) {
		if (*name == '"' || *name == '\r' || *name == '\n')
			return false;
	}
	return true;
}

int http_digest_authenticate(http_transaction* http) {
	const http_digest_challenge* challenge = &http->response.digest;
	http_request_auth* auth = &http->auth;
	if (!challenge->realm || !challenge->nonce)
		return ERR(EINVAL, 1);
	const uri* u = http->u;
	if (!u->user)
		return ERR(EACCES, 1);
	// Written raw into a quoted field: a quote or line end would let the
	// name rewrite the request.
	if (!http_digest_name_ok(u->user))
		return ERR(EINVAL, 2);
	auth->username = u->user;
	auth->password = u->password ? u->password : "";

	// The challenge's header text goes with the next request.
	const char* opaque = challenge->opaque;
	// Each length counts the terminator, so the strings lie end to end in one block: realm "a" and
	// nonce "bc" give 2 and 3, and the nonce starts at offset 2.
	size_t rlen = strlen(challenge->realm) + 1;
	size_t nlen = strlen(challenge->nonce) + 1;
	size_t olen = opaque ? strlen(opaque) + 1 : 0;
	free(auth->copies);
	auth->copies = static_cast<char*>(malloc(rlen + nlen + olen));
	if (!auth->copies)
		return ERR(ENOMEM);
	char* p = auth->copies;
	memcpy(p, challenge->realm, rlen);
	auth->realm = p;
	memcpy(p + rlen, challenge->nonce, nlen);
	auth->nonce = p + rlen;
	auth->opaque = nullptr;
	if (opaque) {
		memcpy(p + rlen + nlen, opaque, olen);
		auth->opaque = p + rlen + nlen;
	}

	// Without a qop in the challenge these stay empty: the hash takes the short form of ha1, nonce
	// and ha2, and the header leaves them out.
	auth->qop = nullptr;
	auth->algorithm = nullptr;
	auth->cnonce[0] = '\0';
	if (challenge->qop) {
		auth->qop = "auth";
		auth->algorithm =
			(challenge->algorithm && strcasecmp(challenge->algorithm, "MD5-sess") == 0) ? "MD5-sess" : "MD5";
		snprintf(auth->cnonce, sizeof(auth->cnonce), "%08x", net_random());
	}

	char ha1[33], ha2[33];
	const char* a1[] = { auth->username, auth->realm, auth->password };
	http_digest_md5(ha1, a1, 3);
	if (auth->algorithm && strcmp(auth->algorithm, "MD5-sess") == 0) {
		const char* sess[] = { ha1, auth->nonce, auth->cnonce };
		http_digest_md5(ha1, sess, 3);
	}
	const char* a2[] = { http->method->name, http->request_uri };
	http_digest_md5(ha2, a2, 2);
	if (auth->qop) {
		// The count must equal the nc value that http_format_digest sends, or the server's own
		// hash will differ.
		const char* r[] = { ha1, auth->nonce, "00000001", auth->cnonce, auth->qop, ha2 };
		http_digest_md5(auth->response, r, 6);
	} else {
		const char* r[] = { ha1, auth->nonce, ha2 };
		http_digest_md5(auth->response, r, 3);
	}
	// Whoever holds ha1 can compute responses without the password, so it is not left on the
	// stack.
	memory_wipe(ha1);
	return 0;
}

// Returns the full length even if buf is null or too small. Once used reaches len, at() gives null
// and room() gives 0, so later pieces are counted but not written.
int http_format_digest(http_transaction* http, char* buf, size_t len) {
	const http_request_auth* auth = &http->auth;
	size_t used = 0;
	auto room = [&]() { return (buf && used < len) ? len - used : 0; };
	auto at = [&]() { return (buf && used < len) ? buf + used : nullptr; };
	used += static_cast<size_t>(snprintf(at(), room(), "realm=\"%s\", nonce=\"%s\", uri=\"%s\", username=\"%s\"",
					     auth->realm, auth->nonce, http->request_uri, auth->username));
	if (auth->opaque)
		used += static_cast<size_t>(snprintf(at(), room(), ", opaque=\"%s\"", auth->opaque));
	if (auth->qop)
		used += static_cast<size_t>(snprintf(at(), room(), ", qop=%s, algorithm=%s, cnonce=\"%s\", nc=00000001",
						     auth->qop, auth->algorithm, auth->cnonce));
	used += static_cast<size_t>(snprintf(at(), room(), ", response=\"%s\"", auth->response));
	return static_cast<int>(used);
}

} // namespace

TABLE_ENTRY(http_auth_schemes, HTTP_AUTH_KEY_DIGEST) http_auth_scheme http_digest_auth = {
	"Digest", http_parse_digest, http_digest_authenticate, http_format_digest,
};

} // namespace nimb
