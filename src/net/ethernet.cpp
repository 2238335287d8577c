/*
 * Builds and strips Ethernet headers, maps Ethernet addresses to the other forms that network
 * layers need, and sets up devices for this link layer. ethernet_protocol gathers these functions
 * as pointers, and ethernet_device_alloc attaches it to a new device together with the broadcast
 * address. On sending, the header goes in front of the payload; on receipt it is pulled off, while
 * the addresses handed back still point into the buffer.
 */
#include "net/ethernet.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/prng.h"
#include "core/string.h"
#include "net/byteorder.h"

namespace nimb {

FILE_NUMBER(FILENO_ethernet);

namespace {

// 802.2 LLC: DSAP and SSAP stand where the EtherType would be.
constexpr uint16_t ETH_LENGTH_LIMIT = 0x0600;
constexpr size_t ETH_LLC_LEN = 2;

enum : unsigned int {
	AF_FAMILY_IPV4 = 1,
	AF_FAMILY_IPV6 = 2,
};

} // namespace

constinit const uint8_t eth_broadcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

int eth_push(net_device*, io_buffer* iobuf, const void* ll_dest, const void* ll_source, uint16_t net_proto) {
	// Without 14 bytes of headroom nothing is written and the buffer stays as it was.
	if (io_buffer_headroom(iobuf) < ETH_HLEN)
		return ERR(ENOBUFS);
	auto* hdr = static_cast<ethhdr*>(io_buffer_push(iobuf, ETH_HLEN));
	memcpy(hdr->h_dest, ll_dest, ETH_ALEN);
	memcpy(hdr->h_source, ll_source, ETH_ALEN);
	hdr->h_protocol = net_proto;
	return 0;
}

int eth_pull(net_device*, io_buffer* iobuf, const void** ll_dest, const void** ll_source, uint16_t* net_proto,
	unsigned int* flags) {
	// The two bytes past the header are needed because a length in place of an EtherType makes the
	// code below read the LLC pair.
	if (io_buffer_length(iobuf) < ETH_HLEN + ETH_LLC_LEN)
		return ERR(EINVAL);
	auto* hdr = static_cast<ethhdr*>(iobuf->data);
	io_buffer_pull(iobuf, ETH_HLEN);

	*ll_dest = hdr->h_dest;
	*ll_source = hdr->h_source;
	*net_proto = hdr->h_protocol;
	// An 802.3 length: the protocol is named by the LLC header instead,
	// so that spanning-tree frames arrive as 0x4242.
	if (ntohs(hdr->h_protocol) < ETH_LENGTH_LIMIT)
		memcpy(net_proto, iobuf->data, ETH_LLC_LEN);

	*flags = 0;
	if (hdr->h_dest[0] & 0x01)
		*flags |= LL_MULTICAST;
	if (memcmp(hdr->h_dest, eth_broadcast, ETH_ALEN) == 0)
		*flags |= LL_BROADCAST;
	return 0;
}

void eth_init_addr(const void* hw_addr, void* ll_addr) { memcpy(ll_addr, hw_addr, ETH_ALEN); }

// The next call overwrites the text. It takes 17 characters and a terminator.
const char* ethernet_format_address(const void* ll_addr) {
	static constinit char text[18];
	const auto* a = static_cast<const uint8_t*>(ll_addr);
	snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
	return text;
}

int eth_mc_hash(unsigned int af, const void* net_addr, void* ll_addr) {
	const auto* addr = static_cast<const uint8_t*>(net_addr);
	auto* out = static_cast<uint8_t*>(ll_addr);
	switch (af) {
	case AF_FAMILY_IPV4:
		out[0] = 0x01;
		out[1] = 0x00;
		out[2] = 0x5e;
		out[3] = addr[1] & 0x7f;
		out[4] = addr[2];
		out[5] = addr[3];
		return 0;
	case AF_FAMILY_IPV6:
		out[0] = 0x33;
		out[1] = 0x33;
		memcpy(out + 2, addr + 12, 4);
		return 0;
	default:
		return ERR(ENOTSUP);
	}
}

int eth_eth_addr(const void* ll_addr, void* eth_addr) {
	memcpy(eth_addr, ll_addr, ETH_ALEN);
	return 0;
}

// Puts ff:fe in the middle: 52:54:00:12:34:56 becomes 52:54:00:ff:fe:12:34:56, with the first byte
// copied unchanged.
int eth_eui64(const void* ll_addr, void* eui64) {
	const auto* a = static_cast<const uint8_t*>(ll_addr);
	auto* out = static_cast<uint8_t*>(eui64);
	memcpy(out, a, 3);
	out[3] = 0xff;
	out[4] = 0xfe;
	memcpy(out + 5, a + 3, 3);
	return 0;
}

NIMB_TABLE_ATTRIBUTES(link_layer_protocols, LL_PROTOCOL_KEY_ETHERNET) constinit const link_layer_protocol ethernet_protocol = {
	.name = "Ethernet",
	.push = eth_push,
	.pull = eth_pull,
	.init_addr = eth_init_addr,
	.ntoa = ethernet_format_address,
	.mc_hash = eth_mc_hash,
	.eth_addr = eth_eth_addr,
	.eui64 = eth_eui64,
	.ll_proto = htons(1),
	.hw_addr_len = ETH_ALEN,
	.ll_addr_len = ETH_ALEN,
	.ll_header_len = ETH_HLEN,
	.flags = 0,
};

net_device* ethernet_device_alloc(size_t priv_len) {
	net_device* netdev = net_device_alloc(priv_len);
	if (!netdev)
		return nullptr;
	netdev->ll_protocol = &ethernet_protocol;
	netdev->ll_broadcast = eth_broadcast;
	netdev->max_pkt_len = ETH_FRAME_LEN;
	netdev->mtu = ETH_DATA_LEN;
	return netdev;
}

void ethernet_random_address(void* ll_addr) {
	auto* out = static_cast<uint8_t*>(ll_addr);
	for (size_t i = 0; i < ETH_ALEN; i++)
		out[i] = static_cast<uint8_t>(prng_next());
	// Bit 0 would mark a group address and bit 1 marks a local one: a random 0x41 becomes 0x42.
	out[0] &= static_cast<uint8_t>(~0x01);
	out[0] |= 0x02;
}

} // namespace nimb
