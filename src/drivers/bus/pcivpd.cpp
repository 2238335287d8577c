// VPD access: dwords through the address and data registers of the
// capability, with a one-dword read cache.
#include "drivers/bus/pcivpd.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/timer.h"

namespace nimb {

// Reads, writes, searches and rearranges VPD, which the hardware transfers one aligned dword at a
// time. The byte-level calls are built on vpd_read_dword and vpd_write_dword, which start a
// transfer through the address register and poll its flag in vpd_wait. pci_vpd_find walks the
// resources from address 0, and pci_vpd_resize uses it to trade space between a field and the free
// "RW" field. pci_vpd_init must run first, as it sets the capability offset and empties the cache.
FILE_NUMBER(FILENO_pcivpd);

namespace {

enum : uint32_t {
	VPD_ADDRESS = 2,
	VPD_DATA = 4,
	VPD_FLAG = 0x8000,
	VPD_POLLS = 100,
	VPD_LARGE = 0x80,
	VPD_KEYWORD_HEADER = 3,
};

bool vpd_present(const pci_vpd* vpd) { return vpd->cap != 0; }

// Polls up to 100 times, 1 ms apart. The flag turns to 1 when a read is done and to 0 when a write
// is done.
int vpd_wait(pci_vpd* vpd, bool flag_set) {
	for (uint32_t i = 0; i < VPD_POLLS; i++) {
		uint16_t address = 0;
		pci_read_config_word(vpd->pci, vpd->cap + VPD_ADDRESS, &address);
		if (((address & VPD_FLAG) != 0) == flag_set)
			return 0;
		timer_delay_ms(1);
	}
	return ERR(ETIMEDOUT);
}

// The address must be a multiple of 4.
int vpd_read_dword(pci_vpd* vpd, uint32_t address, uint32_t* value) {
	if (!vpd_present(vpd))
		return ERR(ENOTTY, 1);
	if (address >= PCI_VPD_MAX_LEN)
		return ERR(ERANGE, 1);
	// Lets four byte reads in one dword cost a single transfer. The empty mark -1 never matches,
	// as addresses stay below 0x8000.
	if (vpd->cache_address == static_cast<int32_t>(address)) {
		*value = vpd->cache_value;
		return 0;
	}
	// Writing the address with the flag clear starts the read.
	pci_write_config_word(vpd->pci, vpd->cap + VPD_ADDRESS, static_cast<uint16_t>(address));
	int rc = vpd_wait(vpd, true);
	if (rc != 0)
		return rc;
	pci_read_config_dword(vpd->pci, vpd->cap + VPD_DATA, value);
	vpd->cache_address = static_cast<int32_t>(address);
	vpd->cache_value = *value;
	return 0;
}

int vpd_write_dword(pci_vpd* vpd, uint32_t address, uint32_t value) {
	if (!vpd_present(vpd))
		return ERR(ENOTTY, 2);
	if (address >= PCI_VPD_MAX_LEN)
		return ERR(ERANGE, 2);
	// Dropped before the transfer, so even a failed write leaves no stale value.
	vpd->cache_address = -1;
	// The data must be in place first, because writing the address with the flag set starts the
	// transfer.
	pci_write_config_dword(vpd->pci, vpd->cap + VPD_DATA, value);
	pci_write_config_word(vpd->pci, vpd->cap + VPD_ADDRESS, static_cast<uint16_t>(address | VPD_FLAG));
	return vpd_wait(vpd, false);
}

// Bytes are in little-endian order: address 0x12e reads dword 0x12c and shifts it by 16.
int vpd_read_byte(pci_vpd* vpd, uint32_t address, uint8_t* byte) {
	uint32_t dword = 0;
	int rc = vpd_read_dword(vpd, address & ~uint32_t{3}, &dword);
	if (rc != 0)
		return rc;
	*byte = static_cast<uint8_t>(dword >> (8 * (address & 3)));
	return 0;
}

} // namespace

int pci_vpd_init(pci_vpd* vpd, pci_device* pci) {
	vpd->pci = pci;
	vpd->cache_address = -1;
	vpd->cache_value = 0;
	// If this gives 0, later transfers fail with ENOTTY.
	vpd->cap = pci_capability_find(pci, PCI_CAP_ID_VPD);
	if (!vpd->cap)
		return ERR(ENOTTY, 3);
	return 0;
}

int pci_vpd_read(pci_vpd* vpd, uint32_t address, void* buf, size_t len) {
	auto* out = static_cast<uint8_t*>(buf);
	for (size_t i = 0; i < len; i++) {
		int rc = vpd_read_byte(vpd, address + static_cast<uint32_t>(i), &out[i]);
		if (rc != 0)
			return rc;
	}
	return 0;
}

// Splits the range at dword boundaries: 5 bytes at address 6 become 2 bytes in dword 4 and 3 in
// dword 8.
int pci_vpd_write(pci_vpd* vpd, uint32_t address, const void* data, size_t len) {
	const auto* in = static_cast<const uint8_t*>(data);
	while (len) {
		uint32_t aligned = address & ~uint32_t{3};
		uint32_t skip = address - aligned;
		size_t part = min(len, size_t{4} - skip);
		uint32_t dword = 0;
		// A partly covered dword is read first to keep its other bytes; a full one needs no read.
		if (skip || part < 4) {
			int rc = vpd_read_dword(vpd, aligned, &dword);
			if (rc != 0)
				return rc;
		}
		for (size_t i = 0; i < part; i++) {
			uint32_t shift = 8 * (skip + static_cast<uint32_t>(i));
			dword = (dword & ~(uint32_t{0xff} << shift)) | (uint32_t{in[i]} << shift);
		}
		int rc = vpd_write_dword(vpd, aligned, dword);
		if (rc != 0)
			return rc;
		in += part;
		len -= part;
		address = aligned + 4;
	}
	return 0;
}

int pci_vpd_find(pci_vpd* vpd, uint32_t field, uint32_t* address, size_t* len) {
	uint32_t addr = 0;
	for (;;) {
		// A device without an end tag would have the walk run for ever.
		if (addr >= PCI_VPD_MAX_LEN)
			return ERR(ENOENT, 1);
		uint8_t byte = 0;
		int rc = vpd_read_byte(vpd, addr++, &byte);
		if (rc != 0)
			return rc;
		uint32_t tag;
		size_t res_len;
		// A large resource has a two-byte length after its tag byte. A small one packs both into
		// one byte: 0x78 is tag 0x0f with length 0.
		if (byte & VPD_LARGE) {
			uint8_t raw[2];
			rc = pci_vpd_read(vpd, addr, raw, sizeof(raw));
			if (rc != 0)
				return rc;
			addr += 2;
			tag = byte;
			res_len = raw[0] | size_t{raw[1]} << 8;
		} else {
			tag = byte >> 3;
			res_len = byte & 7;
		}

		if (tag != PCI_VPD_TAG(field)) {
			if (tag == PCI_VPD_TAG_END)
				return ERR(ENOENT, 2);
			addr += static_cast<uint32_t>(res_len);
			continue;
		}

		if (PCI_VPD_KEYWORD(field) == 0) {
			*address = addr;
			*len = res_len;
			return 0;
		}

		// Fewer than three bytes cannot hold another keyword header.
		while (res_len > 2) {
			uint8_t header[VPD_KEYWORD_HEADER];
			rc = pci_vpd_read(vpd, addr, header, sizeof(header));
			if (rc != 0)
				return rc;
			addr += VPD_KEYWORD_HEADER;
			res_len -= VPD_KEYWORD_HEADER;
			// A field that claims to run past its resource ends the search.
			if (header[2] > res_len)
				break;
			uint32_t keyword = header[0] | uint32_t{header[1]} << 8;
			if (keyword == PCI_VPD_KEYWORD(field)) {
				*address = addr;
				*len = header[2];
				return 0;
			}
			addr += header[2];
			res_len -= header[2];
		}
		// Only the first resource with the tag is searched.
		return ERR(ENOENT, 3);
	}
}

// Changes the field's size, creates it, or removes it when len is 0, and gives "RW" what remains.
// Only headers and displaced bytes are written; the caller fills in the value. The address is set
// only when len is not 0.
int pci_vpd_resize(pci_vpd* vpd, uint32_t field, size_t len, uint32_t* address) {
	uint32_t rw_address;
	size_t rw_len;
	int rc = pci_vpd_find(vpd, PCI_VPD_RW_FIELD, &rw_address, &rw_len);
	if (rc != 0)
		return rc;
	uint32_t field_address;
	size_t field_len;
	rc = pci_vpd_find(vpd, field, &field_address, &field_len);
	bool exists = rc == 0;
	// An absent field is to be created; other errors stop here.
	if (rc != 0 && !error_is(rc, POSIX_ENOENT))
		return rc;

	uint32_t start;
	uint32_t move_from = 0;
	size_t move_len = 0;
	size_t room;
	if (exists) {
		// The layout below needs the field to come before "RW".
		if (field_address > rw_address)
			return ERR(ENXIO);
		start = field_address - VPD_KEYWORD_HEADER;
		move_from = field_address + static_cast<uint32_t>(field_len);
		// The fields between this one and the header of "RW".
		move_len = rw_address - VPD_KEYWORD_HEADER - move_from;
		room = field_len + rw_len;
	} else {
		start = rw_address - VPD_KEYWORD_HEADER;
		// A new field's header is paid for out of the free space.
		room = rw_len >= VPD_KEYWORD_HEADER ? rw_len - VPD_KEYWORD_HEADER : 0;
	}
	// A field's length is a single byte.
	if (room > 0xff)
		room = 0xff;
	if (len > room)
		return ERR(ENOSPC, 1);

	// What follows the moved bytes, up to the old end of "RW".
	uint32_t end = rw_address + static_cast<uint32_t>(rw_len);
	// Growing a field at 0x53 from 10 to 20 bytes, with "RW" at 0x73 and 64 long: start is 0x50,
	// 0x13 bytes move from 0x5d to 0x67, and the "RW" header lands at 0x7a with length 54. The end
	// stays at 0xb3.
	uint32_t pos = start + (len ? VPD_KEYWORD_HEADER + static_cast<uint32_t>(len) : 0);
	uint32_t rw_header = pos + static_cast<uint32_t>(move_len);
	// Giving a large field back could make "RW" longer than its length
	// byte can say.
	if (end < rw_header + VPD_KEYWORD_HEADER || end - rw_header - VPD_KEYWORD_HEADER > 0xff)
		return ERR(ENOSPC, 2);

	auto* moved = static_cast<uint8_t*>(malloc(move_len));
	if (!moved)
		return ERR(ENOMEM);
	// Saved before any write, since a larger field overwrites these bytes.
	rc = pci_vpd_read(vpd, move_from, moved, move_len);
	if (rc != 0)
		goto out;

	if (len) {
		uint8_t header[VPD_KEYWORD_HEADER] = { static_cast<uint8_t>(PCI_VPD_KEYWORD(field)),
			static_cast<uint8_t>(PCI_VPD_KEYWORD(field) >> 8), static_cast<uint8_t>(len) };
		rc = pci_vpd_write(vpd, start, header, sizeof(header));
		if (rc != 0)
			goto out;
		*address = start + VPD_KEYWORD_HEADER;
	}
	rc = pci_vpd_write(vpd, pos, moved, move_len);
	if (rc != 0)
		goto out;
	{
		uint8_t header[VPD_KEYWORD_HEADER] = { 'R', 'W',
			static_cast<uint8_t>(end - rw_header - VPD_KEYWORD_HEADER) };
		rc = pci_vpd_write(vpd, rw_header, header, sizeof(header));
	}
out:
	free(moved);
	return rc;
}

} // namespace nimb
