// Scanning and association: channel lists, the scan, the information
// elements, management frames received and the association process.
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "core/timer.h"
#include "net/wireless/net80211.h"
#include "net/wireless/wpa.h"

namespace nimb {

// Finds a wireless network and joins it, one small step at a time, from a process that calls
// net80211_step_associate. The state word selects the stage: scan, authenticate, associate, settle
// keys, then report the link up. Replies arrive separately through wlan_handle_mgmt, which moves
// the state bits the next step reads and queues beacons for the scan. dev->ctx changes type on the
// way: it is a wlan_probe_ctx until WLAN_PROBED is set and a wlan_assoc_ctx afterwards, so the bit
// and the pointer must change together. A failure tears the attempt down in assoc_fail, which
// usually starts over through wlan_autoassociate.
FILE_NUMBER(FILENO_net80211);

namespace {

// These limits are in timer ticks and are compared with differences of now32 values. A passive
// scan stays 170 ticks on a channel, an active one 512.
constexpr uint32_t SCAN_TOTAL = 6144;
constexpr uint32_t SCAN_GATHER_NAMED = 1024;
constexpr uint32_t SCAN_HOP_ACTIVE = 512;
constexpr uint32_t SCAN_HOP_PASSIVE = 170;
constexpr uint32_t REPLY_TIMEOUT = 1024;

constexpr uint8_t IE_SSID = 0, IE_RATES = 1, IE_DS = 3, IE_COUNTRY = 7, IE_ERP = 42, IE_EXT_RATES = 50;
constexpr uint8_t IE_RSN = 0x30, IE_VENDOR = 0xdd;
constexpr uint8_t wlan_broadcast[WLAN_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// Cutting the tick count to 32 bits is harmless as long as callers only subtract two readings:
// unsigned subtraction gives the right elapsed time across a wrap. Comparing two readings directly
// would not.
uint32_t now32() { return static_cast<uint32_t>(timer_ticks()); }

int wlan_config(wlan_device* dev, int changed) { return dev->op->config ? dev->op->config(dev, changed) : 0; }

const setting* wlan_setting(const char* name) { return setting_find_by_name(name); }

// The buffer must hold WLAN_ESSID_LEN + 1 bytes. It is cleared first, so a missing setting or a
// failed fetch leaves an empty name, which the scan takes to mean any network.
void read_ssid(wlan_device* dev, char* out) {
	memset(out, 0, WLAN_ESSID_LEN + 1);
	if (const setting* s = wlan_setting("ssid"))
		(void)settings_fetch_string(netdev_settings_block(dev->netdev), s, out, WLAN_ESSID_LEN + 1);
	out[WLAN_ESSID_LEN] = '\0';
}

// An element is an id byte, a length byte and the body, so a length of 5 moves on by 7 bytes. The
// result may equal end; callers must test it with ie_fits before reading through it.
const uint8_t* ie_next(const uint8_t* ie, const uint8_t* end) {
	if (end - ie < 2 || end - ie < 2 + ie[1])
		return nullptr;
	return ie + 2 + ie[1];
}

// The two tests must stay in this order: ie[1] may be read only once two bytes are known to
// remain.
bool ie_fits(const uint8_t* ie, const uint8_t* end) { return end - ie >= 2 && end - ie >= 2 + ie[1]; }

// Stops a negotiator only if its start succeeded, and does so while its private data still exists,
// as that data shares the allocation freed next. Both cipher slots are emptied too, so keys from
// one join do not carry over into the next.
void free_negotiator(wlan_device* dev) {
	if (dev->handshaker && dev->handshaker->started && dev->handshaker->stop)
		dev->handshaker->stop(dev);
	free(dev->handshaker);
	dev->handshaker = nullptr;
	wlan_sec_free(&dev->crypto);
	wlan_sec_free(&dev->gcrypto);
}

// Ends the current attempt and reports why. An rc of zero keeps the reason already in assoc_rc.
// WLAN_WORKING is cleared and the process unscheduled as a pair, because wlan_autoassociate
// schedules the process again only when that bit is clear.
void assoc_fail(wlan_device* dev, int rc) {
	wlan_set_state(dev, WLAN_WORKING | WLAN_WAITING, 0, 0);
	if (rc != 0)
		dev->assoc_rc = rc;
	net_device_link_error(dev->netdev, dev->assoc_rc);
	// Without WLAN_PROBED, ctx would be a scan context, which a plain free would leak; the callers
	// that fail during the scan have already set it to null.
	if (dev->state & WLAN_PROBED) {
		free(dev->ctx);
		dev->ctx = nullptr;
	}
	wlan_network_free(dev->associating);
	dev->associating = nullptr;
	process_unschedule(&dev->proc_assoc);
	// A network that keeps refusing us is not asked for ever: after a few
	// attempts in a row the link stays down with the last reason until
	// the device is reopened or its settings change.
	if (++dev->assoc_failures >= WLAN_ASSOC_MAX_ATTEMPTS)
		return;
	wlan_autoassociate(dev);
}

// The group cipher a network's beacon names (an element too short to
// name one means the default: CCMP for RSN, TKIP for WPA).
int beacon_group_cipher(const wlan_network* net) {
	io_buffer* beacon = net->beacon;
	if (!beacon || io_buffer_length(beacon) < WLAN_BEACON_IE_OFFSET)
		return WLAN_CRYPT_UNKNOWN;
	const uint8_t* frame = iob_byte(beacon->data);
	int is_rsn = 0;
	const uint8_t* body_end = nullptr;
	const uint8_t* body =
		wlan_sec_find_ie(frame + WLAN_BEACON_IE_OFFSET, frame + io_buffer_length(beacon), &is_rsn, &body_end);
	if (!body)
		return WLAN_CRYPT_NONE;
	// The first two body bytes are skipped and the next four form the suite number, high byte
	// first, so six bytes are needed. Bytes 00 0f ac 04 at offset 2 become 0x000fac04.
	if (body_end - body < 6)
		return is_rsn ? WLAN_CRYPT_CCMP : WLAN_CRYPT_TKIP;
	return wlan_sec_suite_cipher(static_cast<uint32_t>(body[2]) << 24 | body[3] << 16 | body[4] << 8 | body[5]);
}

// True while TKIP countermeasures keep us off a network using TKIP as
// its pairwise or its group cipher.
bool tkip_held(const wlan_device* dev, const wlan_network* net) {
	// Zero has to be tested apart from the elapsed time: shortly after boot the tick count itself
	// is small, and a device that never began countermeasures would otherwise look held.
	if (!dev->tkip_held_since || timer_ticks() - dev->tkip_held_since >= WLAN_TKIP_COUNTERMEASURE_TICKS)
		return false;
	return net->crypto == WLAN_CRYPT_TKIP || beacon_group_cipher(net) == WLAN_CRYPT_TKIP;
}

// The element list of a kept beacon or probe response.
bool beacon_ies(io_buffer* iob, const uint8_t** ie, const uint8_t** end) {
	if (io_buffer_length(iob) < WLAN_BEACON_IE_OFFSET)
		return false;
	*ie = iob_byte(iob->data) + WLAN_BEACON_IE_OFFSET;
	*end = iob_byte(iob->data) + io_buffer_length(iob);
	return true;
}

} // namespace

// The result points into the caller's buffer, so it is valid only as long as the frame is. A
// truncated last element ends the search instead of being returned, so a caller may read the whole
// body of what it gets.
const uint8_t* wlan_find_ie(const uint8_t* ie, const uint8_t* end, uint8_t id) {
	for (const uint8_t* p = ie; p && ie_fits(p, end); p = ie_next(p, end))
		if (p[0] == id)
			return p;
	return nullptr;
}

// Each input byte gives one output byte, so a buffer of WLAN_ESSID_LEN + 1 holds a full name; a
// smaller one cuts it short but still terminates it. With out_len zero nothing is written.
void wlan_printable_essid(const char* essid, char* out, size_t out_len) {
	size_t i = 0;
	for (; essid[i] && i + 1 < out_len; i++) {
		uint8_t c = static_cast<uint8_t>(essid[i]);
		out[i] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
	}
	if (out_len)
		out[i] = '\0';
}

// Appends to the channel list, so a caller wanting a fresh list sets nr_channels to zero first.
// Numbers 1 to 14 advance by one, others by four: start 36 with len 8 gives 36, 40 and so on up to
// 64. Channels past WLAN_MAX_CHANNELS are dropped.
void wlan_add_channels(wlan_device* dev, int start, int len, int txpower) {
	int nr = start;
	for (int i = 0; i < len && dev->nr_channels < WLAN_MAX_CHANNELS; i++) {
		wlan_channel* ch = &dev->channels[dev->nr_channels++];
		ch->channel_nr = static_cast<uint8_t>(nr);
		ch->maxpower = static_cast<uint8_t>(txpower);
		ch->hw_value = 0;
		if (nr >= 1 && nr <= 14) {
			ch->band = WLAN_BAND_2GHZ;
			// Channel 1 gives 2412 and channel 13 gives 2472, but channel 14 lies off the 5 MHz
			// grid and needs its own value.
			ch->center_freq = static_cast<uint16_t>(nr == 14 ? 2484 : 2407 + 5 * nr);
			nr += 1;
		} else {
			ch->band = WLAN_BAND_5GHZ;
			ch->center_freq = static_cast<uint16_t>(5000 + 5 * nr);
			nr += 4;
		}
	}
}

// Narrows the channel list to frequencies the hardware lists, taking over its tuning value and its
// power limit where that is lower. Hardware that lists no channels leaves the list as it is. The
// kept entries are packed towards the front in place, which works because the write index never
// passes the read index.
void wlan_filter_hw_channels(wlan_device* dev) {
	const wlan_hw_caps* hw = dev->hw;
	if (!hw || hw->nr_channels == 0)
		return;
	uint16_t old_freq = dev->channel < dev->nr_channels ? dev->channels[dev->channel].center_freq : 0;
	int new_index = -1;
	unsigned int kept = 0;
	for (unsigned int i = 0; i < dev->nr_channels; i++) {
		wlan_channel ch = dev->channels[i];
		const wlan_channel* match = nullptr;
		for (int j = 0; j < hw->nr_channels && j < static_cast<int>(WLAN_MAX_CHANNELS); j++)
			if (hw->channels[j].center_freq == ch.center_freq)
				match = &hw->channels[j];
		if (!match)
			continue;
		ch.hw_value = match->hw_value;
		if (match->maxpower && match->maxpower < ch.maxpower)
			ch.maxpower = match->maxpower;
		// Packing shifts the entries, so the current channel's index has to follow its entry. If
		// that channel is dropped, index 0 takes over and the frequency comparison below decides
		// whether to retune.
		if (i == dev->channel)
			new_index = static_cast<int>(kept);
		dev->channels[kept++] = ch;
	}
	dev->nr_channels = static_cast<uint8_t>(kept);
	dev->channel = static_cast<uint8_t>(new_index < 0 ? 0 : new_index);
	uint16_t new_freq = dev->channel < dev->nr_channels ? dev->channels[dev->channel].center_freq : 0;
	if (new_freq != old_freq)
		wlan_config(dev, WLAN_CFG_CHANNEL);
}

// Sets up channels and a rate for scanning. band is a bit mask, 0x1 for 2.4 GHz and 0x2 for 5 GHz;
// an active scan refuses the second bit and probes channels 1 to 11 only. It must run before
// wlan_probe_start, which derives its hop step from the channel count and copies the rates into
// the probe request.
int wlan_prepare_probe(wlan_device* dev, int band, int active) {
	if ((active && (band & 0x2)) || band == 0)
		return ERR(EINVAL, 7);
	dev->nr_channels = 0;
	if (active) {
		wlan_add_channels(dev, 1, 11, 20);
	} else {
		if (band & 0x1)
			wlan_add_channels(dev, 1, 14, 20);
		if (band & 0x2)
			wlan_add_channels(dev, 36, 8, 20);
	}
	wlan_filter_hw_channels(dev);
	// Nothing the hardware can tune is left to scan.
	if (dev->nr_channels == 0)
		return ERR(ENOENT, 1);
	dev->channel = 0;
	wlan_config(dev, WLAN_CFG_CHANNEL);
	int b = dev->channels[0].band;
	dev->nr_rates = 0;
	if (dev->hw->nr_rates[b] > 0) {
		dev->rates[0] = dev->hw->rates[b][0];
		dev->nr_rates = 1;
	}
	dev->rate = 0;
	dev->basic_rates = 0;
	wlan_config(dev, WLAN_CFG_RATE);
	return 0;
}

// Writes the elements shared by probe and association requests and returns the position after the
// last one; the caller then claims that many bytes. Ids go out in ascending order, which is why
// rsn_ie has two possible places. A four-letter name with 12 rates and no rsn_ie takes 6 + 10 + 6
// = 22 bytes.
uint8_t* wlan_marshal_request_info(wlan_device* dev, uint8_t* p) {
	size_t len = strnlen(dev->essid, WLAN_ESSID_LEN);
	*p++ = IE_SSID;
	*p++ = static_cast<uint8_t>(len);
	memcpy(p, dev->essid, len);
	p += len;
	unsigned int first = dev->nr_rates < 8 ? dev->nr_rates : 8;
	*p++ = IE_RATES;
	*p++ = static_cast<uint8_t>(first);
	// Stored rates are multiples of 100 kbit/s while the element counts in 500 kbit/s, with the
	// top bit marking a basic rate. A basic rate stored as 10 is sent as 2 | 0x80 = 0x82.
	for (unsigned int i = 0; i < first; i++)
		*p++ = static_cast<uint8_t>(dev->rates[i] / 5 | ((dev->basic_rates & (1u << i)) ? 0x80 : 0));
	if (dev->rsn_ie && dev->rsn_ie[0] == IE_RSN) {
		memcpy(p, dev->rsn_ie, 2u + dev->rsn_ie[1]);
		p += 2 + dev->rsn_ie[1];
	}
	if (dev->nr_rates > 8) {
		*p++ = IE_EXT_RATES;
		*p++ = static_cast<uint8_t>(dev->nr_rates - 8);
		for (unsigned int i = 8; i < dev->nr_rates; i++)
			*p++ = static_cast<uint8_t>(dev->rates[i] / 5 | ((dev->basic_rates & (1u << i)) ? 0x80 : 0));
	}
	if (dev->rsn_ie && dev->rsn_ie[0] == IE_VENDOR) {
		memcpy(p, dev->rsn_ie, 2u + dev->rsn_ie[1]);
		p += 2 + dev->rsn_ie[1];
	}
	return p;
}

// Begins a scan and returns a context that one of the two finish functions must consume, since
// they also restore keep_mgmt. Setting keep_mgmt makes wlan_handle_mgmt queue beacons instead of
// freeing them. An empty essid accepts any network.
wlan_probe_ctx* wlan_probe_start(wlan_device* dev, const char* essid, int active) {
	auto* ctx = static_cast<wlan_probe_ctx*>(malloc_zeroed(sizeof(wlan_probe_ctx)));
	if (!ctx)
		return nullptr;
	ctx->beacons = static_cast<list_head*>(malloc(sizeof(list_head)));
	if (!ctx->beacons) {
		free(ctx);
		return nullptr;
	}
	list_init(ctx->beacons);
	ctx->dev = dev;
	ctx->old_keep_mgmt = dev->keep_mgmt;
	dev->keep_mgmt = 1;
	// The association process passes dev->essid itself; clearing the field in that case would wipe
	// the name before it was copied.
	if (essid != dev->essid) {
		memset(dev->essid, 0, sizeof(dev->essid));
		strncpy(dev->essid, essid, WLAN_ESSID_LEN);
	}
	ctx->essid = dev->essid;
	if (active) {
		ctx->probe = io_buffer_alloc(128);
		if (!ctx->probe) {
			dev->keep_mgmt = ctx->old_keep_mgmt;
			free(ctx->beacons);
			free(ctx);
			return nullptr;
		}
		io_buffer_reserve(ctx->probe, WLAN_HDR_LEN);
		uint8_t* start = iob_byte(ctx->probe->data);
		uint8_t* end = wlan_marshal_request_info(dev, start);
		(void)io_buffer_put(ctx->probe, static_cast<size_t>(end - start));
	}
	ctx->ticks_start = ctx->ticks_channel = now32();
	ctx->hop_time = active ? SCAN_HOP_ACTIVE : SCAN_HOP_PASSIVE;
	ctx->hop_step = 5;
	while (ctx->hop_step > 1 && dev->nr_channels % ctx->hop_step == 0)
		ctx->hop_step--;
	dev->channel = 0;
	wlan_config(dev, WLAN_CFG_CHANNEL);
	return ctx;
}

// Returns 0 to be called again, 1 once enough was heard, or a negative error. A named scan with a
// result ends after 1024 ticks, an unnamed one after 2048 to leave time for a stronger network,
// and either gives up at 6144. An error does not free the context or the networks found so far.
int wlan_probe_step(wlan_probe_ctx* ctx) {
	wlan_device* dev = ctx->dev;
	uint32_t now = now32();
	bool found = !list_empty(ctx->beacons);
	if (now - ctx->ticks_start >= SCAN_TOTAL)
		return found ? 1 : ERR(ETIMEDOUT);
	uint32_t gather = SCAN_GATHER_NAMED * (ctx->essid[0] ? 1 : 2);
	if (found && now - ctx->ticks_start >= gather)
		return 1;
	if (now - ctx->ticks_channel >= ctx->hop_time && dev->nr_channels > 0) {
		dev->channel = static_cast<uint8_t>((dev->channel + ctx->hop_step) % dev->nr_channels);
		wlan_config(dev, WLAN_CFG_CHANNEL);
		// The hardware gets its settling time before the probe request is sent, or the request
		// could go out while the radio is still changing channel.
		timer_delay_us(dev->hw->channel_change_time);
		ctx->ticks_channel = now;
		if (ctx->probe) {
			// Sending gives the buffer away, so a copy is made first and kept for the next hop.
			// Storing the copy in ctx before the transmission keeps the context valid if that
			// fails.
			io_buffer* next = io_buffer_alloc(128);
			if (!next)
				return ERR(ENOMEM);
			io_buffer_reserve(next, WLAN_HDR_LEN);
			memcpy(io_buffer_put(next, io_buffer_length(ctx->probe)), ctx->probe->data,
				io_buffer_length(ctx->probe));
			io_buffer* sent = ctx->probe;
			ctx->probe = next;
			int rc = wlan_tx_mgmt(dev, WLAN_STYPE_PROBE_REQ, wlan_broadcast, sent);
			if (rc != 0)
				return rc;
		}
	}
	int signal = 0;
	while (io_buffer* iob = wlan_mgmt_dequeue(dev, &signal)) {
		uint16_t stype = wlan_get16(iob->data) & WLAN_FC_SUBTYPE;
		const uint8_t *ie, *end;
		const uint8_t* ssid = nullptr;
		if ((stype == WLAN_STYPE_BEACON || stype == WLAN_STYPE_PROBE_RESP) && beacon_ies(iob, &ie, &end))
			ssid = wlan_find_ie(ie, end, IE_SSID);
		// A name longer than an ESSID can hold is no network we could name.
		if (!ssid || ssid[1] > WLAN_ESSID_LEN) {
			io_buffer_free(iob);
			continue;
		}
		char essid[WLAN_ESSID_LEN + 1] = {};
		memcpy(essid, ssid + 2, ssid[1]);
		if (ctx->essid[0] && strcmp(ctx->essid, essid) != 0) {
			io_buffer_free(iob);
			continue;
		}
		wlan_network* net = nullptr;
		// Networks are merged by name, not by address: of several stations sharing an ESSID only
		// the strongest is kept. An equal signal replaces the entry, so its beacon stays recent.
		list_for_each_entry(n, ctx->beacons, wlan_network, list)
			if (strcmp(n->essid, essid) == 0)
				net = n;
		if (net && net->signal > signal) {
			io_buffer_free(iob);
			continue;
		}
		if (!net) {
			net = static_cast<wlan_network*>(malloc_zeroed(sizeof(wlan_network)));
			if (!net) {
				io_buffer_free(iob);
				continue;
			}
			memcpy(net->essid, essid, sizeof(essid));
			list_push_back(&net->list, ctx->beacons);
		}
		auto* hdr = static_cast<const wlan_header*>(iob->data);
		memcpy(net->bssid, hdr->addr3, WLAN_ADDR_LEN);
		net->signal = signal;
		net->channel = dev->channel < dev->nr_channels ? dev->channels[dev->channel].channel_nr : 0;
		io_buffer_free(net->beacon);
		// The network now owns the frame, and wlan_prepare_assoc reads it again when joining. This
		// is why the other paths through the loop free iob and this one does not.
		net->beacon = iob;
		wlan_sec_detect(iob, &net->handshaking, &net->crypto);
		ctx->ticks_beacon = now;
	}
	return 0;
}

void wlan_network_free(wlan_network* net) {
	if (!net)
		return;
	io_buffer_free(net->beacon);
	free(net);
}

void wlan_network_list_free(list_head* list) {
	if (!list)
		return;
	list_for_each_entry_safe(net, tmp, list, wlan_network, list) {
		list_del(&net->list);
		wlan_network_free(net);
	}
	free(list);
}

// Consumes the context and hands the list to the caller, who releases it with
// wlan_network_list_free. Restoring keep_mgmt here stops beacons piling up once the scan no longer
// drains the queue.
list_head* wlan_probe_finish_all(wlan_probe_ctx* ctx) {
	if (!ctx)
		return nullptr;
	list_head* list = ctx->beacons;
	ctx->dev->keep_mgmt = ctx->old_keep_mgmt;
	io_buffer_free(ctx->probe);
	free(ctx);
	return list;
}

// The winner is unlinked before the list is freed, otherwise it would be freed with the rest. On
// equal signals the network found first wins. The caller owns the result, which is null when
// nothing was found.
wlan_network* wlan_probe_finish_best(wlan_probe_ctx* ctx) {
	list_head* list = wlan_probe_finish_all(ctx);
	if (!list)
		return nullptr;
	wlan_network* best = nullptr;
	list_for_each_entry(net, list, wlan_network, list)
		if (!best || net->signal > best->signal)
			best = net;
	if (best)
		list_del(&best->list);
	wlan_network_list_free(list);
	return best;
}

// Accepts only networks with bit 0x0001 set and 0x0002 clear. A value of 0x0421 passes and turns
// on both short preamble and short slot. The driver is told only when the flags really change.
int wlan_process_capab(wlan_device* dev, uint16_t capab) {
	if (!(capab & 0x0001) || (capab & 0x0002))
		return ERR(ENOSYS);
	uint32_t old = dev->phy_flags;
	dev->phy_flags &= ~(WLAN_PHY_USE_SHORT_PREAMBLE | WLAN_PHY_USE_SHORT_SLOT);
	if (capab & 0x0020)
		dev->phy_flags |= WLAN_PHY_USE_SHORT_PREAMBLE;
	if (capab & 0x0400)
		dev->phy_flags |= WLAN_PHY_USE_SHORT_SLOT;
	if (dev->phy_flags != old)
		wlan_config(dev, WLAN_CFG_PHY_PARAMS);
	return 0;
}

// Applies a list of elements to the device: name, rates, channels and timing flags. Changes to the
// rate and timing flags are collected and sent to the driver in one call at the end, whereas
// channel changes take effect during the walk. Unknown elements are skipped.
int wlan_process_ie(wlan_device* dev, const uint8_t* ie, const uint8_t* end) {
	if (!ie_fits(ie, end))
		return 0;
	uint16_t old_rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
	uint32_t old_phy = dev->phy_flags;
	int band = dev->channel < dev->nr_channels ? dev->channels[dev->channel].band : WLAN_BAND_2GHZ;
	bool have_rates = false;
	int ds_channel = -1;
	int changed = 0;
	for (const uint8_t* p = ie; p && ie_fits(p, end); p = ie_next(p, end)) {
		uint8_t len = p[1];
		const uint8_t* body = p + 2;
		switch (p[0]) {
		case IE_SSID:
			if (len <= WLAN_ESSID_LEN) {
				memset(dev->essid, 0, sizeof(dev->essid));
				memcpy(dev->essid, body, len);
			}
			break;
		case IE_RATES:
		case IE_EXT_RATES:
			// The first rate element discards the old list and the extended one then appends to
			// it. Without any rate element the existing rates stay untouched.
			if (!have_rates) {
				have_rates = true;
				dev->nr_rates = 0;
				dev->basic_rates = 0;
			}
			for (unsigned int i = 0; i < len && dev->nr_rates < WLAN_MAX_RATES; i++) {
				if (body[i] & 0x80)
					dev->basic_rates |= 1u << dev->nr_rates;
				dev->rates[dev->nr_rates++] = static_cast<uint16_t>((body[i] & 0x7f) * 5);
			}
			break;
		case IE_DS:
			// An empty element names no channel.
			if (len < 1)
				break;
			if (ds_channel >= 0 && dev->channel < dev->nr_channels &&
				dev->channels[dev->channel].channel_nr == ds_channel)
				break;
			ds_channel = body[0];
			wlan_change_channel(dev, body[0]);
			break;
		case IE_COUNTRY:
			// The country string alone is three bytes.
			if (len < 3)
				break;
			dev->nr_channels = 0;
			// Three bytes of country string come first, then triplets of first channel, count and
			// power. A length of 9 holds (9 - 3) / 3 = 2 triplets; leftover padding bytes are
			// ignored by the division.
			for (unsigned int t = 0; t < (len - 3u) / 3; t++) {
				const uint8_t* triplet = body + 3 + 3 * t;
				if (triplet[0] <= 200)
					wlan_add_channels(dev, triplet[0], triplet[1], triplet[2]);
			}
			wlan_filter_hw_channels(dev);
			break;
		case IE_ERP:
			if (len < 1)
				break;
			dev->phy_flags &= ~(WLAN_PHY_USE_PROTECTION | WLAN_PHY_USE_SHORT_PREAMBLE);
			if (body[0] & 0x02)
				dev->phy_flags |= WLAN_PHY_USE_PROTECTION;
			if (!(body[0] & 0x04))
				dev->phy_flags |= WLAN_PHY_USE_SHORT_PREAMBLE;
			break;
		default:
			break;
		}
	}
	if (have_rates) {
		const wlan_hw_caps* hw = dev->hw;
		unsigned int kept = 0;
		uint32_t basic = 0;
		// Drops rates the hardware lacks in this band. A basic rate is a bit at the rate's index,
		// so the mask is rebuilt with the new positions: if index 0 is dropped, a basic rate at
		// index 1 moves to bit 0.
		for (unsigned int i = 0; i < dev->nr_rates; i++) {
			bool listed = false;
			for (int j = 0; hw && j < hw->nr_rates[band] && j < static_cast<int>(WLAN_MAX_RATES); j++)
				if (hw->rates[band][j] == dev->rates[i])
					listed = true;
			if (!listed)
				continue;
			if (dev->basic_rates & (1u << i))
				basic |= 1u << kept;
			dev->rates[kept++] = dev->rates[i];
		}
		dev->nr_rates = static_cast<uint8_t>(kept);
		dev->basic_rates = basic;
		dev->rate = 0;
		for (unsigned int i = 0; i < kept; i++)
			if (dev->rates[i] == old_rate) {
				dev->rate = static_cast<uint8_t>(i);
				break;
			}
		// Insertion sort into ascending order. The basic bits and the selected index refer to
		// positions, so both move with their entries at each shift; sorting the values alone would
		// attach them to other rates.
		for (unsigned int i = 1; i < kept; i++) {
			uint16_t value = dev->rates[i];
			bool is_basic = (dev->basic_rates >> i) & 1;
			bool rate_moves = dev->rate == i;
			unsigned int j = i;
			for (; j > 0 && dev->rates[j - 1] > value; j--) {
				dev->rates[j] = dev->rates[j - 1];
				uint32_t bit = (dev->basic_rates >> (j - 1)) & 1;
				dev->basic_rates = (dev->basic_rates & ~(1u << j)) | (bit << j);
				if (dev->rate == j - 1 && !rate_moves)
					dev->rate = static_cast<uint8_t>(j);
			}
			dev->rates[j] = value;
			dev->basic_rates = (dev->basic_rates & ~(1u << j)) | (static_cast<uint32_t>(is_basic) << j);
			if (rate_moves)
				dev->rate = static_cast<uint8_t>(j);
		}
		wlan_set_rtscts_rate(dev);
		uint16_t new_rate = dev->rate < dev->nr_rates ? dev->rates[dev->rate] : 0;
		if (new_rate != old_rate)
			changed |= WLAN_CFG_RATE;
	}
	// The hardware limits are applied after the walk because a network may have asked for short
	// preamble or short slot that this adapter cannot do.
	if (dev->hw && (dev->hw->flags & WLAN_HW_NO_SHORT_PREAMBLE))
		dev->phy_flags &= ~WLAN_PHY_USE_SHORT_PREAMBLE;
	if (dev->hw && (dev->hw->flags & WLAN_HW_NO_SHORT_SLOT))
		dev->phy_flags &= ~WLAN_PHY_USE_SHORT_SLOT;
	if (dev->phy_flags != old_phy)
		changed |= WLAN_CFG_PHY_PARAMS;
	if (changed)
		wlan_config(dev, changed);
	return 0;
}

// Loads the chosen network's parameters from its kept beacon and sets up its key negotiator. It
// runs before every authentication request, a repeated one included, so it must replace earlier
// state instead of adding to it. On error the caller goes through assoc_fail.
int wlan_prepare_assoc(wlan_device* dev, wlan_network* net) {
	wlan_set_state(dev, WLAN_ASSOCIATED, 0, 0);
	memcpy(dev->bssid, net->bssid, WLAN_ADDR_LEN);
	memcpy(dev->essid, net->essid, sizeof(dev->essid));
	free(dev->rsn_ie);
	dev->rsn_ie = nullptr;
	io_buffer* beacon = net->beacon;
	if (!beacon || io_buffer_length(beacon) < WLAN_BEACON_IE_OFFSET)
		return ERR(EINVAL, 8);
	const uint8_t* body = iob_byte(beacon->data) + WLAN_HDR_LEN;
	uint64_t timestamp = 0;
	for (int i = 7; i >= 0; i--)
		timestamp = (timestamp << 8) | body[i];
	dev->last_beacon_timestamp = timestamp;
	// The air counts the interval in units of 1024 microseconds: a value of 100 becomes 102400,
	// the same unit as the beacon timestamp.
	dev->tx_beacon_interval = static_cast<uint32_t>(wlan_get16(body + 8)) * 1024;
	wlan_change_channel(dev, net->channel);
	int rc = wlan_process_capab(dev, wlan_get16(body + 10));
	if (rc != 0)
		return rc;
	wlan_process_ie(dev, body + 12, iob_byte(beacon->data) + io_buffer_length(beacon));
	dev->rate = 0;
	wlan_config(dev, WLAN_CFG_RATE);
	free_negotiator(dev);
	const wlan_key_negotiator* entry = nullptr;
	for_each_table_entry(e, wlan_key_negotiators)
		if (static_cast<int>(e->type) == net->handshaking) {
			entry = e;
			break;
		}
	if (!entry) {
		if (net->handshaking != WLAN_SECPROT_NONE)
			return ERR(ENOTSUP, static_cast<uint32_t>(net->handshaking));
		return 0;
	}
	// The table entry is only a template. Each join gets its own copy with the private area
	// directly behind it, so a single free releases both and the shared entry is never modified.
	auto* hs = static_cast<wlan_key_negotiator*>(malloc_zeroed(sizeof(wlan_key_negotiator) + static_cast<size_t>(entry->priv_len)));
	if (!hs)
		return ERR(ENOMEM);
	memcpy(hs, entry, sizeof(*hs));
	hs->priv = hs + 1;
	hs->started = 0;
	dev->handshaker = hs;
	if (hs->init) {
		rc = hs->init(dev);
		if (rc < 0)
			return rc;
	}
	return 0;
}

int wlan_send_auth(wlan_device* dev, wlan_network* net, int method) {
	// WLAN_WAITING is set before sending, so a reply that clears it cannot be overwritten
	// afterwards. If sending fails, assoc_fail clears it again.
	dev->state |= WLAN_WAITING;
	io_buffer* iob = io_buffer_alloc(64);
	if (!iob)
		return ERR(ENOMEM);
	io_buffer_reserve(iob, WLAN_HDR_LEN);
	auto* body = static_cast<uint8_t*>(io_buffer_put(iob, 6));
	wlan_put16(body, static_cast<uint16_t>(method));
	wlan_put16(body + 2, 1);
	wlan_put16(body + 4, 0);
	return wlan_tx_mgmt(dev, WLAN_STYPE_AUTH, net->bssid, iob);
}

int wlan_send_assoc(wlan_device* dev, wlan_network* net) {
	dev->state |= WLAN_WAITING;
	io_buffer* iob = io_buffer_alloc(128);
	if (!iob)
		return ERR(ENOMEM);
	io_buffer_reserve(iob, WLAN_HDR_LEN);
	uint16_t capab = 0x0001;
	if (!(dev->hw->flags & WLAN_HW_NO_SHORT_PREAMBLE))
		capab |= 0x0020;
	if (!(dev->hw->flags & WLAN_HW_NO_SHORT_SLOT))
		capab |= 0x0400;
	if (net->crypto != WLAN_CRYPT_NONE)
		capab |= 0x0010;
	uint8_t* start = iob_byte(iob->data);
	wlan_put16(start, capab);
	wlan_put16(start + 2, 1);
	uint8_t* end = wlan_marshal_request_info(dev, start + 4);
	(void)io_buffer_put(iob, static_cast<size_t>(end - start));
	return wlan_tx_mgmt(dev, WLAN_STYPE_ASSOC_REQ, net->bssid, iob);
}

// Takes ownership of the frame: it is either queued for the scan or freed at the end. The frame
// must hold at least a full header, because body_len is an unsigned difference.
void wlan_handle_mgmt(wlan_device* dev, io_buffer* iob, int signal) {
	auto* hdr = static_cast<wlan_header*>(iob->data);
	uint16_t stype = wlan_get16(&hdr->fc) & WLAN_FC_SUBTYPE;
	size_t len = io_buffer_length(iob);
	uint8_t* body = iob_byte(iob->data) + WLAN_HDR_LEN;
	size_t body_len = len - WLAN_HDR_LEN;
	// Frames that answer our join or tear it down count only from the
	// network we are joining or joined.
	bool from_ours = (dev->state & WLAN_PROBED) && memcmp(hdr->addr2, dev->bssid, WLAN_ADDR_LEN) == 0 &&
		memcmp(hdr->addr3, dev->bssid, WLAN_ADDR_LEN) == 0;

	switch (stype) {
	case WLAN_STYPE_AUTH: {
		if ((dev->state & WLAN_AUTHENTICATED) || !from_ours || body_len < 6)
			break;
		uint16_t algorithm = wlan_get16(body), seq = wlan_get16(body + 2), status = wlan_get16(body + 4);
		if (seq & 1) {
			// Replies carry even sequence numbers, so an odd one is refused. Clearing WLAN_WAITING
			// with a nonzero status makes the next association step act at once instead of waiting
			// for the timeout.
			wlan_set_state(dev, WLAN_WAITING, 0, 1);
			break;
		}
		if (status != 0) {
			wlan_set_state(dev, WLAN_WAITING, 0, static_cast<uint16_t>(status & WLAN_STATUS_MASK));
			break;
		}
		if (algorithm == 1) {
			if (!dev->crypto) {
				wlan_set_state(dev, WLAN_WAITING, 0, 1);
				break;
			}
			if (seq == 2) {
				// The challenge is answered by reusing the received frame: sequence 3, status 0,
				// and the addresses turned round. Encryption returns a new buffer, so the original
				// is still freed below. WLAN_WAITING stays set because the final verdict has yet
				// to come.
				wlan_put16(body + 2, 3);
				wlan_put16(body + 4, 0);
				uint8_t a1[WLAN_ADDR_LEN];
				memcpy(a1, hdr->addr1, WLAN_ADDR_LEN);
				memcpy(hdr->addr1, hdr->addr3, WLAN_ADDR_LEN);
				memcpy(hdr->addr2, a1, WLAN_ADDR_LEN);
				io_buffer* reply = dev->crypto->encrypt(dev->crypto, iob);
				if (reply)
					net_device_transmit(dev->netdev, reply);
				break;
			}
		}
		wlan_set_state(dev, WLAN_WAITING, WLAN_AUTHENTICATED, 0);
		break;
	}
	case WLAN_STYPE_ASSOC_RESP:
	case WLAN_STYPE_REASSOC_RESP: {
		if ((dev->state & WLAN_ASSOCIATED) || !from_ours || body_len < 6)
			break;
		(void)wlan_process_capab(dev, wlan_get16(body));
		wlan_process_ie(dev, body + 6, body + body_len);
		uint16_t status = wlan_get16(body + 2);
		if (status != 0) {
			wlan_set_state(dev, WLAN_WAITING, 0, static_cast<uint16_t>(status & WLAN_STATUS_MASK));
			break;
		}
		dev->aid = wlan_get16(body + 4);
		wlan_set_state(dev, WLAN_WAITING, WLAN_ASSOCIATED, 0);
		break;
	}
	case WLAN_STYPE_DISASSOC:
	case WLAN_STYPE_DEAUTH: {
		if (!from_ours || body_len < 2)
			break;
		uint16_t status = static_cast<uint16_t>((wlan_get16(body) & WLAN_STATUS_MASK) | WLAN_IS_REASON);
		wlan_set_state(dev, stype == WLAN_STYPE_DISASSOC ? WLAN_ASSOCIATED : WLAN_AUTHENTICATED, 0, status);
		wlan_autoassociate(dev);
		break;
	}
	case WLAN_STYPE_BEACON:
		if ((dev->state & WLAN_ASSOCIATED) && from_ours && body_len >= 8) {
			uint64_t timestamp = 0;
			for (int i = 7; i >= 0; i--)
				timestamp = (timestamp << 8) | body[i];
			// Smoothed average that gives the newest gap one eighth of the weight. With 102400
			// stored and a gap of 110592 the result is 103424.
			dev->rx_beacon_interval = static_cast<uint32_t>(
				(7 * dev->rx_beacon_interval + static_cast<uint32_t>(timestamp) -
					static_cast<uint32_t>(dev->last_beacon_timestamp)) / 8);
			dev->last_beacon_timestamp = timestamp;
		}
		[[fallthrough]];
	case WLAN_STYPE_PROBE_RESP:
	case WLAN_STYPE_ACTION:
		if (dev->keep_mgmt) {
			auto* info = static_cast<wlan_mgmt_info*>(malloc(sizeof(wlan_mgmt_info)));
			if (!info)
				break;
			info->signal = signal;
			// Signal and frame go onto separate queues, so both must be pushed together and in the
			// same order. The info record is allocated first so that a failure leaves neither
			// queue changed.
			list_push_back(&info->list, &dev->mgmt_info_queue);
			list_push_back(&iob->list, &dev->mgmt_queue);
			return;
		}
		break;
	default:
		break;
	}
	io_buffer_free(iob);
}

// Starts the join from the beginning, abandoning whatever was in progress. It can be called at any
// stage, even in the middle of a scan.
void wlan_autoassociate(wlan_device* dev) {
	if (!(dev->state & WLAN_WORKING))
		process_schedule(&dev->proc_assoc);
	// WLAN_PROBED tells which type ctx has, so it may be cleared only after ctx is released. A
	// scan context goes through the finish function, which also restores keep_mgmt.
	if (dev->state & WLAN_PROBED) {
		free(dev->ctx);
	} else if (dev->ctx) {
		wlan_network_free(wlan_probe_finish_best(static_cast<wlan_probe_ctx*>(dev->ctx)));
	}
	dev->ctx = nullptr;
	wlan_network_free(dev->associating);
	dev->associating = nullptr;
	read_ssid(dev, dev->essid);
	dev->assoc_rc = 0;
	wlan_set_state(dev, WLAN_PROBED, WLAN_WORKING, 0);
}

// One pass of the association process. Each call does at most one stage and returns, so the caller
// is never blocked for a reply. Stages are tested from the earliest missing bit onwards, so losing
// a bit makes the next pass resume there.
void net80211_step_associate(wlan_device* dev) {
	auto* actx = static_cast<wlan_assoc_ctx*>(dev->ctx);
	uint32_t now = now32();
	bool resend = false;

	if (dev->state & WLAN_WAITING) {
		if (!dev->associating || !actx || !(dev->state & WLAN_PROBED) || now - actx->last_packet <= REPLY_TIMEOUT)
			return;
		// Each timeout adds 2 and the limit is 2: the first brings the count to 2 and resends, the
		// second brings it to 4 and fails. A pass that is not a resend resets the count.
		actx->times_tried += 2;
		if (actx->times_tried > 2) {
			assoc_fail(dev, ERR(ETIMEDOUT));
			return;
		}
		resend = true;
	}

	if (!(dev->state & WLAN_PROBED)) {
		if (!dev->ctx) {
			int active = 0;
			if (const setting* s = wlan_setting("active-scan"))
				active = settings_fetch_int_or_zero(nullptr, s) != 0;
			int band = dev->hw->bands;
			if (active)
				band &= ~0x2;
			int rc = wlan_prepare_probe(dev, band, active);
			if (rc != 0) {
				assoc_fail(dev, rc);
				return;
			}
			dev->ctx = wlan_probe_start(dev, dev->essid, active);
			if (!dev->ctx) {
				assoc_fail(dev, ERR(ENOMEM));
				return;
			}
		}
		int rc = wlan_probe_step(static_cast<wlan_probe_ctx*>(dev->ctx));
		if (rc == 0)
			return;
		wlan_network* best = wlan_probe_finish_best(static_cast<wlan_probe_ctx*>(dev->ctx));
		dev->ctx = nullptr;
		if (!best) {
			assoc_fail(dev, rc > 0 ? ERR(ETIMEDOUT) : rc);
			return;
		}
		dev->associating = best;
		// Records that the name was left open, before wlan_prepare_assoc fills dev->essid with the
		// network's own. wlan_apply_settings needs this to tell a chosen name from a configured
		// one.
		if (!dev->essid[0])
			dev->state |= WLAN_AUTO_SSID;
		dev->ctx = malloc_zeroed(sizeof(wlan_assoc_ctx));
		if (!dev->ctx) {
			assoc_fail(dev, ERR(ENOMEM));
			return;
		}
		dev->state |= WLAN_PROBED;
		return;
	}

	if (!actx || !dev->associating) {
		assoc_fail(dev, ERR(EINVAL, 9));
		return;
	}
	if (!(dev->state & WLAN_AUTHENTICATED) && tkip_held(dev, dev->associating)) {
		// The join waits, sending nothing, until the minute is over;
		// meanwhile the link says why it is down.
		int rc = ERR(ENOTSUP, 0x10 | WLAN_CRYPT_TKIP);
		// This stage is reached on every pass during the hold, so the error is reported only when
		// it differs from the last one.
		if (dev->assoc_rc != rc) {
			dev->assoc_rc = rc;
			net_device_link_error(dev->netdev, rc);
		}
		return;
	}
	if (!resend)
		actx->times_tried = 0;
	actx->last_packet = now;
	uint16_t status = dev->state & WLAN_STATUS_MASK;
	int rc;
	if (!(dev->state & WLAN_AUTHENTICATED)) {
		if (status != 0) {
			// The mask 0x7d ignores bit 1, so statuses 13 and 15 both match. Either one switches
			// from method 0 to method 1 once; any other refusal, or a second one, ends the
			// attempt.
			if (actx->method == 0 && (dev->state & 0x7d) == 13)
				actx->method = 1;
			else {
				assoc_fail(dev, 0);
				return;
			}
		}
		rc = wlan_prepare_assoc(dev, dev->associating);
		if (rc == 0)
			rc = wlan_send_auth(dev, dev->associating, actx->method);
		if (rc != 0)
			assoc_fail(dev, rc);
		return;
	}
	if (!(dev->state & WLAN_ASSOCIATED)) {
		if (status != 0) {
			assoc_fail(dev, 0);
			return;
		}
		wlan_key_negotiator* hs = dev->handshaker;
		// A repeated association request comes through here again; the started flag keeps the
		// negotiator from being started twice and also tells free_negotiator to stop it.
		if (hs && hs->start && !hs->started) {
			rc = hs->start(dev);
			if (rc < 0) {
				assoc_fail(dev, rc);
				return;
			}
			hs->started = 1;
		}
		rc = wlan_send_assoc(dev, dev->associating);
		if (rc != 0)
			assoc_fail(dev, rc);
		return;
	}
	if (!(dev->state & WLAN_CRYPTO_SYNCED)) {
		wlan_key_negotiator* hs = dev->handshaker;
		if (!hs || !hs->step) {
			dev->state |= WLAN_CRYPTO_SYNCED;
			return;
		}
		rc = hs->step(dev);
		if (rc < 0) {
			if (dev->state & WLAN_ASSOCIATED)
				dev->assoc_rc = rc;
			assoc_fail(dev, rc);
			return;
		}
		if (rc == 0)
			return;
		dev->assoc_rc = 0;
		dev->state |= WLAN_CRYPTO_SYNCED;
		return;
	}
	// Everything is in place, so the link error is cleared and the data of the join released.
	// Clearing WLAN_WORKING lets a later wlan_autoassociate schedule the process again. Rate
	// control is rebuilt because the join may have changed the rate list it works on.
	net_device_link_error(dev->netdev, 0);
	dev->state &= static_cast<uint16_t>(~WLAN_WORKING);
	dev->assoc_rc = 0;
	dev->assoc_failures = 0;
	free(dev->ctx);
	dev->ctx = nullptr;
	wlan_network_free(dev->associating);
	dev->associating = nullptr;
	wlan_rc_free(dev->rctl);
	dev->rctl = wlan_rc_init(dev);
	process_unschedule(&dev->proc_assoc);
}

// Runs when settings change and rejoins only where needed. A negotiator that cannot take over a
// new key in place returns a negative value and forces a rejoin; otherwise only a changed name
// does. The failure count is reset first, so a device that had given up gets a full set of
// attempts.
int wlan_apply_settings() {
	for_each_netdev(netdev) {
		wlan_device* dev = wlan_device_of_netdev(netdev);
		if (!dev || !netdev_is_open(netdev) || (dev->state & WLAN_NO_ASSOC))
			continue;
		if (dev->handshaker && dev->handshaker->change_key && dev->handshaker->change_key(dev) < 0) {
			dev->assoc_failures = 0;
			wlan_autoassociate(dev);
			continue;
		}
		char ssid[WLAN_ESSID_LEN + 1];
		read_ssid(dev, ssid);
		// With no name configured and the current one picked by the scan, the two strings differ
		// although nothing changed; without this test each settings update would drop the link.
		if (!ssid[0] && (dev->state & WLAN_AUTO_SSID))
			continue;
		if (strcmp(ssid, dev->essid) != 0) {
			dev->assoc_failures = 0;
			wlan_autoassociate(dev);
		}
	}
	return 0;
}

TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_NET80211) settings_applicator wlan_settings_applicator = {
	wlan_apply_settings,
};

} // namespace nimb
