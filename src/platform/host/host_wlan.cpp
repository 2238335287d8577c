// The host platform's software wireless device and the access points it
// hears, played from a script (nimb-host --wlan FILE).  The device is an
// ordinary 802.11 driver whose air is a queue: what the stack transmits
// reaches the scripted access points, and what they send (beacons, probe
// responses, authentication and association answers, deauthentications,
// data) is handed to the stack at the next poll.  One access point may
// carry its data to a TAP interface, so that real servers sit behind it.
//
// Script lines:
//   ap BSSID CHANNEL SIGNAL SECURITY NAME   SECURITY: open, wep, wpa-psk,
//                                           wpa2-psk or wpa2-eap; NAME is
//                                           the rest of the line, \xNN
//                                           for any byte
//   tap IFNAME                              the last AP's data to the TAP
//   deauth MILLISECONDS FROM                after the first association,
//                                           the last AP's station gets a
//                                           deauthentication sent as FROM
//                                           (an address, or "ap")
//   capture FILE                            every frame, both ways, as a
//                                           pcap of 802.11 frames
#include "platform/host/host_wlan.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "net/ethernet.h"
#include "net/wireless/net80211.h"

namespace nimb {

FILE_NUMBER(FILENO_host_wlan);

namespace {

constexpr uint64_t TAP_TUNSETIFF = 0x400454ca;
constexpr short TAP_IFF_TAP = 0x0002;
constexpr short TAP_IFF_NO_PI = 0x1000;
constexpr size_t MAX_APS = 8;
constexpr size_t MAX_EVENTS = 8;
// A beacon every 100 TU.
constexpr uint64_t BEACON_TICKS = 105;

constinit char script_path[256] = {};

enum ap_security { SEC_OPEN, SEC_WEP, SEC_WPA_PSK, SEC_WPA2_PSK, SEC_WPA2_EAP };

struct scripted_ap {
	uint8_t bssid[6];
	int channel;
	int signal;
	int security;
	char ssid[33];
	size_t ssid_len;
	int tap_fd;
	bool station_associated;
	uint64_t next_beacon;
};

struct scripted_event {
	uint64_t after_ms;
	uint8_t from[6];
	bool from_ap;
	bool done;
	size_t ap;
};

struct host_wlan {
	device dev;
	wlan_device* wlan;
	scripted_ap aps[MAX_APS];
	size_t nr_aps;
	scripted_event events[MAX_EVENTS];
	size_t nr_events;
	FILE* capture;
	int channel_nr;
	uint16_t seq;
	uint64_t first_assoc;
	bool associated_once;
	list_head air;
};

constinit host_wlan* the_wlan = nullptr;

uint64_t micros() {
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void capture_write(host_wlan* w, const void* data, size_t len) {
	if (!w->capture)
		return;
	uint64_t us = micros();
	uint32_t rec[4] = { static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
		static_cast<uint32_t>(len), static_cast<uint32_t>(len) };
	::fwrite(rec, sizeof(rec), 1, w->capture);
	::fwrite(data, len, 1, w->capture);
	::fflush(w->capture);
}

bool parse_mac(const char* text, uint8_t* mac) {
	unsigned int b[6];
	if (::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<uint8_t>(b[i]);
	return true;
}

size_t parse_name(const char* text, char* out) {
	size_t n = 0;
	while (*text && *text != '\n' && n < 32) {
		unsigned int byte;
		if (text[0] == '\\' && text[1] == 'x' && ::sscanf(text + 2, "%2x", &byte) == 1) {
			out[n++] = static_cast<char>(byte);
			text += 4;
		} else {
			out[n++] = *text++;
		}
	}
	out[n] = '\0';
	return n;
}

// An existing TAP only: the script never creates interfaces.
int open_tap(const char* ifname) {
	char path[96];
	::snprintf(path, sizeof(path), "/sys/class/net/%s/tun_flags", ifname);
	if (::strchr(ifname, '/') || ::access(path, F_OK) != 0)
		return -1;
	int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct ifreq ifr;
	::memset(&ifr, 0, sizeof(ifr));
	::strncpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name) - 1);
	ifr.ifr_flags = TAP_IFF_TAP | TAP_IFF_NO_PI;
	if (::ioctl(fd, TAP_TUNSETIFF, &ifr) < 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

int load_script(host_wlan* w, const char* path) {
	FILE* f = ::fopen(path, "r");
	if (!f)
		return ERR(ENOENT);
	char line[512];
	int rc = 0;
	while (rc == 0 && ::fgets(line, sizeof(line), f)) {
		char word[32], arg[256];
		if (line[0] == '#' || ::sscanf(line, "%31s", word) != 1)
			continue;
		if (::strcmp(word, "ap") == 0 && w->nr_aps < MAX_APS) {
			scripted_ap* ap = &w->aps[w->nr_aps];
			char mac[32], sec[32];
			int consumed = 0;
			if (::sscanf(line, "ap %31s %d %d %31s %n", mac, &ap->channel, &ap->signal, sec, &consumed) != 4 ||
				!parse_mac(mac, ap->bssid)) {
				rc = ERR(EINVAL);
				break;
			}
			ap->security = ::strcmp(sec, "wep") == 0 ? SEC_WEP
				: ::strcmp(sec, "wpa-psk") == 0 ? SEC_WPA_PSK
				: ::strcmp(sec, "wpa2-psk") == 0 ? SEC_WPA2_PSK
				: ::strcmp(sec, "wpa2-eap") == 0 ? SEC_WPA2_EAP
								  : SEC_OPEN;
			ap->ssid_len = parse_name(line + consumed, ap->ssid);
			ap->tap_fd = -1;
			w->nr_aps++;
		} else if (::strcmp(word, "tap") == 0 && w->nr_aps > 0 && ::sscanf(line, "tap %255s", arg) == 1) {
			w->aps[w->nr_aps - 1].tap_fd = open_tap(arg);
			if (w->aps[w->nr_aps - 1].tap_fd < 0)
				rc = ERR(ENODEV);
		} else if (::strcmp(word, "deauth") == 0 && w->nr_aps > 0 && w->nr_events < MAX_EVENTS) {
			scripted_event* ev = &w->events[w->nr_events];
			unsigned int ms;
			if (::sscanf(line, "deauth %u %255s", &ms, arg) != 2) {
				rc = ERR(EINVAL);
				break;
			}
			ev->after_ms = ms;
			ev->ap = w->nr_aps - 1;
			ev->from_ap = ::strcmp(arg, "ap") == 0;
			if (!ev->from_ap && !parse_mac(arg, ev->from)) {
				rc = ERR(EINVAL);
				break;
			}
			w->nr_events++;
		} else if (::strcmp(word, "capture") == 0 && ::sscanf(line, "capture %255s", arg) == 1) {
			w->capture = ::fopen(arg, "wb");
			if (!w->capture) {
				rc = ERR(EIO);
				break;
			}
			// pcap, microseconds, link type 105 (802.11).
			uint32_t header[6] = { 0xa1b2c3d4, 0x00040002, 0, 0, 65535, 105 };
			::fwrite(header, sizeof(header), 1, w->capture);
		}
	}
	::fclose(f);
	return rc;
}

// A frame on the air; its signal rides in the headroom until delivery.
io_buffer* air_alloc(const scripted_ap* ap, size_t len) {
	io_buffer* iob = io_buffer_alloc(sizeof(int) + len);
	if (!iob)
		return nullptr;
	io_buffer_reserve(iob, sizeof(int));
	::memcpy(iob->head, &ap->signal, sizeof(int));
	return iob;
}

// A frame from an access point, heard at the next poll.
void air_send(host_wlan* w, const scripted_ap* ap, uint16_t fc, const uint8_t* dest, const uint8_t* from,
	const void* body, size_t len) {
	io_buffer* iob = air_alloc(ap, WLAN_HDR_LEN + len);
	if (!iob)
		return;
	wlan_header h = {};
	wlan_put16(&h.fc, fc);
	::memcpy(h.addr1, dest, 6);
	::memcpy(h.addr2, from ? from : ap->bssid, 6);
	::memcpy(h.addr3, from ? from : ap->bssid, 6);
	wlan_put16(&h.seq, static_cast<uint16_t>(++w->seq << 4));
	::memcpy(io_buffer_put(iob, sizeof(h)), &h, sizeof(h));
	::memcpy(io_buffer_put(iob, len), body, len);
	list_push_back(&iob->list, &w->air);
}

size_t put_ie(uint8_t* p, uint8_t id, const void* data, size_t len) {
	p[0] = id;
	p[1] = static_cast<uint8_t>(len);
	::memcpy(p + 2, data, len);
	return 2 + len;
}

size_t beacon_body(const scripted_ap* ap, uint8_t* body) {
	uint64_t ts = micros();
	for (int i = 0; i < 8; i++)
		body[i] = static_cast<uint8_t>(ts >> (8 * i));
	wlan_put16(body + 8, 100);
	uint16_t capab = 0x0001 | 0x0020 | 0x0400;
	if (ap->security != SEC_OPEN)
		capab |= 0x0010;
	wlan_put16(body + 10, capab);
	size_t n = 12;
	n += put_ie(body + n, 0, ap->ssid, ap->ssid_len);
	const uint8_t rates[] = { 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24 };
	n += put_ie(body + n, 1, rates, sizeof(rates));
	uint8_t ch = static_cast<uint8_t>(ap->channel);
	n += put_ie(body + n, 3, &ch, 1);
	const uint8_t erp = 0;
	n += put_ie(body + n, 42, &erp, 1);
	const uint8_t ext[] = { 0x30, 0x48, 0x60, 0x6c };
	n += put_ie(body + n, 50, ext, sizeof(ext));
	if (ap->security == SEC_WPA2_PSK || ap->security == SEC_WPA2_EAP) {
		uint8_t akm = ap->security == SEC_WPA2_PSK ? 2 : 1;
		const uint8_t rsn[] = { 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, akm, 0, 0 };
		n += put_ie(body + n, 0x30, rsn, sizeof(rsn));
	} else if (ap->security == SEC_WPA_PSK) {
		const uint8_t wpa[] = { 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0,
			0x00, 0x50, 0xf2, 2 };
		n += put_ie(body + n, 0xdd, wpa, sizeof(wpa));
	}
	return n;
}

void ap_receive(host_wlan* w, const uint8_t* frame, size_t len) {
	if (len < WLAN_HDR_LEN)
		return;
	wlan_header h;
	::memcpy(&h, frame, sizeof(h));
	uint16_t fc = wlan_get16(&h.fc);
	const uint8_t* body = frame + WLAN_HDR_LEN;
	size_t body_len = len - WLAN_HDR_LEN;
	const char* sta = ethernet_format_address(h.addr2);
	for (size_t i = 0; i < w->nr_aps; i++) {
		scripted_ap* ap = &w->aps[i];
		if (ap->channel != w->channel_nr)
			continue;
		bool to_ap = ::memcmp(h.addr1, ap->bssid, 6) == 0;
		if ((fc & WLAN_FC_TYPE) == WLAN_FC_TYPE_DATA) {
			if (!to_ap || !ap->station_associated || ap->tap_fd < 0 || body_len < 8 ||
				(fc & (WLAN_FC_TO_DS | WLAN_FC_FROM_DS)) != WLAN_FC_TO_DS)
				continue;
			uint8_t eth[1600];
			size_t payload = body_len - 8;
			if (payload + 14 > sizeof(eth))
				continue;
			::memcpy(eth, h.addr3, 6);
			::memcpy(eth + 6, h.addr2, 6);
			::memcpy(eth + 12, body + 6, 2);
			::memcpy(eth + 14, body + 8, payload);
			if (::write(ap->tap_fd, eth, payload + 14) < 0)
				::fprintf(stderr, "ap: TAP write failed\n");
			continue;
		}
		if ((fc & WLAN_FC_TYPE) != WLAN_FC_TYPE_MGMT)
			continue;
		uint8_t out[512];
		switch (fc & WLAN_FC_SUBTYPE) {
		case WLAN_STYPE_PROBE_REQ: {
			const uint8_t* ssid = wlan_find_ie(body, body + body_len, 0);
			if (!ssid || (ssid[1] && (ssid[1] != ap->ssid_len || ::memcmp(ssid + 2, ap->ssid, ap->ssid_len))))
				break;
			::fprintf(stderr, "ap: probe request from %s\n", sta);
			air_send(w, ap, WLAN_STYPE_PROBE_RESP, h.addr2, nullptr, out, beacon_body(ap, out));
			break;
		}
		case WLAN_STYPE_AUTH:
			if (!to_ap || body_len < 6)
				break;
			::fprintf(stderr, "ap: authentication request from %s algorithm %d\n", sta, wlan_get16(body));
			wlan_put16(out, wlan_get16(body));
			wlan_put16(out + 2, 2);
			wlan_put16(out + 4, wlan_get16(body) == 0 ? 0 : 13);
			air_send(w, ap, WLAN_STYPE_AUTH, h.addr2, nullptr, out, 6);
			break;
		case WLAN_STYPE_ASSOC_REQ: {
			if (!to_ap)
				break;
			const uint8_t* ssid = body_len >= 4 ? wlan_find_ie(body + 4, body + body_len, 0) : nullptr;
			::fprintf(stderr, "ap: association request from %s for '%.*s'\n", sta, ssid ? ssid[1] : 0,
				ssid ? reinterpret_cast<const char*>(ssid + 2) : "");
			wlan_put16(out, 0x0001 | 0x0020 | 0x0400);
			wlan_put16(out + 2, 0);
			wlan_put16(out + 4, 0xc001);
			size_t n = 6;
			const uint8_t rates[] = { 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24 };
			n += put_ie(out + n, 1, rates, sizeof(rates));
			air_send(w, ap, WLAN_STYPE_ASSOC_RESP, h.addr2, nullptr, out, n);
			ap->station_associated = true;
			if (!w->associated_once) {
				w->associated_once = true;
				w->first_assoc = timer_ticks();
			}
			break;
		}
		case WLAN_STYPE_DISASSOC:
		case WLAN_STYPE_DEAUTH:
			if (to_ap) {
				::fprintf(stderr, "ap: %s from %s\n",
					(fc & WLAN_FC_SUBTYPE) == WLAN_STYPE_DEAUTH ? "deauthentication" : "disassociation", sta);
				ap->station_associated = false;
			}
			break;
		default:
			break;
		}
	}
}

int wlan_sw_open(wlan_device*) { return 0; }

void wlan_sw_close(wlan_device*) {}

int wlan_sw_transmit(wlan_device* dev, io_buffer* iob) {
	host_wlan* w = *static_cast<host_wlan**>(dev->priv);
	capture_write(w, iob->data, io_buffer_length(iob));
	ap_receive(w, iob_byte(iob->data), io_buffer_length(iob));
	wlan_tx_done(dev, iob, 0, 0);
	return 0;
}

void wlan_sw_poll(wlan_device* dev) {
	host_wlan* w = *static_cast<host_wlan**>(dev->priv);
	uint64_t now = timer_ticks();
	for (size_t i = 0; i < w->nr_aps; i++) {
		scripted_ap* ap = &w->aps[i];
		if (now >= ap->next_beacon) {
			ap->next_beacon = now + BEACON_TICKS;
			if (ap->channel == w->channel_nr) {
				uint8_t body[512];
				air_send(w, ap, WLAN_STYPE_BEACON, eth_broadcast, nullptr, body, beacon_body(ap, body));
			}
		}
		if (ap->tap_fd >= 0) {
			for (int n = 0; n < 32; n++) {
				uint8_t eth[1600];
				ssize_t got = ::read(ap->tap_fd, eth, sizeof(eth));
				if (got < 14)
					break;
				const uint8_t* sta = dev->netdev->ll_addr;
				if (!ap->station_associated || (::memcmp(eth, sta, 6) != 0 && !(eth[0] & 1)))
					continue;
				uint8_t body[1600 + 8];
				const uint8_t llc[6] = { 0xaa, 0xaa, 0x03, 0, 0, 0 };
				::memcpy(body, llc, 6);
				::memcpy(body + 6, eth + 12, 2);
				size_t payload = static_cast<size_t>(got) - 14;
				::memcpy(body + 8, eth + 14, payload);
				io_buffer* iob = air_alloc(ap, WLAN_HDR_LEN + 8 + payload);
				if (!iob)
					break;
				wlan_header h = {};
				wlan_put16(&h.fc, WLAN_FC_TYPE_DATA | WLAN_FC_FROM_DS);
				::memcpy(h.addr1, eth, 6);
				::memcpy(h.addr2, ap->bssid, 6);
				::memcpy(h.addr3, eth + 6, 6);
				wlan_put16(&h.seq, static_cast<uint16_t>(++w->seq << 4));
				::memcpy(io_buffer_put(iob, sizeof(h)), &h, sizeof(h));
				::memcpy(io_buffer_put(iob, 8 + payload), body, 8 + payload);
				list_push_back(&iob->list, &w->air);
			}
		}
	}
	for (size_t i = 0; i < w->nr_events; i++) {
		scripted_event* ev = &w->events[i];
		scripted_ap* ap = &w->aps[ev->ap];
		if (ev->done || !w->associated_once || now - w->first_assoc < ev->after_ms * TICKS_PER_SEC / 1000)
			continue;
		ev->done = true;
		uint8_t reason[2];
		wlan_put16(reason, 1);
		::fprintf(stderr, "ap: deauthentication sent as %s\n",
			ethernet_format_address(ev->from_ap ? ap->bssid : ev->from));
		if (ev->from_ap)
			ap->station_associated = false;
		air_send(w, ap, WLAN_STYPE_DEAUTH, dev->netdev->ll_addr, ev->from_ap ? nullptr : ev->from, reason, 2);
	}
	while (io_buffer* iob = list_first_entry(&w->air, io_buffer, list)) {
		list_del(&iob->list);
		int signal;
		::memcpy(&signal, iob->head, sizeof(int));
		capture_write(w, iob->data, io_buffer_length(iob));
		wlan_rx(dev, iob, signal, 10);
	}
}

int wlan_sw_config(wlan_device* dev, int changed) {
	host_wlan* w = *static_cast<host_wlan**>(dev->priv);
	if ((changed & WLAN_CFG_CHANNEL) && dev->channel < dev->nr_channels)
		w->channel_nr = dev->channels[dev->channel].channel_nr;
	return 0;
}

constinit const wlan_driver_operations wlan_sw_operations = {
	wlan_sw_open, wlan_sw_close, wlan_sw_transmit, wlan_sw_poll, nullptr, wlan_sw_config,
};

void free_wlan(host_wlan* w) {
	for (size_t i = 0; i < w->nr_aps; i++)
		if (w->aps[i].tap_fd >= 0)
			::close(w->aps[i].tap_fd);
	if (w->capture)
		::fclose(w->capture);
	while (io_buffer* iob = list_first_entry(&w->air, io_buffer, list)) {
		list_del(&iob->list);
		io_buffer_free(iob);
	}
	::free(w);
}

int wlan_root_probe(root_device* rootdev) {
	if (!script_path[0])
		return 0;
	auto* w = static_cast<host_wlan*>(::calloc(1, sizeof(host_wlan)));
	if (!w)
		return ERR(ENOMEM);
	list_init(&w->air);
	int rc = load_script(w, script_path);
	if (rc != 0) {
		printf("wireless script %s: %s\n", script_path, strerror(rc));
		free_wlan(w);
		return 0;
	}
	wlan_device* dev = wlan_device_alloc(sizeof(host_wlan*));
	if (!dev) {
		free_wlan(w);
		return ERR(ENOMEM);
	}
	*static_cast<host_wlan**>(dev->priv) = w;
	w->wlan = dev;
	snprintf(w->dev.name, sizeof(w->dev.name), "wlan");
	w->dev.driver_name = "softwlan";
	w->dev.desc.bus_type = BUS_TYPE_TAP;
	w->dev.parent = &rootdev->dev;
	list_init(&w->dev.children);
	list_push_back(&w->dev.siblings, &rootdev->dev.children);
	dev->netdev->dev = &w->dev;

	static wlan_hw_caps hw;
	::memset(&hw, 0, sizeof(hw));
	const uint8_t mac[6] = { 0x02, 0x57, 0x4c, 0x00, 0x00, 0x01 };
	::memcpy(hw.hwaddr, mac, 6);
	hw.modes = WLAN_MODE_B | WLAN_MODE_G;
	hw.bands = 0x1;
	hw.signal_type = WLAN_SIGNAL_DBM;
	for (int i = 0; i < 14; i++) {
		hw.channels[i].band = WLAN_BAND_2GHZ;
		hw.channels[i].channel_nr = static_cast<uint8_t>(i + 1);
		hw.channels[i].center_freq = static_cast<uint16_t>(i == 13 ? 2484 : 2412 + 5 * i);
		hw.channels[i].hw_value = static_cast<uint16_t>(i + 1);
	}
	hw.nr_channels = 14;
	const uint16_t rates[] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
	::memcpy(hw.rates[WLAN_BAND_2GHZ], rates, sizeof(rates));
	hw.nr_rates[WLAN_BAND_2GHZ] = 12;
	rc = wlan_device_register(dev, &wlan_sw_operations, &hw);
	if (rc != 0) {
		list_del(&w->dev.siblings);
		wlan_device_free(dev);
		free_wlan(w);
		return rc;
	}
	the_wlan = w;
	return 0;
}

void wlan_root_remove(root_device*) {
	host_wlan* w = the_wlan;
	if (!w)
		return;
	the_wlan = nullptr;
	wlan_device_unregister(w->wlan);
	list_del(&w->dev.siblings);
	wlan_device_free(w->wlan);
	free_wlan(w);
}

constinit const root_driver wlan_root_driver = { wlan_root_probe, wlan_root_remove };

} // namespace

ROOT_DEVICE(wlan_root_device, ROOT_KEY_WLAN, "WLAN", &wlan_root_driver);

int host_wlan_script(const char* path) {
	size_t len = ::strlen(path);
	if (len == 0 || len >= sizeof(script_path))
		return ERR(EINVAL);
	::memcpy(script_path, path, len + 1);
	return 0;
}

} // namespace nimb
