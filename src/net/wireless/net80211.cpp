// The 802.11 device core: the wireless device record, the driver contract,
// the net-device operations, the "802.11" link layer and the receive path.
#include "net/wireless/net80211.h"

#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "core/timer.h"
#include "net/byteorder.h"
#include "net/ethernet.h"

namespace nimb {

FILE_NUMBER(FILENO_net80211);

TABLE_DEFINE(wlan_ciphers);
TABLE_DEFINE(wlan_key_negotiators);

constinit const wlan_driver_operations wlan_null_operations = {};

namespace {

constinit list_head wlan_devices = LIST_HEAD_INIT(wlan_devices);

constexpr uint8_t wlan_llc_snap[6] = { 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00 };
constexpr uint8_t wlan_broadcast[WLAN_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
constexpr uint16_t ETHERTYPE_EAPOL = 0x888e;

wlan_device* wlan_of(net_device* netdev) { return static_cast<wlan_device*>(netdev->priv); }

// The lowest bit of the first octet marks a group address: 01:00:5e:00:00:01 has it,
// 02:00:00:00:00:01 does not. The broadcast address counts as a group too.
bool is_group(const uint8_t* addr) { return (addr[0] & 0x01) != 0; }

int wlan_config(wlan_device* dev, int changed) {
	if (dev->op->config)
		return dev->op->config(dev, changed);
	return 0;
}

void wlan_cipher_free(wlan_cipher** slot) { wlan_sec_free(slot); }

// An EAPOL frame (LLC/SNAP header with its EtherType) may cross before
// the keys are in place.
bool is_eapol(const io_buffer* iob) {
	if (io_buffer_length(iob) < WLAN_HDR_LEN + WLAN_LLC_LEN)
		return false;
	const uint8_t* llc = iob_byte(iob->data) + WLAN_HDR_LEN;
	return memcmp(llc, wlan_llc_snap, sizeof(wlan_llc_snap)) == 0 &&
		((llc[6] << 8) | llc[7]) == ETHERTYPE_EAPOL;
}

int wlan_netdev_open(net_device* netdev) {
	wlan_device* dev = wlan_of(netdev);
	// wlan_device_alloc() installs the empty table, so a device cannot be opened until
	// wlan_device_register() has supplied a driver.
	if (dev->op == &wlan_null_operations)
		return ERR(EFAULT);
	if (dev->op->open) {
		int rc = dev->op->open(dev);
		if (rc != 0)
			return rc;
	}
	dev->assoc_failures = 0;
	if (!(dev->state & WLAN_NO_ASSOC))
		wlan_autoassociate(dev);
	return 0;
}

// Frees what a join in progress holds. dev->ctx has two meanings: before WLAN_PROBED it is a probe
// context, whose best network must be collected and freed; afterwards it is a plain heap block.
// The state therefore has to be intact when this runs, which is why wlan_netdev_close() clears it
// only later.
void wlan_free_join(wlan_device* dev) {
	if (dev->state & WLAN_PROBED) {
		free(dev->ctx);
	} else if (dev->ctx) {
		wlan_network_free(wlan_probe_finish_best(static_cast<wlan_probe_ctx*>(dev->ctx)));
	}
	dev->ctx = nullptr;
	wlan_network_free(dev->associating);
	dev->associating = nullptr;
}

void wlan_netdev_close(net_device* netdev) {
	wlan_device* dev = wlan_of(netdev);
	if (dev->state & WLAN_WORKING)
		process_unschedule(&dev->proc_assoc);
	// This comes before the keys are freed and the state is cleared, since wlan_send_disassoc()
	// refuses to send once WLAN_ASSOCIATED is gone.
	if (dev->state & WLAN_ASSOCIATED)
		wlan_send_disassoc(dev, 3, 0);
	if (dev->handshaker && dev->handshaker->started && dev->handshaker->stop)
		dev->handshaker->stop(dev);
	wlan_cipher_free(&dev->crypto);
	wlan_cipher_free(&dev->gcrypto);
	free(dev->handshaker);
	dev->handshaker = nullptr;
	wlan_free_join(dev);
	net_device_link_down(netdev);
	dev->state = 0;
	list_for_each_entry_safe(iob, tmp, &dev->tx_pending, io_buffer, list) {
		list_del(&iob->list);
		io_buffer_free(iob);
	}
	if (dev->op->close)
		dev->op->close(dev);
}

// Encrypts outgoing data frames once a pairwise key exists. The encrypted copy is not sent from
// here: the original is completed, the copy waits in tx_pending, and wlan_netdev_poll() submits it
// as a frame of its own. The copy must carry WLAN_FC_PROTECTED, or its second pass through here
// would encrypt it again instead of reaching the driver.
int wlan_netdev_transmit(net_device* netdev, io_buffer* iob) {
	wlan_device* dev = wlan_of(netdev);
	if (dev->crypto && io_buffer_length(iob) >= WLAN_HDR_LEN) {
		uint16_t fc = wlan_get16(iob->data);
		if ((fc & WLAN_FC_TYPE) == WLAN_FC_TYPE_DATA && !(fc & WLAN_FC_PROTECTED)) {
			io_buffer* copy = dev->crypto->encrypt(dev->crypto, iob);
			// Nothing has been completed yet, so the original is still with the net device, which
			// gets the error.
			if (!copy)
				return ERR(ENOMEM);
			net_device_transmit_complete(netdev, iob, 0);
			list_push_back(&copy->list, &dev->tx_pending);
			return 0;
		}
	}
	if (!dev->op->transmit)
		return ERR(ENOSYS);
	return dev->op->transmit(dev, iob);
}

void wlan_netdev_poll(net_device* netdev) {
	wlan_device* dev = wlan_of(netdev);
	while (io_buffer* iob = list_first_entry(&dev->tx_pending, io_buffer, list)) {
		// The buffer is unlinked before it is submitted, because the same list node serves to
		// queue it elsewhere.
		list_del(&iob->list);
		net_device_transmit(netdev, iob);
	}
	if (dev->op->poll)
		dev->op->poll(dev);
}

void wlan_netdev_irq(net_device* netdev, int enable) {
	wlan_device* dev = wlan_of(netdev);
	if (dev->op->irq)
		dev->op->irq(dev, enable);
}

constinit const net_device_operations wlan_netdev_operations = {
	wlan_netdev_open, wlan_netdev_close, wlan_netdev_transmit, wlan_netdev_poll, wlan_netdev_irq,
};

int wlan_ll_push(net_device* netdev, io_buffer* iob, const void* ll_dest, const void* ll_source,
	uint16_t net_proto) {
	wlan_device* dev = wlan_of(netdev);
	if (io_buffer_headroom(iob) < WLAN_HDR_LEN + WLAN_LLC_LEN)
		return ERR(ENOBUFS);
	auto* hdr = static_cast<uint8_t*>(io_buffer_push(iob, WLAN_HDR_LEN + WLAN_LLC_LEN));
	if (!(dev->state & WLAN_ASSOCIATED))
		return dev->assoc_rc ? dev->assoc_rc : ERR(ENETUNREACH);
	// Until the keys are agreed only the key exchange itself may leave:
	// anything else would cross a protected network in the clear.
	if (!(dev->state & WLAN_CRYPTO_SYNCED) && ntohs(net_proto) != ETHERTYPE_EAPOL)
		return ERR(ENETUNREACH);
	wlan_header h;
	h.fc = 0;
	wlan_put16(&h.fc, WLAN_FC_TYPE_DATA | WLAN_FC_TO_DS);
	wlan_put16(&h.duration, wlan_frame_duration(dev, 10, dev->rates[dev->rate]));
	// Towards the access point the first address is the receiver on the air, the second the sender
	// and the third the final destination. Frames coming back, in wlan_ll_pull(), have the
	// destination first and the original source third.
	memcpy(h.addr1, dev->bssid, WLAN_ADDR_LEN);
	memcpy(h.addr2, ll_source, WLAN_ADDR_LEN);
	memcpy(h.addr3, ll_dest, WLAN_ADDR_LEN);
	// The sequence number fills the upper 12 bits and the fragment number, zero here, the lower 4.
	// A counter of 5 gives 0x0050; at 4096 the cast drops the carry and the field starts again at
	// 0.
	wlan_put16(&h.seq, static_cast<uint16_t>(++dev->last_tx_seqnr << 4));
	memcpy(hdr, &h, sizeof(h));
	memcpy(hdr + WLAN_HDR_LEN, wlan_llc_snap, sizeof(wlan_llc_snap));
	memcpy(hdr + WLAN_HDR_LEN + 6, &net_proto, 2);
	return 0;
}

// Accepts plain data frames from the access point only; the second argument of ERR() tells the
// refusals apart. The address pointers handed out lie in the header that is then stripped, so they
// stay usable only as long as the buffer does.
int wlan_ll_pull(net_device*, io_buffer* iob, const void** ll_dest, const void** ll_source, uint16_t* net_proto,
	unsigned int* flags) {
	if (io_buffer_length(iob) < WLAN_HDR_LEN + WLAN_LLC_LEN)
		return ERR(EINVAL, 1);
	auto* hdr = static_cast<const wlan_header*>(iob->data);
	uint16_t fc = wlan_get16(&hdr->fc);
	if (fc & WLAN_FC_VERSION)
		return ERR(EINVAL, 2);
	if ((fc & (WLAN_FC_TYPE | WLAN_FC_SUBTYPE)) != WLAN_FC_TYPE_DATA)
		return ERR(EINVAL, 3);
	if ((fc & (WLAN_FC_TO_DS | WLAN_FC_FROM_DS)) != WLAN_FC_FROM_DS)
		return ERR(EINVAL, 4);
	const uint8_t* llc = iob_byte(iob->data) + WLAN_HDR_LEN;
	if (memcmp(llc, wlan_llc_snap, sizeof(wlan_llc_snap)) != 0)
		return ERR(EINVAL, 5);
	memcpy(net_proto, llc + 6, 2);
	*ll_dest = hdr->addr1;
	*ll_source = hdr->addr3;
	*flags = 0;
	if (is_group(hdr->addr1))
		*flags |= LL_MULTICAST;
	if (memcmp(hdr->addr1, wlan_broadcast, WLAN_ADDR_LEN) == 0)
		*flags |= LL_BROADCAST;
	(void)io_buffer_pull(iob, WLAN_HDR_LEN + WLAN_LLC_LEN);
	return 0;
}

void frag_slot_empty(wlan_frag_slot* slot) {
	for (io_buffer*& iob : slot->iob) {
		io_buffer_free(iob);
		iob = nullptr;
	}
	slot->in_use = 0;
}

// Collects the fragments of a frame in a slot and takes over the buffer. A sequence field of
// 0x0123 means fragment 3 of frame 0x012. Fragment 0 opens a slot, and later ones are matched to
// it by frame number.
void wlan_defrag(wlan_device* dev, io_buffer* iob, int signal) {
	auto* hdr = static_cast<const wlan_header*>(iob->data);
	uint16_t fc = wlan_get16(&hdr->fc);
	uint16_t seq = wlan_get16(&hdr->seq);
	unsigned int fragnr = seq & 0x000f;
	uint16_t seqnr = static_cast<uint16_t>(seq >> 4);
	uint32_t now = static_cast<uint32_t>(timer_ticks());

	if (fragnr == 0) {
		wlan_frag_slot* slot = nullptr;
		for (wlan_frag_slot& s : dev->frags) {
			// Unsigned subtraction keeps the age right across a wrap of the tick count: a start of
			// 0xfffffff0 and a present of 0x10 give 0x20.
			if (!s.in_use || now - s.start > WLAN_FRAG_TIMEOUT) {
				frag_slot_empty(&s);
				slot = &s;
				break;
			}
		}
		if (!slot) {
			// All busy and young: the newest makes way.
			slot = &dev->frags[0];
			for (wlan_frag_slot& s : dev->frags)
				if (now - s.start < now - slot->start)
					slot = &s;
			frag_slot_empty(slot);
		}
		slot->in_use = 1;
		slot->seqnr = seqnr;
		slot->start = now;
		slot->iob[0] = iob;
		return;
	}

	wlan_frag_slot* slot = nullptr;
	for (wlan_frag_slot& s : dev->frags)
		if (s.in_use && s.seqnr == seqnr)
			slot = &s;
	if (!slot || slot->iob[fragnr]) {
		// No first fragment, or this fragment twice: the first copy stays.
		io_buffer_free(iob);
		return;
	}
	slot->iob[fragnr] = iob;
	// Only the fragment without this flag starts the rebuild, so the earlier ones must have
	// arrived by then; a gap discards the whole slot.
	if (fc & WLAN_FC_MORE_FRAG)
		return;

	// One header is kept and the others are dropped: fragments of 524, 524 and 124 bytes give 24 +
	// 500 + 500 + 100 = 1124. The subtraction cannot wrap, because wlan_rx() passes on no buffer
	// shorter than a header.
	size_t len = WLAN_HDR_LEN;
	for (unsigned int i = 0; i <= fragnr; i++) {
		// A fragment missing in between: the frame cannot be rebuilt.
		if (!slot->iob[i]) {
			frag_slot_empty(slot);
			return;
		}
		len += io_buffer_length(slot->iob[i]) - WLAN_HDR_LEN;
	}
	io_buffer* whole = io_buffer_alloc(len);
	if (!whole) {
		frag_slot_empty(slot);
		net_device_receive_failed(dev->netdev, nullptr, ERR(ENOMEM));
		return;
	}
	memcpy(io_buffer_put(whole, WLAN_HDR_LEN), slot->iob[0]->data, WLAN_HDR_LEN);
	for (unsigned int i = 0; i <= fragnr; i++) {
		size_t part = io_buffer_length(slot->iob[i]) - WLAN_HDR_LEN;
		memcpy(io_buffer_put(whole, part), iob_byte(slot->iob[i]->data) + WLAN_HDR_LEN, part);
	}
	// The header copied from fragment 0 still announces more fragments. With the flag cleared and
	// fragment number 0, wlan_rx() does not send the rebuilt frame back here.
	uint16_t wfc = static_cast<uint16_t>(wlan_get16(whole->data) & ~WLAN_FC_MORE_FRAG);
	wlan_put16(whole->data, wfc);
	frag_slot_empty(slot);
	wlan_rx(dev, whole, signal, 0);
}

} // namespace

NIMB_TABLE_ATTRIBUTES(link_layer_protocols, LL_PROTOCOL_KEY_NET80211) constinit const link_layer_protocol
	net80211_protocol = {
	"802.11",
	wlan_ll_push,
	wlan_ll_pull,
	eth_init_addr,
	ethernet_format_address,
	eth_mc_hash,
	eth_eth_addr,
	eth_eui64,
	htons(1),
	6,
	6,
	WLAN_HDR_LEN + WLAN_LLC_LEN,
	0,
};

// Allocates the net device, the wireless record and the driver's private area as one block, the
// last rounded up to 8 bytes: 13 becomes 16. If the rounding or the addition wraps, the total
// falls below priv_size and the request is refused.
wlan_device* wlan_device_alloc(size_t priv_size) {
	size_t len = sizeof(wlan_device) + ((priv_size + 7) & ~size_t{7});
	if (len < priv_size)
		return nullptr;
	net_device* netdev = net_device_alloc(len);
	if (!netdev)
		return nullptr;
	netdev->ll_protocol = &net80211_protocol;
	netdev->max_pkt_len = WLAN_MAX_FRAME_LEN;
	netdev->mtu = ETH_DATA_LEN;
	netdev->ll_broadcast = wlan_broadcast;
	netdev_init(netdev, &wlan_netdev_operations);
	auto* dev = static_cast<wlan_device*>(netdev->priv);
	dev->netdev = netdev;
	list_init(&dev->list);
	dev->op = &wlan_null_operations;
	dev->priv = iob_byte(dev) + sizeof(wlan_device);
	static constinit const process_descriptor assoc_desc =
		PROC_DESC(wlan_device, proc_assoc, net80211_step_associate);
	// The process shares the net device's reference count, because the wireless record lies inside
	// the net device's allocation and has no lifetime of its own.
	process_init_stopped(&dev->proc_assoc, &assoc_desc, &netdev->refcnt);
	list_init(&dev->mgmt_queue);
	list_init(&dev->mgmt_info_queue);
	list_init(&dev->tx_pending);
	return dev;
}

// Attaches a driver to an allocated device. The capabilities are copied, so the caller's structure
// need not outlive the call. If net_device_register() fails, the copy stays with the device until
// wlan_device_free() releases it.
int wlan_device_register(wlan_device* dev, const wlan_driver_operations* op, const wlan_hw_caps* hw) {
	net_device* netdev = dev->netdev;
	dev->op = op;
	dev->hw = static_cast<wlan_hw_caps*>(malloc(sizeof(*hw)));
	if (!dev->hw) {
		dev->op = &wlan_null_operations;
		return ERR(ENOMEM);
	}
	memcpy(dev->hw, hw, sizeof(*hw));
	memcpy(netdev->hw_addr, hw->hwaddr, WLAN_ADDR_LEN);
	memcpy(dev->channels, hw->channels, sizeof(dev->channels));
	dev->channel = 0;
	if (!op->irq)
		netdev_irq_unsupported(netdev);
	list_push_back(&dev->list, &wlan_devices);
	int rc = net_device_register(netdev);
	if (rc != 0) {
		list_del(&dev->list);
		list_init(&dev->list);
	}
	return rc;
}

void wlan_device_unregister(wlan_device* dev) {
	net_device_unregister(dev->netdev);
	list_del(&dev->list);
	list_init(&dev->list);
	// The driver's table is dropped only after the net device is unregistered, so that a close
	// during that step can still reach the driver.
	dev->op = &wlan_null_operations;
}

void wlan_device_free(wlan_device* dev) {
	free(dev->hw);
	dev->hw = nullptr;
	wlan_rc_free(dev->rctl);
	dev->rctl = nullptr;
	free(dev->rsn_ie);
	dev->rsn_ie = nullptr;
	wlan_cipher_free(&dev->crypto);
	wlan_cipher_free(&dev->gcrypto);
	free(dev->handshaker);
	dev->handshaker = nullptr;
	wlan_free_join(dev);
	for (wlan_frag_slot& slot : dev->frags)
		frag_slot_empty(&slot);
	while (io_buffer* iob = wlan_mgmt_dequeue(dev, nullptr))
		io_buffer_free(iob);
	netdev_init(dev->netdev, &null_net_device_operations);
	// This comes last: the wireless record lies in the net device's memory, so dev may be gone
	// once the reference is dropped.
	netdev_put(dev->netdev);
}

// Walks the registered devices instead of casting netdev->priv, which would be wrong for a net
// device that is not wireless. A device not yet registered is not found.
wlan_device* wlan_device_of_netdev(net_device* netdev) {
	list_for_each_entry(dev, &wlan_devices, wlan_device, list)
		if (dev->netdev == netdev)
			return dev;
	return nullptr;
}

// Estimates air time in microseconds; rates are in units of 100 kbit/s. Outside the 5 GHz band,
// the four rates tested below use a bit-time formula with a preamble: 10 bytes at rate 10 take 80
// + 202 = 282, or 186 with the short preamble.
uint16_t wlan_frame_duration(wlan_device* dev, size_t bytes, int rate) {
	uint32_t kbps = static_cast<uint32_t>(rate) * 100;
	if (kbps == 0)
		return 0;
	bool five = dev->channel < dev->nr_channels && dev->channels[dev->channel].band == WLAN_BAND_5GHZ;
	if (!five && (rate == 10 || rate == 20 || rate == 55 || rate == 110)) {
		uint32_t t = (8000 * static_cast<uint32_t>(bytes) + kbps - 1) / kbps;
		return static_cast<uint16_t>(t + ((dev->phy_flags & WLAN_PHY_USE_SHORT_PREAMBLE) ? 106 : 202));
	}
	// Other rates are counted in 4-microsecond symbols. Rate 60 carries 24 bits per symbol, so 10
	// bytes need (80 + 21 + 24) / 24 = 5 symbols, and the result is 4 * 5 + 36 = 56.
	uint32_t bits_per_symbol = kbps * 4 / 1000;
	if (bits_per_symbol == 0)
		return 0;
	uint32_t symbols = (8 * static_cast<uint32_t>(bytes) + 21 + bits_per_symbol) / bits_per_symbol;
	return static_cast<uint16_t>(4 * symbols + 36);
}

void wlan_rx_error(wlan_device* dev, io_buffer* iob, int rc) { net_device_receive_failed(dev->netdev, iob, rc); }

void wlan_tx_done(wlan_device* dev, io_buffer* iob, int retries, int rc) {
	if (dev->rctl)
		wlan_rc_update_tx(dev, retries, rc);
	net_device_transmit_complete(dev->netdev, iob, rc);
}

// Packs a status or reason code into a negative error number. Only the low five bits of the code
// fit into bits 8 to 12, so codes 1 and 33 look alike there; the POSIX part, chosen by whether the
// code is below 32, tells them apart.
int wlan_status_error(uint16_t status) {
	uint32_t code = status & WLAN_STATUS_MASK;
	uint32_t posix;
	if (status & WLAN_IS_REASON)
		posix = code < 32 ? POSIX_ECONNRESET : 0x27;
	else
		posix = code < 32 ? POSIX_ECONNREFUSED : POSIX_EHOSTUNREACH;
	uint32_t platform = (status & WLAN_IS_REASON) ? UEFI_ABORTED : UEFI_NO_RESPONSE;
	return -static_cast<int>((posix << 24) | FILENO_net80211 | ((code & 0x1f) << 8) | 0x80u | platform);
}

// Each stage of joining rests on the one before, so clearing one clears those above it: dropping
// WLAN_AUTHENTICATED also drops the association and the key state. Bits in set are applied last
// and win over clear.
void wlan_set_state(wlan_device* dev, uint16_t clear, uint16_t set, uint16_t status) {
	if (clear & WLAN_PROBED)
		clear |= WLAN_AUTHENTICATED;
	if (clear & WLAN_AUTHENTICATED)
		clear |= WLAN_ASSOCIATED;
	if (clear & WLAN_ASSOCIATED)
		clear |= WLAN_CRYPTO_SYNCED;
	// The low byte holds the latest status and is overwritten by each call, even with 0. The state
	// is stored before the driver's config routine runs, so the driver sees the new one.
	dev->state = static_cast<uint16_t>(((dev->state & ~clear) | set) & ~0x00ffu) | (status & 0xff);
	if (clear & WLAN_ASSOCIATED)
		net_device_link_down(dev->netdev);
	if ((clear | set) & WLAN_ASSOCIATED)
		wlan_config(dev, WLAN_CFG_ASSOC);
	if (status != 0) {
		dev->assoc_rc = wlan_status_error(status);
		net_device_link_error(dev->netdev, dev->assoc_rc);
	}
}

int wlan_tx_mgmt(wlan_device* dev, uint16_t fc, const uint8_t* dest, io_buffer* iob) {
	if (io_buffer_headroom(iob) < WLAN_HDR_LEN) {
		io_buffer_free(iob);
		return ERR(ENOBUFS);
	}
	wlan_header h;
	// The flag only asks for encryption and is left out of the plain header. It has to be handled
	// here because wlan_netdev_transmit() encrypts data frames alone.
	wlan_put16(&h.fc, static_cast<uint16_t>(fc & ~WLAN_FC_PROTECTED));
	wlan_put16(&h.duration, wlan_frame_duration(dev, 10, dev->rates[dev->rate]));
	memcpy(h.addr1, dest, WLAN_ADDR_LEN);
	memcpy(h.addr2, dev->netdev->ll_addr, WLAN_ADDR_LEN);
	memcpy(h.addr3, dest, WLAN_ADDR_LEN);
	wlan_put16(&h.seq, static_cast<uint16_t>(++dev->last_tx_seqnr << 4));
	memcpy(io_buffer_push(iob, WLAN_HDR_LEN), &h, sizeof(h));
	if (fc & WLAN_FC_PROTECTED) {
		if (!dev->crypto) {
			io_buffer_free(iob);
			return ERR(EINVAL, 6);
		}
		io_buffer* copy = dev->crypto->encrypt(dev->crypto, iob);
		io_buffer_free(iob);
		if (!copy)
			return ERR(ENOMEM);
		iob = copy;
	}
	// Closing marks the net device closed before its close routine runs,
	// which still says goodbye to the network: that frame goes straight
	// to the driver.
	if (!netdev_is_open(dev->netdev) && dev->op->transmit) {
		// The frame is queued first because this path bypasses net_device_transmit(), while its
		// completion still goes through the net device.
		list_push_back(&iob->list, &dev->netdev->tx_queue);
		int rc = dev->op->transmit(dev, iob);
		if (rc != 0)
			net_device_transmit_complete(dev->netdev, iob, rc);
		return rc;
	}
	return net_device_transmit(dev->netdev, iob);
}

int wlan_send_disassoc(wlan_device* dev, int reason, int deauth) {
	if (!(dev->state & WLAN_ASSOCIATED))
		return ERR(EINVAL);
	// The association is given up before the frame is built, so it ends even if the buffer cannot
	// be allocated or sending fails.
	wlan_set_state(dev, WLAN_ASSOCIATED, 0, 0);
	io_buffer* iob = io_buffer_alloc(64);
	if (!iob)
		return ERR(ENOMEM);
	io_buffer_reserve(iob, WLAN_HDR_LEN);
	wlan_put16(io_buffer_put(iob, 2), static_cast<uint16_t>(reason));
	return wlan_tx_mgmt(dev, deauth ? WLAN_STYPE_DEAUTH : WLAN_STYPE_DISASSOC, dev->bssid, iob);
}

// The result of sending is ignored, so the error is recorded and a new join started even when
// there was no association to end.
void wlan_deauthenticate(wlan_device* dev, int rc) {
	wlan_send_disassoc(dev, 1, 1);
	dev->assoc_rc = rc;
	net_device_link_error(dev->netdev, rc);
	wlan_autoassociate(dev);
}

// dev->channel is an index into dev->channels, not a channel number: with channels 1, 6 and 11,
// asking for 6 stores 1. The driver is told only of a real change, and an unknown number leaves
// the channel as it was.
int wlan_change_channel(wlan_device* dev, int channel_nr) {
	for (unsigned int i = 0; i < dev->nr_channels; i++) {
		if (dev->channels[i].channel_nr != channel_nr)
			continue;
		if (i != dev->channel) {
			dev->channel = static_cast<uint8_t>(i);
			wlan_config(dev, WLAN_CFG_CHANNEL);
		}
		return 0;
	}
	return ERR(ENOENT);
}

// Picks the fastest basic rate that does not exceed the current one. With rates 10, 20, 55 and
// 110, the first two basic, and 55 in use, the result is index 1. If none qualifies, index 0 is
// taken.
void wlan_set_rtscts_rate(wlan_device* dev) {
	uint16_t current = dev->rates[dev->rate];
	int best = -1;
	for (unsigned int i = 0; i < dev->nr_rates; i++) {
		if (!(dev->basic_rates & (1u << i)) || dev->rates[i] > current)
			continue;
		if (best < 0 || dev->rates[i] > dev->rates[best])
			best = static_cast<int>(i);
	}
	dev->rtscts_rate = static_cast<uint8_t>(best < 0 ? 0 : best);
}

void wlan_set_rate_index(wlan_device* dev, int index) {
	if (index < 0 || index >= dev->nr_rates || index == dev->rate)
		return;
	dev->rate = static_cast<uint8_t>(index);
	// The RTS/CTS rate depends on the new rate, so it is settled before the driver is told.
	wlan_set_rtscts_rate(dev);
	wlan_config(dev, WLAN_CFG_RATE);
}

// Frames and their signal records wait in two parallel queues, so both heads must be taken
// together or later frames would get the wrong signal. Without a record, *signal is left
// untouched. The caller owns the returned buffer.
io_buffer* wlan_mgmt_dequeue(wlan_device* dev, int* signal) {
	io_buffer* iob = list_first_entry(&dev->mgmt_queue, io_buffer, list);
	if (!iob)
		return nullptr;
	list_del(&iob->list);
	list_init(&iob->list);
	wlan_mgmt_info* info = list_first_entry(&dev->mgmt_info_queue, wlan_mgmt_info, list);
	if (info) {
		list_del(&info->list);
		if (signal)
			*signal = info->signal;
		free(info);
	}
	return iob;
}

// Entry point for received frames, and it takes over the buffer on all paths. The checks run from
// cheap to costly, then the frame goes to reassembly, management handling or the net device.
void wlan_rx(wlan_device* dev, io_buffer* iob, int signal, int rate) {
	// Every field read below lies in the 24-byte header.
	if (io_buffer_length(iob) < 2) {
		io_buffer_free(iob);
		return;
	}
	uint16_t fc = wlan_get16(iob->data);
	if ((fc & WLAN_FC_VERSION) || (fc & WLAN_FC_TYPE) == WLAN_FC_TYPE_CTRL) {
		io_buffer_free(iob);
		return;
	}
	size_t fcs = (dev->hw && (dev->hw->flags & WLAN_HW_RX_HAS_FCS)) ? 4 : 0;
	if (io_buffer_length(iob) < WLAN_HDR_LEN + fcs) {
		io_buffer_free(iob);
		return;
	}
	auto* hdr = static_cast<const wlan_header*>(iob->data);
	uint16_t seq = wlan_get16(&hdr->seq);
	// The whole field is compared, fragment number included, so a repeated frame is dropped while
	// the next fragment of the same frame passes.
	if (seq == dev->last_rx_seq) {
		io_buffer_free(iob);
		return;
	}
	dev->last_rx_seq = seq;
	if (fcs)
		io_buffer_unput(iob, fcs);

	// Remembered here because fc is read again from the decrypted frame, whose protected flag may
	// differ; the check on data frames below needs to know how the frame arrived.
	bool was_protected = (fc & WLAN_FC_PROTECTED) != 0;
	if (was_protected && memcmp(hdr->addr2, dev->bssid, WLAN_ADDR_LEN) == 0) {
		wlan_cipher* crypto = (is_group(hdr->addr1) && dev->gcrypto) ? dev->gcrypto : dev->crypto;
		io_buffer* plain = crypto ? crypto->decrypt(crypto, iob) : nullptr;
		// Decryption yields a separate buffer, so the original is freed whether or not it worked,
		// and hdr must be taken anew from the plain frame.
		io_buffer_free(iob);
		if (!plain) {
			net_device_receive_failed(dev->netdev, nullptr, ERR(EINVAL, 6));
			return;
		}
		iob = plain;
		if (io_buffer_length(iob) < WLAN_HDR_LEN) {
			io_buffer_free(iob);
			return;
		}
		hdr = static_cast<const wlan_header*>(iob->data);
		fc = wlan_get16(&hdr->fc);
	}

	dev->last_signal = signal;

	// Both tests are needed: the first fragment has number 0 but the flag set, and the last has
	// the flag clear but a number above 0.
	if ((seq & 0x000f) || (fc & WLAN_FC_MORE_FRAG)) {
		wlan_defrag(dev, iob, signal);
		return;
	}

	if ((fc & WLAN_FC_TYPE) == WLAN_FC_TYPE_MGMT) {
		wlan_handle_mgmt(dev, iob, signal);
		return;
	}

	// Data: plain frames only, and only from the network we joined; once
	// a pairwise key is in place, unprotected frames other than the key
	// exchange are refused.
	if ((fc & WLAN_FC_SUBTYPE) != 0 || !(dev->state & WLAN_ASSOCIATED) ||
		memcmp(hdr->addr2, dev->bssid, WLAN_ADDR_LEN) != 0 ||
		(dev->crypto && !was_protected && !is_eapol(iob))) {
		io_buffer_free(iob);
		return;
	}
	if (dev->rctl)
		wlan_rc_update_rx(dev, (fc & WLAN_FC_RETRY) ? 1 : 0, rate);
	net_device_receive(dev->netdev, iob);
}

} // namespace nimb
