// The 802.11 station stack: the wireless device record that adapter
// drivers register, its link layer, the receive path (duplicates,
// decryption, reassembly), scanning and association, rate control and
// the pluggable ciphers and key negotiators.
#pragma once

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/process.h"
#include "core/table.h"
#include "net/netdevice.h"

namespace nimb {

inline constexpr size_t WLAN_ADDR_LEN = 6;
inline constexpr size_t WLAN_HDR_LEN = 24;
inline constexpr size_t WLAN_LLC_LEN = 8;
inline constexpr size_t WLAN_MAX_CHANNELS = 40;
inline constexpr size_t WLAN_MAX_RATES = 16;
inline constexpr size_t WLAN_ESSID_LEN = 32;
inline constexpr size_t WLAN_MAX_FRAME_LEN = 2304;
inline constexpr unsigned int WLAN_FRAG_SLOTS = 3;
inline constexpr unsigned int WLAN_FRAG_MAX = 16;
inline constexpr uint32_t WLAN_FRAG_TIMEOUT = 2048;
// Beacon/probe-response elements start behind the header, the timestamp,
// the beacon interval and the capability.
inline constexpr size_t WLAN_BEACON_IE_OFFSET = 36;
// Consecutive failed attempts after which association stops until the
// device is reopened or its settings change.
inline constexpr unsigned int WLAN_ASSOC_MAX_ATTEMPTS = 8;

// Frame control (host order: the first byte of the frame is the low byte).
enum : uint16_t {
	WLAN_FC_VERSION = 0x0003,
	WLAN_FC_TYPE = 0x000c,
	WLAN_FC_SUBTYPE = 0x00f0,
	WLAN_FC_TYPE_MGMT = 0x0000,
	WLAN_FC_TYPE_CTRL = 0x0004,
	WLAN_FC_TYPE_DATA = 0x0008,
	WLAN_FC_TO_DS = 0x0100,
	WLAN_FC_FROM_DS = 0x0200,
	WLAN_FC_MORE_FRAG = 0x0400,
	WLAN_FC_RETRY = 0x0800,
	WLAN_FC_PROTECTED = 0x4000,
	WLAN_STYPE_ASSOC_REQ = 0x0000,
	WLAN_STYPE_ASSOC_RESP = 0x0010,
	WLAN_STYPE_REASSOC_RESP = 0x0030,
	WLAN_STYPE_PROBE_REQ = 0x0040,
	WLAN_STYPE_PROBE_RESP = 0x0050,
	WLAN_STYPE_BEACON = 0x0080,
	WLAN_STYPE_DISASSOC = 0x00a0,
	WLAN_STYPE_AUTH = 0x00b0,
	WLAN_STYPE_DEAUTH = 0x00c0,
	WLAN_STYPE_ACTION = 0x00d0,
};

struct wlan_header {
	uint16_t fc;
	uint16_t duration;
	uint8_t addr1[6];
	uint8_t addr2[6];
	uint8_t addr3[6];
	uint16_t seq;
} NIMB_PACKED;
static_assert(sizeof(wlan_header) == WLAN_HDR_LEN);

// Little-endian fields of the air.
inline uint16_t wlan_get16(const void* p) {
	const auto* b = static_cast<const uint8_t*>(p);
	return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline void wlan_put16(void* p, uint16_t v) {
	auto* b = static_cast<uint8_t*>(p);
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
}

// State word.
enum : uint16_t {
	WLAN_STATUS_MASK = 0x007f,
	WLAN_IS_REASON = 0x0080,
	WLAN_PROBED = 0x0100,
	WLAN_AUTHENTICATED = 0x0200,
	WLAN_ASSOCIATED = 0x0400,
	WLAN_CRYPTO_SYNCED = 0x0800,
	WLAN_WORKING = 0x1000,
	WLAN_WAITING = 0x2000,
	WLAN_NO_ASSOC = 0x4000,
	WLAN_AUTO_SSID = 0x8000,
};

enum : uint32_t {
	WLAN_PHY_USE_PROTECTION = 0x2,
	WLAN_PHY_USE_SHORT_PREAMBLE = 0x4,
	WLAN_PHY_USE_SHORT_SLOT = 0x8,
};

enum : uint8_t { WLAN_BAND_2GHZ = 0, WLAN_BAND_5GHZ = 1 };
enum : int { WLAN_MODE_A = 0x1, WLAN_MODE_B = 0x2, WLAN_MODE_G = 0x4 };
enum : int {
	WLAN_HW_RX_HAS_FCS = 0x2,
	WLAN_HW_NO_SHORT_PREAMBLE = 0x4,
	WLAN_HW_NO_SHORT_SLOT = 0x8,
};
enum : int { WLAN_SIGNAL_NONE = 0, WLAN_SIGNAL_ARBITRARY = 1, WLAN_SIGNAL_DB = 2, WLAN_SIGNAL_DBM = 3 };
enum : int { WLAN_CFG_CHANNEL = 0x1, WLAN_CFG_RATE = 0x2, WLAN_CFG_ASSOC = 0x4, WLAN_CFG_PHY_PARAMS = 0x8 };

struct wlan_channel {
	uint8_t band;
	uint8_t channel_nr;
	uint16_t center_freq;
	uint16_t hw_value;
	uint8_t maxpower;
};

struct wlan_hw_caps {
	uint8_t hwaddr[6];
	int modes;
	int bands;
	int flags;
	int signal_type;
	unsigned int signal_max;
	wlan_channel channels[WLAN_MAX_CHANNELS];
	int nr_channels;
	uint16_t rates[2][WLAN_MAX_RATES];
	int nr_rates[2];
	unsigned int channel_change_time;
};

struct wlan_device;

struct wlan_driver_operations {
	int (*open)(wlan_device* dev);
	void (*close)(wlan_device* dev);
	int (*transmit)(wlan_device* dev, io_buffer* iobuf);
	void (*poll)(wlan_device* dev);
	void (*irq)(wlan_device* dev, int enable);
	int (*config)(wlan_device* dev, int changed);
};
extern const wlan_driver_operations wlan_null_operations;

struct wlan_frag_slot {
	uint8_t in_use;
	uint16_t seqnr;
	uint32_t start;
	io_buffer* iob[WLAN_FRAG_MAX];
};

struct wlan_mgmt_info {
	int signal;
	list_head list;
};

// Security protocols and cipher types.
enum : int { WLAN_SECPROT_NONE = 0, WLAN_SECPROT_PSK = 1, WLAN_SECPROT_EAP = 2, WLAN_SECPROT_UNKNOWN = 3 };
enum : int {
	WLAN_CRYPT_NONE = 0,
	WLAN_CRYPT_WEP = 1,
	WLAN_CRYPT_TKIP = 2,
	WLAN_CRYPT_CCMP = 3,
	WLAN_CRYPT_UNKNOWN = 4,
};

struct wlan_cipher {
	uint32_t type;
	int (*init)(wlan_cipher* crypto, const void* key, int keylen, const void* rsc);
	// A new buffer or none; the argument stays with the caller.
	io_buffer* (*encrypt)(wlan_cipher* crypto, io_buffer* iobuf);
	io_buffer* (*decrypt)(wlan_cipher* crypto, io_buffer* iobuf);
	int priv_len;
	void* priv;
};
TABLE_DECLARE(wlan_cipher, wlan_ciphers);
#define WLAN_CIPHER_KEY_CCMP 01
#define WLAN_CIPHER_KEY_TKIP 02

struct wlan_key_negotiator {
	uint32_t type;
	int (*init)(wlan_device* dev);
	int (*start)(wlan_device* dev);
	// 0 not yet, positive done, negative failed.
	int (*step)(wlan_device* dev);
	int (*change_key)(wlan_device* dev);
	void (*stop)(wlan_device* dev);
	int priv_len;
	int started;
	void* priv;
};
TABLE_DECLARE(wlan_key_negotiator, wlan_key_negotiators);
#define WLAN_NEGOTIATOR_KEY_PSK 01

struct wlan_rc_state;
struct wlan_network;

struct wlan_device {
	net_device* netdev;
	list_head list;
	const wlan_driver_operations* op;
	void* priv;
	wlan_hw_caps* hw;
	wlan_channel channels[WLAN_MAX_CHANNELS];
	uint8_t nr_channels;
	uint8_t channel;
	uint16_t rates[WLAN_MAX_RATES];
	uint8_t nr_rates;
	uint8_t rate;
	uint8_t rtscts_rate;
	uint32_t basic_rates;
	process proc_assoc;
	wlan_network* associating;
	void* ctx;
	wlan_key_negotiator* handshaker;
	uint16_t state;
	int assoc_rc;
	uint8_t* rsn_ie;
	wlan_cipher* crypto;
	wlan_cipher* gcrypto;
	uint8_t bssid[6];
	char essid[WLAN_ESSID_LEN + 1];
	uint16_t aid;
	uint64_t last_beacon_timestamp;
	uint32_t tx_beacon_interval;
	uint32_t rx_beacon_interval;
	uint32_t phy_flags;
	int last_signal;
	wlan_rc_state* rctl;
	wlan_frag_slot frags[WLAN_FRAG_SLOTS];
	uint16_t last_tx_seqnr;
	uint16_t last_rx_seq;
	list_head mgmt_queue;
	list_head mgmt_info_queue;
	int keep_mgmt;
	// Encrypted copies of data frames, sent at the next poll (the
	// device's transmit cannot nest).
	list_head tx_pending;
	// Failed association attempts in a row.
	unsigned int assoc_failures;
	// Tick at which TKIP countermeasures began (0: never): for a minute
	// from then no network using TKIP is joined. Kept here, not in the
	// handshake, because it outlives the association it ended.
	uint64_t tkip_held_since;
};

// Driver side.
[[nodiscard]] wlan_device* wlan_device_alloc(size_t priv_size);
int wlan_device_register(wlan_device* dev, const wlan_driver_operations* op, const wlan_hw_caps* hw);
void wlan_rx(wlan_device* dev, io_buffer* iob, int signal, int rate);
void wlan_rx_error(wlan_device* dev, io_buffer* iob, int rc);
void wlan_tx_done(wlan_device* dev, io_buffer* iob, int retries, int rc);
uint16_t wlan_frame_duration(wlan_device* dev, size_t bytes, int rate);
void wlan_device_unregister(wlan_device* dev);
void wlan_device_free(wlan_device* dev);
wlan_device* wlan_device_of_netdev(net_device* netdev);

// Stack-internal.
void wlan_set_state(wlan_device* dev, uint16_t clear, uint16_t set, uint16_t status);
int wlan_tx_mgmt(wlan_device* dev, uint16_t fc, const uint8_t* dest, io_buffer* iob);
int wlan_send_disassoc(wlan_device* dev, int reason, int deauth);
void wlan_deauthenticate(wlan_device* dev, int rc);
int wlan_change_channel(wlan_device* dev, int channel_nr);
void wlan_set_rate_index(wlan_device* dev, int index);
void wlan_set_rtscts_rate(wlan_device* dev);
[[nodiscard]] io_buffer* wlan_mgmt_dequeue(wlan_device* dev, int* signal);
// The error number of a status word's status or reason bits.
int wlan_status_error(uint16_t status);
extern const link_layer_protocol net80211_protocol;

// Scanning and association.
struct wlan_network {
	char essid[WLAN_ESSID_LEN + 1];
	uint8_t bssid[6];
	int signal;
	int channel;
	io_buffer* beacon;
	int handshaking;
	int crypto;
	list_head list;
};

struct wlan_probe_ctx {
	wlan_device* dev;
	int old_keep_mgmt;
	io_buffer* probe;
	const char* essid;
	uint32_t ticks_start;
	uint32_t ticks_beacon;
	uint32_t ticks_channel;
	uint32_t hop_time;
	int hop_step;
	list_head* beacons;
};

struct wlan_assoc_ctx {
	int method;
	uint32_t last_packet;
	int times_tried;
};

void wlan_autoassociate(wlan_device* dev);
int wlan_prepare_probe(wlan_device* dev, int band, int active);
[[nodiscard]] wlan_probe_ctx* wlan_probe_start(wlan_device* dev, const char* essid, int active);
int wlan_probe_step(wlan_probe_ctx* ctx);
[[nodiscard]] list_head* wlan_probe_finish_all(wlan_probe_ctx* ctx);
[[nodiscard]] wlan_network* wlan_probe_finish_best(wlan_probe_ctx* ctx);
void wlan_network_free(wlan_network* net);
void wlan_network_list_free(list_head* list);
int wlan_prepare_assoc(wlan_device* dev, wlan_network* net);
int wlan_send_auth(wlan_device* dev, wlan_network* net, int method);
int wlan_send_assoc(wlan_device* dev, wlan_network* net);
int wlan_process_capab(wlan_device* dev, uint16_t capab);
int wlan_process_ie(wlan_device* dev, const uint8_t* ie, const uint8_t* end);
uint8_t* wlan_marshal_request_info(wlan_device* dev, uint8_t* dest);
void wlan_add_channels(wlan_device* dev, int start, int len, int txpower);
void wlan_filter_hw_channels(wlan_device* dev);
void wlan_handle_mgmt(wlan_device* dev, io_buffer* iob, int signal);
void net80211_step_associate(wlan_device* dev);
int wlan_apply_settings();
// The first element with the given id in [ie, end), each element read
// within the list; none when absent.
const uint8_t* wlan_find_ie(const uint8_t* ie, const uint8_t* end, uint8_t id);
// An SSID for the console: bytes outside printable ASCII become '?'.
void wlan_printable_essid(const char* essid, char* out, size_t out_len);

// Rate control.
[[nodiscard]] wlan_rc_state* wlan_rc_init(wlan_device* dev);
void wlan_rc_update_tx(wlan_device* dev, int retries, int rc);
void wlan_rc_update_rx(wlan_device* dev, int retry, int rate);
void wlan_rc_free(wlan_rc_state* rc);
int wlan_rc_goodness(const wlan_rc_state* rc, int rate_idx);
int wlan_rc_pick_best(wlan_device* dev);
bool wlan_rc_started(const wlan_rc_state* rc);

// Security framework.
struct wlan_suite_map {
	int value;
	uint8_t type;
};
int wlan_sec_detect(io_buffer* iob, int* secprot, int* crypt);
const uint8_t* wlan_sec_find_ie(const uint8_t* ie, const uint8_t* end, int* is_rsn, const uint8_t** body_end);
int wlan_sec_detect_ie(int is_rsn, const uint8_t* start, const uint8_t* end, int* secprot, int* crypt);
int wlan_sec_install(wlan_cipher** which, int crypt, const void* key, int keylen, const void* rsc);
// Frees a slot's cipher instance, its key wiped first, and empties the slot.
void wlan_sec_free(wlan_cipher** which);
uint32_t wlan_sec_cipher_suite(int crypt, int is_rsn);
uint32_t wlan_sec_akm_suite(int secprot, int is_rsn);
int wlan_sec_suite_cipher(uint32_t suite);

// Status (iwstat) and scan (iwlist) printing.
void wlan_print_status(wlan_device* dev);
int wlan_print_scan(wlan_device* dev);

} // namespace nimb
