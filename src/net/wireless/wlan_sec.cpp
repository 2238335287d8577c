// The wireless security framework: reading a network's RSN or WPA
// element, the suite selectors of our own, and installing ciphers.
#include "core/heap.h"
#include "core/string.h"
#include "crypto/wipe.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Works out which cipher and key negotiation a network wants, and manages the cipher objects that
// carry the keys. wlan_sec_detect finds the security element with wlan_sec_find_ie and lets
// wlan_sec_detect_ie read its suite lists, choosing what the registered tables support.
// wlan_sec_install turns a table entry into a private copy with its own state, and wlan_sec_free
// wipes and releases it. The remaining functions translate between internal constants and suite
// selectors through the same two maps.
FILE_NUMBER(FILENO_wlan_sec);

namespace {

constexpr uint8_t IE_RSN = 0x30, IE_VENDOR = 0xdd;
constexpr uint8_t wpa_oui_type[4] = { 0x00, 0x50, 0xf2, 0x01 };
constexpr uint32_t OUI_RSN = 0x000fac, OUI_WPA = 0x0050f2;

// The last entry is the default and matches any type byte.
constexpr wlan_suite_map wlan_cipher_map[] = {
	{ WLAN_CRYPT_WEP, 1 }, { WLAN_CRYPT_WEP, 5 }, { WLAN_CRYPT_TKIP, 2 }, { WLAN_CRYPT_CCMP, 4 },
	{ WLAN_CRYPT_UNKNOWN, 0 },
};
constexpr wlan_suite_map wlan_akm_map[] = {
	{ WLAN_SECPROT_EAP, 1 }, { WLAN_SECPROT_PSK, 2 }, { WLAN_SECPROT_UNKNOWN, 0 },
};

template <size_t N> const wlan_suite_map* map_lookup(const wlan_suite_map (&map)[N], uint8_t type) {
	for (size_t i = 0; i + 1 < N; i++)
		if (map[i].type == type)
			return &map[i];
	return &map[N - 1];
}

template <size_t N> uint8_t map_type(const wlan_suite_map (&map)[N], int value) {
	// The first match wins, so WEP becomes type 1 and not 5. Zero means that there is no selector
	// for the value.
	for (size_t i = 0; i + 1 < N; i++)
		if (map[i].value == value)
			return map[i].type;
	return 0;
}

bool cipher_supported(int value) {
	for_each_table_entry(c, wlan_ciphers)
		if (static_cast<int>(c->type) == value)
			return true;
	return false;
}

bool negotiator_supported(int value) {
	for_each_table_entry(n, wlan_key_negotiators)
		if (static_cast<int>(n->type) == value)
			return true;
	return false;
}

// A suite list: a 16-bit little-endian count and 4-byte selectors.
template <size_t N>
const wlan_suite_map* find_suite(const uint8_t** cursor, const uint8_t* end, const wlan_suite_map (&map)[N],
	bool (*supported)(int)) {
	const uint8_t* p = *cursor;
	if (end - p < 2)
		return nullptr;
	unsigned int count = wlan_get16(p);
	// The whole list must fit before any selector is read: a count of 2 needs 2 + 8 bytes.
	if (count == 0 || static_cast<size_t>(end - p - 2) < 4u * count)
		return nullptr;
	const wlan_suite_map* first = nullptr;
	const wlan_suite_map* chosen = nullptr;
	for (unsigned int i = 0; i < count; i++) {
		const wlan_suite_map* m = map_lookup(map, p[2 + 4 * i + 3]);
		if (!first)
			first = m;
		if (!chosen && supported(m->value))
			chosen = m;
	}
	*cursor = p + 2 + 4 * count;
	// The first supported suite in the network's order is taken. If none is supported the first
	// listed is returned, so the caller still learns what the network asks for.
	return chosen ? chosen : first;
}

} // namespace

const uint8_t* wlan_sec_find_ie(const uint8_t* ie, const uint8_t* end, int* is_rsn, const uint8_t** body_end) {
	// Each step skips the two header bytes plus the length in p[1]. An element running past the
	// end stops the search.
	for (const uint8_t* p = ie; end - p >= 2; p += 2 + p[1]) {
		if (end - p < 2 + p[1])
			return nullptr;
		const uint8_t* body = p + 2;
		const uint8_t* bend = body + p[1];
		if (p[0] == IE_RSN) {
			if (bend - body >= 2 && wlan_get16(body) == 1) {
				*is_rsn = 1;
				*body_end = bend;
				return body;
			}
		} else if (p[0] == IE_VENDOR && bend - body >= 6 && memcmp(body, wpa_oui_type, 4) == 0) {
			if (wlan_get16(body + 4) == 1) {
				*is_rsn = 0;
				*body_end = bend;
				// Skipping the OUI and type makes the result start at the version field, as for
				// RSN, so one parser serves both.
				return body + 4;
			}
		}
	}
	return nullptr;
}

int wlan_sec_detect_ie(int is_rsn, const uint8_t* start, const uint8_t* end, int* secprot, int* crypt) {
	*secprot = WLAN_SECPROT_EAP;
	*crypt = is_rsn ? WLAN_CRYPT_CCMP : WLAN_CRYPT_TKIP;
	// Steps over the 2-byte version and the 4-byte group cipher to the pairwise list. An element
	// that ends early keeps the defaults set above.
	const uint8_t* p = start + 6;
	if (p >= end)
		return 0;
	const wlan_suite_map* m = find_suite(&p, end, wlan_cipher_map, cipher_supported);
	if (!m)
		return ERR(EINVAL);
	*crypt = m->value;
	if (p >= end)
		return 0;
	m = find_suite(&p, end, wlan_akm_map, negotiator_supported);
	if (!m)
		return ERR(EINVAL);
	*secprot = m->value;
	return 0;
}

int wlan_sec_detect(io_buffer* iob, int* secprot, int* crypt) {
	*secprot = WLAN_SECPROT_UNKNOWN;
	*crypt = WLAN_CRYPT_UNKNOWN;
	if (io_buffer_length(iob) < WLAN_BEACON_IE_OFFSET)
		return ERR(EINVAL, 1);
	const uint8_t* frame = iob_byte(iob->data);
	const uint8_t* end = frame + io_buffer_length(iob);
	int is_rsn = 0;
	const uint8_t* body_end = nullptr;
	const uint8_t* body = wlan_sec_find_ie(frame + WLAN_BEACON_IE_OFFSET, end, &is_rsn, &body_end);
	// Without a usable element, the privacy bit of the capability field separates WEP from an open
	// network.
	if (!body) {
		*secprot = WLAN_SECPROT_NONE;
		*crypt = (wlan_get16(frame + WLAN_HDR_LEN + 10) & 0x0010) ? WLAN_CRYPT_WEP : WLAN_CRYPT_NONE;
		return 0;
	}
	int rc = wlan_sec_detect_ie(is_rsn, body, body_end, secprot, crypt);
	// A failure may come after the cipher was already stored, so both outputs are reset together.
	if (rc != 0) {
		*secprot = WLAN_SECPROT_UNKNOWN;
		*crypt = WLAN_CRYPT_UNKNOWN;
	}
	return rc;
}

// An empty slot is accepted, and the pointer is cleared so that a second call does nothing.
void wlan_sec_free(wlan_cipher** which) {
	if (wlan_cipher* c = *which) {
		// The state area holds the key.
		memory_wipe(c, sizeof(*c) + static_cast<size_t>(c->priv_len > 0 ? c->priv_len : 0));
		free(c);
	}
	*which = nullptr;
}

int wlan_sec_install(wlan_cipher** which, int crypt, const void* key, int keylen, const void* rsc) {
	// The old cipher goes first, so on failure the slot does not fall back to the previous key.
	wlan_sec_free(which);
	if (crypt == WLAN_CRYPT_NONE)
		return 0;
	const wlan_cipher* entry = nullptr;
	for_each_table_entry(c, wlan_ciphers)
		if (static_cast<int>(c->type) == crypt) {
			entry = c;
			break;
		}
	if (!entry)
		return ERR(ENOTSUP, 0x10 | static_cast<uint32_t>(crypt));
	auto* crypto = static_cast<wlan_cipher*>(malloc_zeroed(sizeof(wlan_cipher) + static_cast<size_t>(entry->priv_len)));
	if (!crypto)
		return ERR(ENOMEM);
	memcpy(crypto, entry, sizeof(*crypto));
	// The state area lies directly behind the copy in the same allocation, so one free releases
	// both.
	crypto->priv = crypto + 1;
	*which = crypto;
	return crypto->init(crypto, key, keylen, rsc);
}

uint32_t wlan_sec_cipher_suite(int crypt, int is_rsn) {
	uint8_t type = map_type(wlan_cipher_map, crypt);
	if (!type)
		return 0;
	// The OUI fills the upper 24 bits and the type the lowest 8: CCMP under RSN is 0x000fac04,
	// TKIP under WPA 0x0050f202.
	return ((is_rsn ? OUI_RSN : OUI_WPA) << 8) | type;
}

uint32_t wlan_sec_akm_suite(int secprot, int is_rsn) {
	uint8_t type = map_type(wlan_akm_map, secprot);
	if (!type)
		return 0;
	return ((is_rsn ? OUI_RSN : OUI_WPA) << 8) | type;
}

// The cast keeps the type byte alone, so 0x000fac04 looks up 4 and gives CCMP; an unlisted type
// gives WLAN_CRYPT_UNKNOWN.
int wlan_sec_suite_cipher(uint32_t suite) { return map_lookup(wlan_cipher_map, static_cast<uint8_t>(suite))->value; }

} // namespace nimb
