// The descriptor blocks of the Atheros 802.11n driver and its receive path.
// Below the AR9003 family the chip fills a chain of AR5416 receive
// descriptors; the AR9003 chips take receive buffers one by one through the
// receive descriptor pointer (their receive FIFO) and write each frame's
// status at the start of its buffer.  Every length and status the chip
// writes back is checked before the buffer is given away.
#include "drivers/wireless/ath11n/ath11n.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/wireless/ath11n/ath11n_common.h"
#include "net/netdevice.h"
#include "net/wireless/net80211.h"

namespace nimb {

FILE_NUMBER(FILENO_ath11n);

namespace {

constexpr uint32_t RX_DESC_LEN = 96;
constexpr uint32_t RX_FRAME_ROOM = 1926;
constexpr uint32_t PAGE_LIMIT = 0xf9f;
// The in-buffer status of the AR9003 chips: word 0 carries the vendor, a
// clear transmit bit and the status length in words.
constexpr uint32_t RXS_SIGNATURE = 0x168c0000;
constexpr uint32_t RXS_WORDS = 12;
// One run of the receive tasklet takes at most this many buffers; what is
// left waits for the next receive interrupt.
constexpr unsigned int RX_RUN_LIMIT = 4 * ATH11N_RXBUF;

bool edma(const ath11n_softc* sc) { return ath11n_is_ar9003(sc->sc_ah); }

uint32_t* desc_words(ath11n_buf* bf) { return static_cast<uint32_t*>(bf->bf_desc); }
volatile uint32_t* status_words(ath11n_buf* bf) { return static_cast<volatile uint32_t*>(bf->bf_mpdu->data); }

// A receive buffer whose bus address is aligned to the cache line and lies
// below 4 GiB.
io_buffer* rx_iob_alloc(ath11n_softc* sc, uint32_t* address) {
	uint32_t size = sc->sc_ah->common.rx_buffer_size;
	uint32_t align = sc->sc_ah->common.cache_line_size ? sc->sc_ah->common.cache_line_size : 1;
	io_buffer* iob = io_buffer_alloc_rx(size + align - 1, sc->dma);
	if (!iob)
		return nullptr;
	uint64_t bus = dma_address(&iob->map, iob->data);
	if (bus + size + align > (uint64_t{1} << 32)) {
		io_buffer_free_rx(iob);
		return nullptr;
	}
	uint32_t a = static_cast<uint32_t>(bus);
	if (uint32_t rest = a % align) {
		io_buffer_reserve(iob, align - rest);
		a += align - rest;
	}
	*address = a;
	return iob;
}

// Decodes a buffer's status: 0, EINPROGRESS while the chip has not filled
// it, EPROTO for an AR9003 status that is not one.
int rx_status_get(ath11n_softc* sc, ath11n_buf* bf, ath11n_rx_status* rs) {
	ath_hw_context* hw = sc->sc_ah;
	*rs = {};
	if (!edma(sc))
		return ath11n_mac_rx_desc_process(hw, bf->bf_desc, rs);
	volatile uint32_t* w = status_words(bf);
	int rc = ath11n_mac_rx_status_decode(hw, w + 1, rs);
	if (rc)
		return rc;
	uint32_t w0 = w[0];
	if ((w0 & 0xffff8000) != RXS_SIGNATURE || (w0 & 0xff) != RXS_WORDS)
		return ERR(EPROTO, 73);
	return 0;
}

// The rate-table index of a received rate code among the current band's
// entries, or -1.
int rx_rate_index(ath11n_softc* sc, uint8_t code) {
	ath_hw_context* hw = sc->sc_ah;
	int band = (hw->curchan && ath11n_chan_5ghz(hw->curchan)) ? WLAN_BAND_5GHZ : WLAN_BAND_2GHZ;
	unsigned int first = band == WLAN_BAND_5GHZ ? 4 : 0;
	int count = sc->hwinfo ? sc->hwinfo->nr_rates[band] : 0;
	for (int i = 0; i < count && first + i < ATH11N_NUM_RATES; i++) {
		const ath11n_rate& r = sc->rates[first + i];
		if (r.hw_value == code || (r.hw_value_short && r.hw_value_short == code))
			return static_cast<int>(first + i);
	}
	return -1;
}

void antenna_follow(ath11n_softc* sc, uint8_t antenna) {
	if (antenna == sc->defant) {
		sc->rxotherant = 0;
		return;
	}
	if (++sc->rxotherant > 2) {
		ath11n_hw_antenna_set(sc->sc_ah, antenna);
		sc->defant = antenna;
		sc->rxotherant = 0;
	}
}

void rx_recycle(ath11n_softc* sc, ath11n_buf* bf) {
	list_del(&bf->list);
	list_push_back(&bf->list, &sc->rxbuf);
	ath11n_rx_buf_link(sc, bf);
	sc->sc_ah->ops.rx_enable(sc->sc_ah);
}

} // namespace

// ---------------------------------------------------------------- descriptor blocks

int ath11n_desc_dma_setup(ath11n_softc* sc, ath11n_desc_dma* dd, list_head* head, const char*, unsigned int nbuf,
	unsigned int ndesc, bool is_tx) {
	ath_hw_context* hw = sc->sc_ah;
	list_init(head);
	uint32_t desc_len = is_tx ? hw->caps.tx_desc_len : RX_DESC_LEN;
	if (desc_len % 4 || !desc_len)
		return ERR(ENOMEM, 69);
	bool split = hw->caps.hw_caps & ATH11N_CAP_4KB_SPLITTRANS;
	uint32_t group = desc_len * ndesc;
	uint32_t len = group * nbuf + (split ? 0 : desc_len);
	*dd = {};
	void* block = dma_buffer_alloc(sc->dma, &dd->dd_map, len, 16);
	auto* bufs = static_cast<ath11n_buf*>(malloc_zeroed(nbuf * sizeof(ath11n_buf)));
	uint64_t bus = block ? dma_address(&dd->dd_map, block) : 0;
	if (!block || !bufs || bus + len > (uint64_t{1} << 32)) {
		if (block)
			dma_buffer_free(&dd->dd_map, block, len);
		free(bufs);
		*dd = {};
		return ERR(ENOMEM, 70);
	}
	memset(block, 0, len);
	dd->dd_desc = block;
	dd->dd_desc_paddr = static_cast<uint32_t>(bus);
	dd->dd_desc_len = len;
	dd->dd_bufptr = bufs;
	uint32_t offset = 0;
	for (unsigned int i = 0; i < nbuf; i++) {
		if (!split) {
			while (((dd->dd_desc_paddr + offset) & 0xfff) > PAGE_LIMIT)
				offset += group;
		}
		if (offset + group > len) {
			// The spare descriptor was not enough to keep every one
			// inside its page.
			ath11n_desc_dma_cleanup(sc, head, dd);
			return ERR(ENOMEM, 80);
		}
		ath11n_buf* bf = &bufs[i];
		bf->bf_desc = static_cast<uint8_t*>(block) + offset;
		bf->bf_daddr = dd->dd_desc_paddr + offset;
		list_push_back(&bf->list, head);
		offset += group;
	}
	return 0;
}

void ath11n_desc_dma_cleanup(ath11n_softc*, list_head* head, ath11n_desc_dma* dd) {
	if (dd->dd_desc)
		dma_buffer_free(&dd->dd_map, dd->dd_desc, dd->dd_desc_len);
	free(dd->dd_bufptr);
	list_init(head);
	*dd = {};
}

// ---------------------------------------------------------------- receive

int ath11n_rx_init(ath11n_softc* sc, unsigned int nbufs) {
	ath_common* common = &sc->sc_ah->common;
	sc->sc_flags &= ~ATH11N_SC_RXFLUSH;
	common->rx_buffer_size = RX_FRAME_ROOM + sc->sc_ah->caps.rx_status_len;
	int rc = ath11n_desc_dma_setup(sc, &sc->rxdma, &sc->rxbuf, "rx", nbufs, 1, false);
	if (rc) {
		ath11n_rx_cleanup(sc);
		return rc;
	}
	list_for_each_entry(bf, &sc->rxbuf, ath11n_buf, list) {
		bf->bf_mpdu = rx_iob_alloc(sc, &bf->bf_buf_addr);
		if (!bf->bf_mpdu) {
			ath11n_rx_cleanup(sc);
			return ERR(ENOMEM, 71);
		}
	}
	sc->rxlink = nullptr;
	return 0;
}

void ath11n_rx_cleanup(ath11n_softc* sc) {
	if (sc->rxdma.dd_desc) {
		list_for_each_entry(bf, &sc->rxbuf, ath11n_buf, list) {
			if (bf->bf_mpdu)
				io_buffer_free_rx(bf->bf_mpdu);
			bf->bf_mpdu = nullptr;
		}
	}
	ath11n_desc_dma_cleanup(sc, &sc->rxbuf, &sc->rxdma);
	sc->rxlink = nullptr;
}

void ath11n_rx_buf_link(ath11n_softc* sc, ath11n_buf* bf) {
	ath_hw_context* hw = sc->sc_ah;
	bf->bf_stale = 0;
	if (edma(sc)) {
		// The status the chip will write starts out not done.
		memset(bf->bf_mpdu->data, 0, hw->caps.rx_status_len);
		wmb();
		ath11n_mac_rx_buf_put(hw, bf->bf_buf_addr);
		return;
	}
	uint32_t* ds = desc_words(bf);
	ds[0] = 0;
	ds[1] = bf->bf_buf_addr;
	ar9002_rx_desc_setup(hw, ds, hw->common.rx_buffer_size, 0);
	wmb();
	if (!sc->rxlink)
		ath11n_mac_rx_buf_put(hw, bf->bf_daddr);
	else
		*sc->rxlink = bf->bf_daddr;
	sc->rxlink = &ds[0];
}

uint32_t ath11n_rx_filter_compute(ath11n_softc* sc) {
	return (ath11n_hw_rx_filter_get(sc->sc_ah) & (ATH11N_RX_FILTER_PHYERR | ATH11N_RX_FILTER_PHYRADAR)) |
	       ATH11N_RX_FILTER_UCAST | ATH11N_RX_FILTER_MCAST | ATH11N_RX_FILTER_BCAST | ATH11N_RX_FILTER_BEACON;
}

int ath11n_rx_start(ath11n_softc* sc) {
	ath_hw_context* hw = sc->sc_ah;
	if (!list_empty(&sc->rxbuf)) {
		sc->rxlink = nullptr;
		list_for_each_entry(bf, &sc->rxbuf, ath11n_buf, list)
			ath11n_rx_buf_link(sc, bf);
		// The AR9003 FIFO already holds every buffer in order.
		if (!edma(sc))
			ath11n_mac_rx_buf_put(hw, list_first_entry(&sc->rxbuf, ath11n_buf, list)->bf_daddr);
		hw->ops.rx_enable(hw);
	}
	ath11n_hw_rx_filter_set(hw, ath11n_rx_filter_compute(sc));
	ath_bssid_mask_write(&hw->common);
	ath11n_hw_station_mode_set(hw);
	ath11n_hw_mcast_filter_set(hw, 0xffffffff, 0xffffffff);
	ath11n_mac_pcu_receive_start(hw, sc->sc_flags & ATH11N_SC_OFFCHANNEL);
	return 0;
}

bool ath11n_rx_stop(ath11n_softc* sc) {
	ath_hw_context* hw = sc->sc_ah;
	ath11n_mac_pcu_receive_stop(hw);
	ath11n_hw_rx_filter_set(hw, 0);
	bool reset = false;
	bool stopped = ath11n_mac_rx_dma_stop(hw, &reset);
	sc->rxlink = nullptr;
	return stopped && !reset;
}

void ath11n_rx_flush(ath11n_softc* sc) {
	sc->sc_flags |= ATH11N_SC_RXFLUSH;
	ath11n_rx_tasklet(sc, true);
	sc->sc_flags &= ~ATH11N_SC_RXFLUSH;
}

void ath11n_rx_tasklet(ath11n_softc* sc, bool flush) {
	ath_hw_context* hw = sc->sc_ah;
	wlan_device* dev = sc->dev;
	uint32_t room = hw->common.rx_buffer_size - hw->caps.rx_status_len;
	uint32_t status_len = hw->caps.rx_status_len;
	int rix = 0;
	for (unsigned int run = 0; run < RX_RUN_LIMIT; run++) {
		if ((sc->sc_flags & ATH11N_SC_RXFLUSH) && !flush)
			break;
		ath11n_buf* bf = list_first_entry(&sc->rxbuf, ath11n_buf, list);
		if (!bf) {
			sc->rxlink = nullptr;
			break;
		}
		ath11n_rx_status rs;
		int rc = rx_status_get(sc, bf, &rs);
		bool looked_ahead = false;
		if (error_is(rc, POSIX_EINPROGRESS)) {
			if (edma(sc))
				break;
			if (bf->list.next == &sc->rxbuf) {
				sc->rxlink = nullptr;
				break;
			}
			ath11n_rx_status next;
			ath11n_buf* nbf = list_entry(bf->list.next, ath11n_buf, list);
			if (error_is(rx_status_get(sc, nbf, &next), POSIX_EINPROGRESS))
				break;
			// The chip has moved past this one: it completed with
			// nothing in it, and the checks below recycle it.
			rs = {};
			looked_ahead = true;
		} else if (rc) {
			wlan_rx_error(dev, nullptr, rc);
			rx_recycle(sc, bf);
			continue;
		}
		if (flush) {
			rx_recycle(sc, bf);
			continue;
		}
		if (rs.rs_datalen == 0 || rs.rs_datalen > room) {
			if (!looked_ahead)
				wlan_rx_error(dev, nullptr, ERR(EPROTO, 72));
			rx_recycle(sc, bf);
			continue;
		}
		if (!rs.rs_more) {
			if (rs.rs_status & ATH11N_RXERR_PHY) {
				rx_recycle(sc, bf);
				continue;
			}
			uint8_t fatal = hw->is_monitoring ? 0xe6 : 0xe7;
			if (rs.rs_status & fatal) {
				rx_recycle(sc, bf);
				continue;
			}
			rix = rx_rate_index(sc, rs.rs_rate);
			if (rix < 0) {
				rix = 0;
				rx_recycle(sc, bf);
				continue;
			}
		}
		uint32_t address = 0;
		io_buffer* fresh = rx_iob_alloc(sc, &address);
		if (!fresh) {
			rx_recycle(sc, bf);
			continue;
		}
		io_buffer* iob = bf->bf_mpdu;
		dma_unmap_region(&iob->map);
		io_buffer_put(iob, rs.rs_datalen + status_len);
		(void)io_buffer_pull(iob, status_len);
		bf->bf_mpdu = fresh;
		bf->bf_buf_addr = address;
		antenna_follow(sc, rs.rs_antenna);
		wlan_rx(dev, iob, rs.rs_rssi, sc->rates[rix].bitrate);
		rx_recycle(sc, bf);
	}
}

} // namespace nimb
