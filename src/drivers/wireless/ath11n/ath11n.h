// The Atheros 802.11n PCI driver on the 802.11 stack: its private area
// (`ath11n_softc`), the descriptor rings and buffers, the transmit queue and
// the rate table; the driver core (ath11n_main.cpp), the receive path
// (ath11n_recv.cpp) and the transmit path (ath11n_xmit.cpp).
//
// The system has no interrupt handler: poll runs the periodic jobs, reads
// the interrupt status and runs the deferred work.
#pragma once

#include "core/dma.h"
#include "core/list.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"
#include "drivers/wireless/ath11n/ath11n_mac.h"

namespace nimb {

struct io_buffer;
struct pci_device;
struct wlan_device;
struct wlan_hw_caps;
struct wlan_driver_operations;
struct ath11n_softc;

// One descriptor and what it carries.
struct ath11n_buf {
	list_head list;
	ath11n_buf* bf_lastbf;
	ath11n_buf* bf_next;
	io_buffer* bf_mpdu;
	void* bf_desc;
	uint32_t bf_daddr;
	uint32_t bf_buf_addr;
	// The chip may still hold this descriptor's link word.
	uint32_t bf_stale;
	uint16_t bf_flags;
	struct {
		uint8_t bfs_flags;
		uint8_t bfs_paprd;
		uint64_t bfs_timestamp;
	} bf_state;
};

// A block of descriptors with a buffer record each.  The mapping is how the
// system reaches the block's bus addresses.
struct ath11n_desc_dma {
	void* dd_desc;
	uint32_t dd_desc_paddr;
	uint32_t dd_desc_len;
	ath11n_buf* dd_bufptr;
	dma_mapping dd_map;
};

struct ath11n_txq {
	uint32_t mac80211_qnum;
	uint32_t axq_qnum;
	uint32_t* axq_link;
	list_head axq_q;
	uint32_t axq_depth;
	uint32_t axq_ampdu_depth;
	uint32_t stopped;
	uint32_t axq_tx_inprogress;
	list_head axq_acq;
	list_head txq_fifo[8];
	list_head txq_fifo_pending;
	uint8_t txq_headidx;
	uint8_t txq_tailidx;
	uint32_t pending_frames;
};

struct ath11n_rate {
	uint16_t bitrate;
	uint32_t flags;
	uint16_t hw_value;
	uint16_t hw_value_short;
};

struct ath11n_periodic {
	void (*fn)(ath11n_softc* sc);
	// Milliseconds; 0 is not armed.
	uint32_t due;
};

// sc_flags.
enum : uint32_t {
	ATH11N_SC_INVALID = 0x1,
	ATH11N_SC_OFFCHANNEL = 0x10,
	ATH11N_SC_PREAMBLE_SHORT = 0x20,
	ATH11N_SC_PROTECT = 0x40,
	ATH11N_SC_RXFLUSH = 0x80,
	ATH11N_SC_ANI = 0x4000,
	ATH11N_SC_ASSOC = 0x10000,
};

inline constexpr unsigned int ATH11N_NUM_RATES = 16;
inline constexpr unsigned int ATH11N_RXBUF = 16;
inline constexpr unsigned int ATH11N_TXBUF = 16;
inline constexpr uint32_t ATH11N_RATE_SHORT = 0x4;
// No RSSI seen.
inline constexpr uint32_t ATH11N_RSSI_NONE = 0x127;

struct ath11n_softc {
	wlan_device* dev;
	pci_device* pdev;
	uint32_t chan_idx;
	void (*intr_tq)(ath11n_softc* sc);
	ath_hw_context* sc_ah;
	void* mem;
	uint32_t cachelsz;
	uint32_t intr_status;
	uint32_t sc_flags;
	uint16_t ps_flags;
	uint16_t curtxpow;
	uint16_t txpowlimit;
	uint32_t ps_idle;
	uint8_t defant;
	uint8_t rxotherant;
	uint32_t* rxlink;
	list_head rxbuf;
	ath11n_desc_dma rxdma;
	io_buffer* rx_frag;
	list_head txbuf;
	uint32_t tx_setup;
	ath11n_txq txq;
	ath11n_desc_dma txdma;
	ath11n_txq* tx_data_q;
	wlan_hw_caps* hwinfo;
	ath11n_rate rates[ATH11N_NUM_RATES];
	uint32_t hw_rix;
	ath11n_cal_data caldata;
	uint32_t last_rssi;
	ath11n_periodic tx_wd;
	ath11n_periodic pll_wd;
	// What the system's DMA interface needs besides: the function's DMA
	// device and the mapping of the AR9003 transmit status ring.
	dma_device* dma;
	dma_mapping ts_map;
};

// ath11n_main.cpp
int ath11n_pci_probe(pci_device* pci);
void ath11n_pci_remove(pci_device* pci);
int ath11n_device_init(uint16_t devid, ath11n_softc* sc, uint16_t subsysid, const ath_bus_operations* bus_ops);
void ath11n_device_deinit(ath11n_softc* sc);
void ath11n_softc_deinit(ath11n_softc* sc);
int ath11n_channel_set(ath11n_softc* sc, ath11n_channel* chan);
int ath11n_reset(ath11n_softc* sc, bool retry_tx);
void ath11n_radio_disable(ath11n_softc* sc, wlan_device* dev);
void ath11n_ani_start(ath_common* common);
void ath11n_ani_calibrate(ath11n_softc* sc);
void ath11n_isr(wlan_device* dev);
void ath11n_tasklet(ath11n_softc* sc);
void ath11n_tx_watchdog(ath11n_softc* sc);
void ath11n_pll_check(ath11n_softc* sc);
void ath11n_band_txpower_init(ath11n_softc* sc, int band);
void ath11n_key_cache_init(ath11n_softc* sc);
void ath11n_hw_info_set(ath11n_softc* sc);
// The rate-table index for the stack's current rate (see README, Choices).
uint32_t ath11n_rate_index(const ath11n_softc* sc);
// "now" in milliseconds: timer ticks × 1000 / 1024, truncated.
uint32_t ath11n_now_ms();
extern const wlan_driver_operations ath11n_wlan_operations;
extern const ath_bus_operations ath11n_bus_pci;
void ath11n_pci_cache_line_size(ath_common* common, int* count);
bool ath11n_pci_eeprom_read(ath_common* common, uint32_t offset, uint16_t* value);
void ath11n_pci_ext_sync_enable(ath_common* common);

// ath11n_recv.cpp
int ath11n_desc_dma_setup(ath11n_softc* sc, ath11n_desc_dma* dd, list_head* head, const char* name, unsigned int nbuf,
	unsigned int ndesc, bool is_tx);
void ath11n_desc_dma_cleanup(ath11n_softc* sc, list_head* head, ath11n_desc_dma* dd);
int ath11n_rx_init(ath11n_softc* sc, unsigned int nbufs);
void ath11n_rx_cleanup(ath11n_softc* sc);
void ath11n_rx_buf_link(ath11n_softc* sc, ath11n_buf* bf);
int ath11n_rx_start(ath11n_softc* sc);
bool ath11n_rx_stop(ath11n_softc* sc);
void ath11n_rx_flush(ath11n_softc* sc);
uint32_t ath11n_rx_filter_compute(ath11n_softc* sc);
void ath11n_rx_tasklet(ath11n_softc* sc, bool flush);

// ath11n_xmit.cpp
int ath11n_tx_init(ath11n_softc* sc, unsigned int nbufs);
void ath11n_tx_cleanup(ath11n_softc* sc);
ath11n_txq* ath11n_txq_setup(ath11n_softc* sc, uint32_t qtype, uint32_t subtype);
void ath11n_txq_cleanup(ath11n_softc* sc, ath11n_txq* txq);
int ath11n_tx_start(wlan_device* dev, io_buffer* iob, ath11n_txq* txq);
void ath11n_tx_tasklet(ath11n_softc* sc);
void ath11n_tx_complete_buf(ath11n_softc* sc, io_buffer* iob, const ath11n_tx_status* ts, ath11n_txq* txq);
void ath11n_txq_drain(ath11n_softc* sc, ath11n_txq* txq, bool retry_tx);
bool ath11n_tx_drain_all(ath11n_softc* sc, bool retry_tx);
uint8_t ath11n_tx_chainmask(ath11n_softc* sc, uint8_t chainmask, uint32_t rate);
void ath11n_txq_schedule(ath11n_softc* sc, ath11n_txq* txq);

} // namespace nimb
