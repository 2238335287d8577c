// Rate control: the transmit rate follows the results of the frames sent
// and received at each rate.
#include "core/heap.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Scores each rate by its recent results and moves the device to a better one. wlan_rc_update_tx
// and wlan_rc_update_rx feed rc_update, which stores the result and judges the current rate with
// wlan_rc_goodness. Transmit results are ignored until received frames have let wlan_rc_pick_best
// make a first choice and set started.
enum { RC_TX = 0, RC_RX = 1 };

// Each history word holds 16 results of two bits, newest lowest; count says how many are filled
// and stops at 16.
struct wlan_rc_state {
	uint32_t hist[2][WLAN_MAX_RATES];
	uint8_t count[2][WLAN_MAX_RATES];
	int started;
	int updates;
};

namespace {

int hist_sum(uint32_t word, unsigned int count) {
	int sum = 0;
	for (unsigned int i = 0; i < count; i++)
		sum += static_cast<int>((word >> (2 * i)) & 3);
	return sum;
}

void rc_update(wlan_device* dev, int kind, int idx, int retries, int rc) {
	wlan_rc_state* s = dev->rctl;
	if (idx < 0 || idx >= static_cast<int>(WLAN_MAX_RATES))
		return;
	// 3 is a first-try success, 2 one retry, 1 more retries and 0 a failure.
	uint32_t result = rc != 0 ? 0 : retries == 0 ? 3 : retries == 1 ? 2 : 1;
	s->hist[kind][idx] = (s->hist[kind][idx] << 2) | result;
	if (s->count[kind][idx] < 16)
		s->count[kind][idx]++;
	s->updates++;
	if (!s->started) {
		wlan_set_rate_index(dev, wlan_rc_pick_best(dev));
		return;
	}
	int g = wlan_rc_goodness(s, dev->rate);
	if (g < 0)
		return;
	// Above 95 the next rate is tried if it is untested or scores better.
	if (g > 95 && dev->rate + 1 < dev->nr_rates) {
		int up = wlan_rc_goodness(s, dev->rate + 1);
		if (up < 0 || up > g)
			wlan_set_rate_index(dev, dev->rate + 1);
		else
			wlan_set_rate_index(dev, wlan_rc_pick_best(dev));
	}
	if (g <= 84)
		wlan_set_rate_index(dev, wlan_rc_pick_best(dev));
}

} // namespace

wlan_rc_state* wlan_rc_init(wlan_device*) { return static_cast<wlan_rc_state*>(malloc_zeroed(sizeof(wlan_rc_state))); }

void wlan_rc_free(wlan_rc_state* rc) { free(rc); }

bool wlan_rc_started(const wlan_rc_state* rc) { return rc && rc->started; }

int wlan_rc_goodness(const wlan_rc_state* rc, int i) {
	int nt = rc->count[RC_TX][i], nr = rc->count[RC_RX][i];
	// A sent frame weighs four received ones, so one sent or four received are needed for a score.
	// Perfect results give 3 * 33 = 99.
	int d = nr + 4 * nt;
	if (d <= 3)
		return -1;
	int t = hist_sum(rc->hist[RC_TX][i], static_cast<unsigned int>(nt));
	int r = hist_sum(rc->hist[RC_RX][i], static_cast<unsigned int>(nr));
	return (r + 4 * t) * 33 / d;
}

int wlan_rc_pick_best(wlan_device* dev) {
	wlan_rc_state* s = dev->rctl;
	int best = -1, best_g = 0;
	for (int i = 0; i < dev->nr_rates && i < static_cast<int>(WLAN_MAX_RATES); i++) {
		int g = wlan_rc_goodness(s, i);
		// Once two rates exceed 85 the later index wins, even with a lower score: 99 then 90 picks
		// the second.
		if (g > best_g || (g > 85 && best_g > 85)) {
			best = i;
			best_g = g;
		}
	}
	if (best < 0)
		return dev->rate;
	s->started = 1;
	return best;
}

void wlan_rc_update_tx(wlan_device* dev, int retries, int rc) {
	wlan_rc_state* s = dev->rctl;
	if (!s || !s->started)
		return;
	rc_update(dev, RC_TX, dev->rate, retries, rc);
	// Three straight failures drop one rate. The count is tested because unused history also reads
	// as zero.
	if ((s->hist[RC_TX][dev->rate] & 0x3f) == 0 && s->count[RC_TX][dev->rate] >= 3 && dev->rate > 0)
		wlan_set_rate_index(dev, dev->rate - 1);
}

void wlan_rc_update_rx(wlan_device* dev, int retry, int rate) {
	if (!dev->rctl)
		return;
	for (int i = 0; i < dev->nr_rates; i++)
		if (dev->rates[i] == rate) {
			// A retried frame counts as a result after several retries.
			rc_update(dev, RC_RX, i, retry ? 2 : 0, 0);
			return;
		}
}

} // namespace nimb
