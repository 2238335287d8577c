// Non-volatile storage in PCI VPD fields (see the header).
#include "drivers/bus/nvsvpd.h"

#include "core/errno.h"

namespace nimb {

// Presents VPD fields through the generic nvs_device calls. Reads and writes of data search for
// the field afresh, because a resize can move it to another byte address. nvs_vpd_setup must
// succeed before nvs_vpd_nvo_setup, which searches the VPD for the field's present length.
FILE_NUMBER(FILENO_nvsvpd);

namespace {

// Valid only for an nvs_device embedded in an nvs_vpd_device.
nvs_vpd_device* vpd_of(nvs_device* nvs) { return container_of(nvs, nvs_vpd_device, nvs); }

// The field's start when it holds at least len bytes.
int field_start(nvs_vpd_device* nvsvpd, unsigned int field, size_t len, uint32_t* address) {
	size_t field_len = 0;
	int rc = pci_vpd_find(&nvsvpd->vpd, field, address, &field_len);
	if (rc != 0)
		return rc;
	return len > field_len ? ERR(ENXIO) : 0;
}

int nvs_vpd_read(nvs_device* nvs, unsigned int field, void* data, size_t len) {
	// An empty read succeeds without a lookup, so it also works for a field that does not exist.
	if (!len)
		return 0;
	nvs_vpd_device* nvsvpd = vpd_of(nvs);
	uint32_t address = 0;
	int rc = field_start(nvsvpd, field, len, &address);
	return rc != 0 ? rc : pci_vpd_read(&nvsvpd->vpd, address, data, len);
}

int nvs_vpd_write(nvs_device* nvs, unsigned int field, const void* data, size_t len) {
	nvs_vpd_device* nvsvpd = vpd_of(nvs);
	uint32_t address = 0;
	int rc = field_start(nvsvpd, field, len, &address);
	return rc != 0 ? rc : pci_vpd_write(&nvsvpd->vpd, address, data, len);
}

int nvs_vpd_resize(nvo_block* nvo, size_t len) {
	nvs_vpd_device* nvsvpd = vpd_of(nvo->nvs);
	uint32_t address = 0;
	// The block's address is the field identifier, which stays the same when the field moves, so
	// the new byte address is dropped.
	return pci_vpd_resize(&nvsvpd->vpd, nvo->address, len, &address);
}

} // namespace

int nvs_vpd_setup(nvs_vpd_device* nvsvpd, pci_device* pci) {
	int rc = pci_vpd_init(&nvsvpd->vpd, pci);
	if (rc != 0)
		return rc;
	nvsvpd->nvs.word_len_log2 = 0;
	nvsvpd->nvs.size = 0;
	nvsvpd->nvs.block_size = 0;
	nvsvpd->nvs.read = nvs_vpd_read;
	nvsvpd->nvs.write = nvs_vpd_write;
	return 0;
}

void nvs_vpd_nvo_setup(nvs_vpd_device* nvsvpd, unsigned int field, nvo_block* nvo, refcount* refcnt) {
	uint32_t address = 0;
	size_t len = 0;
	// An absent field is no error: the block starts with length 0 and a resize can create the
	// field.
	if (pci_vpd_find(&nvsvpd->vpd, field, &address, &len) != 0)
		len = 0;
	nvo_block_init(nvo, &nvsvpd->nvs, field, len, nvs_vpd_resize, refcnt);
}

} // namespace nimb
