// PCI access through the firmware's root bridges and PCI I/O protocols
// (see the header).
#include "platform/uefi/efi_pci.h"

#include "core/heap.h"
#include "core/string.h"
#include "drivers/bus/pci_io.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_protocols.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_pci);

namespace {

// Calls fn on each QWORD address-space descriptor of a resource list, up
// to the end tag, until fn answers true; returns whether one did.
template <typename Fn> bool for_each_qword(const void* resources, Fn fn) {
	const auto* p = static_cast<const uint8_t*>(resources);
	for (;;) {
		uint8_t tag = p[0];
		if (tag & 0x80) {
			uint16_t length = static_cast<uint16_t>(p[1] | p[2] << 8);
			if (tag == ACPI_QWORD_ADDRESS_SPACE) {
				acpi_qword_address_space descriptor;
				memcpy(&descriptor, p, sizeof(descriptor));
				if (fn(descriptor))
					return true;
			}
			p += 3 + length;
		} else {
			if (((tag >> 3) & 0x0f) == ACPI_END_TAG_NAME)
				return false;
			p += 1 + (tag & 0x07);
		}
	}
}

efi_boot_services* bs() { return efi_systab->boot_services; }

} // namespace

int efi_pci_bridge_find(pci_device* pci, efi_handle* handle, efi_pci_root_bridge_io_protocol** root) {
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	efi_status status = bs()->locate_handle_buffer(BY_PROTOCOL, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr,
						       &count, &handles);
	if (efi_failed(status))
		return EFIRC(status);
	uint32_t segment = PCI_SEG(pci->busdevfn);
	uint32_t bus = PCI_BUS(pci->busdevfn);
	for (uint64_t i = 0; i < count; i++) {
		*handle = handles[i];
		void* interface = nullptr;
		status = bs()->open_protocol(handles[i], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &interface,
					     efi_image_handle, handles[i], EFI_OPEN_PROTOCOL_GET_PROTOCOL);
		if (efi_failed(status))
			continue;
		*root = static_cast<efi_pci_root_bridge_io_protocol*>(interface);
		void* resources = nullptr;
		if ((*root)->segment_number != segment || efi_failed((*root)->configuration(*root, &resources))) {
			efi_pci_bridge_close(handles[i]);
			continue;
		}
		// A bridge that lists no bus range serves every bus of its
		// segment.
		bool listed = false;
		bool matched = for_each_qword(resources, [&](const acpi_qword_address_space& d) {
			if (d.resource_type != ACPI_ADDRESS_SPACE_BUS)
				return false;
			listed = true;
			uint32_t start = static_cast<uint32_t>(d.minimum);
			uint32_t length = static_cast<uint32_t>(d.range_length);
			return bus >= start && bus - start < length;
		});
		if (matched || !listed) {
			bs()->free_pool(handles);
			return 0;
		}
		efi_pci_bridge_close(handles[i]);
	}
	bs()->free_pool(handles);
	return ERR(ENOENT);
}

void efi_pci_bridge_close(efi_handle handle) {
	bs()->close_protocol(handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, efi_image_handle, handle);
}

namespace {

// The root bridge's address of a register: the extended field takes
// offsets past the first 256 bytes.
uint64_t root_bridge_address(uint32_t busdevfn, uint32_t offset) {
	uint64_t address = static_cast<uint64_t>(PCI_BUS(busdevfn)) << 24 | PCI_SLOT(busdevfn) << 16 |
			   PCI_FUNC(busdevfn) << 8;
	if (offset < 256)
		return address | offset;
	return address | static_cast<uint64_t>(offset) << 32;
}

int config_access(pci_device* pci, uint32_t where, void* value, bool write) {
	// Finding the bridge takes a handle buffer from the firmware's pool.
	if (efi_shutdown_in_progress)
		return ERR(ENODEV);
	efi_handle handle = nullptr;
	efi_pci_root_bridge_io_protocol* root = nullptr;
	int rc = efi_pci_bridge_find(pci, &handle, &root);
	if (rc != 0)
		return rc;
	auto width = static_cast<efi_pci_width>(where >> 16);
	uint64_t address = root_bridge_address(pci->busdevfn, where & 0xffff);
	efi_status status = write ? root->pci.write(root, width, address, 1, value)
				  : root->pci.read(root, width, address, 1, value);
	efi_pci_bridge_close(handle);
	return efi_failed(status) ? EFIRC(status) : 0;
}

} // namespace

int efi_pci_config_read(pci_device* pci, uint32_t where, void* value) {
	return config_access(pci, where, value, false);
}

int efi_pci_config_write(pci_device* pci, uint32_t where, uint32_t value) {
	// The low 1, 2 or 4 bytes, little-endian.
	return config_access(pci, where, &value, true);
}

uint64_t efi_pci_map_bus_address(pci_device* pci, uint64_t bus_addr, size_t length) {
	efi_handle handle = nullptr;
	efi_pci_root_bridge_io_protocol* root = nullptr;
	if (efi_pci_bridge_find(pci, &handle, &root) != 0)
		return bus_addr;
	void* resources = nullptr;
	uint64_t result = bus_addr;
	if (!efi_failed(root->configuration(root, &resources))) {
		for_each_qword(resources, [&](const acpi_qword_address_space& d) {
			if (d.resource_type != ACPI_ADDRESS_SPACE_MEMORY)
				return false;
			uint64_t start = d.minimum + d.translation;
			uint64_t end = start + d.range_length;
			// Written so that a range near the top of the address
			// space cannot wrap into the window.
			if (bus_addr < start || bus_addr > end || length > end - bus_addr)
				return false;
			result = bus_addr - d.translation;
			return true;
		});
	}
	efi_pci_bridge_close(handle);
	return result;
}

int efi_pci_function_open(efi_handle device, uint32_t attributes, efi_pci_function* func) {
	void* interface = nullptr;
	efi_status status =
		bs()->open_protocol(device, &EFI_PCI_IO_PROTOCOL_GUID, &interface, efi_image_handle, device, attributes);
	if (efi_failed(status))
		return efi_error_number(status, nimb_file_number | (1u << 8));
	func->pci_io = static_cast<efi_pci_io_protocol*>(interface);
	efi_pci_io_protocol* pci_io = func->pci_io;

	uint64_t segment = 0, bus = 0, slot = 0, function = 0;
	status = pci_io->get_location(pci_io, &segment, &bus, &slot, &function);
	if (efi_failed(status)) {
		efi_pci_function_close(device);
		return EFIRC(status);
	}
	func->pci.busdevfn = PCI_BUSDEVFN(static_cast<uint32_t>(segment), static_cast<uint32_t>(bus),
					  static_cast<uint32_t>(slot), static_cast<uint32_t>(function));
	func->pci.dma.op = &efi_pci_dma_table;

	// Each on its own: a function need not decode all three.
	pci_io->attributes(pci_io, EFI_PCI_IO_ATTRIBUTE_OPERATION_ENABLE, EFI_PCI_IO_ATTRIBUTE_IO, nullptr);
	pci_io->attributes(pci_io, EFI_PCI_IO_ATTRIBUTE_OPERATION_ENABLE, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr);
	pci_io->attributes(pci_io, EFI_PCI_IO_ATTRIBUTE_OPERATION_ENABLE, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr);

	int rc = pci_device_load(&func->pci);
	if (rc != 0) {
		efi_pci_function_close(device);
		return rc;
	}
	return 0;
}

void efi_pci_function_close(efi_handle device) {
	if (efi_shutdown_in_progress)
		return;
	bs()->close_protocol(device, &EFI_PCI_IO_PROTOCOL_GUID, efi_image_handle, device);
}

int efi_pci_function_info(efi_handle device, efi_pci_function* func) {
	int rc = efi_pci_function_open(device, EFI_OPEN_PROTOCOL_GET_PROTOCOL, func);
	if (rc != 0)
		return rc;
	efi_pci_function_close(device);
	return 0;
}

int efi_pci_driver_supported(efi_handle device) {
	efi_pci_function func;
	memset(&func, 0, sizeof(func));
	int rc = efi_pci_function_info(device, &func);
	if (rc != 0)
		return rc;
	return pci_driver_match(&func.pci);
}

namespace {

// The firmware's network drivers refuse to stop while their Simple Network
// is started (by the firmware's own network stack, say), and some free their
// records even when the protocols stay installed.  Before the function is
// taken, every Simple Network whose device path lies below it is taken
// from its users (an exclusive open) and stopped, so that its driver can
// let go cleanly.
void stop_firmware_networks(efi_handle device) {
	void* interface = nullptr;
	if (efi_failed(bs()->open_protocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface, efi_image_handle,
		    device, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
		return;
	const auto* prefix = static_cast<const efi_device_path_protocol*>(interface);
	size_t prefix_len = efi_devpath_size(prefix);
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs()->locate_handle_buffer(BY_PROTOCOL, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, nullptr, &count,
		    &handles)))
		return;
	for (uint64_t i = 0; i < count; i++) {
		void* path = nullptr;
		if (efi_failed(bs()->open_protocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, efi_image_handle,
			    handles[i], EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
			continue;
		const auto* child = static_cast<const efi_device_path_protocol*>(path);
		if (efi_devpath_size(child) <= prefix_len || memcmp(child, prefix, prefix_len) != 0)
			continue;
		void* snp_interface = nullptr;
		if (efi_failed(bs()->open_protocol(handles[i], &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp_interface,
			    efi_image_handle, handles[i], EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)))
			continue;
		auto* snp = static_cast<efi_simple_network_protocol*>(snp_interface);
		if (snp->mode->state == EFI_SIMPLE_NETWORK_INITIALIZED)
			snp->shutdown(snp);
		if (snp->mode->state == EFI_SIMPLE_NETWORK_STARTED)
			snp->stop(snp);
		bs()->close_protocol(handles[i], &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, efi_image_handle, handles[i]);
	}
	bs()->free_pool(handles);
}

} // namespace

int efi_pci_driver_start(efi_device* efidev) {
	stop_firmware_networks(efidev->device);
	auto* func = static_cast<efi_pci_function*>(malloc_zeroed(sizeof(efi_pci_function)));
	if (!func)
		return ERR(ENOMEM);
	// Exclusive, so that the firmware's own driver of the function lets go.
	int rc = efi_pci_function_open(efidev->device, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE,
				       func);
	if (rc != 0) {
		free(func);
		return rc;
	}
	rc = pci_driver_match(&func->pci);
	if (rc == 0) {
		func->pci.dev.parent = &efidev->dev;
		list_push_front(&func->pci.dev.siblings, &efidev->dev.children);
		rc = pci_device_probe(&func->pci);
		if (rc != 0)
			list_del(&func->pci.dev.siblings);
	}
	if (rc != 0) {
		efi_pci_function_close(efidev->device);
		free(func);
		return rc;
	}
	efidev_set_drvdata(efidev, func);
	return 0;
}

void efi_pci_driver_stop(efi_device* efidev) {
	auto* func = static_cast<efi_pci_function*>(efidev_get_drvdata(efidev));
	pci_device_remove(&func->pci);
	list_del(&func->pci.dev.siblings);
	efi_pci_function_close(efidev->device);
	free(func);
}

EFI_DRIVER(EFI_DRIVER_KEY_PCI) efi_driver efi_pci_driver = {
	"PCI", efi_pci_driver_supported, efi_pci_driver_start, efi_pci_driver_stop,
};

namespace {

efi_pci_io_protocol* pci_io_of(dma_device* dma) {
	return container_of(container_of(dma, pci_device, dma), efi_pci_function, pci)->pci_io;
}

uint64_t pages_of(size_t length) { return (length + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

int efi_pci_map_dma(dma_device* dma, dma_mapping* map, void* address, size_t length, int flags) {
	efi_pci_io_operation operation = flags == DMA_TX   ? EFI_PCI_IO_BUS_MASTER_READ
					 : flags == DMA_RX ? EFI_PCI_IO_BUS_MASTER_WRITE
							   : EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER;
	if (length == 0) {
		map->offset = 0;
		map->dma = dma;
		map->token = nullptr;
		return 0;
	}
	efi_pci_io_protocol* pci_io = pci_io_of(dma);
	uint64_t mapped = length;
	efi_physical_address device_address = 0;
	void* token = nullptr;
	efi_status status = pci_io->map(pci_io, operation, address, &mapped, &device_address, &token);
	if (efi_failed(status))
		return EFIRC(status);
	// A transfer must reach the device in one piece.
	if (mapped < length) {
		pci_io->unmap(pci_io, token);
		return ERR(ENOTSUP);
	}
	map->offset = device_address - reinterpret_cast<uintptr_t>(address);
	map->dma = dma;
	map->token = token;
	return 0;
}

void efi_pci_unmap_dma(dma_device* dma, dma_mapping* map) {
	// After ExitBootServices all memory is the operating system's: there
	// is nothing left to give back, and the firmware must not be called.
	if (map->token && !efi_shutdown_in_progress) {
		efi_pci_io_protocol* pci_io = pci_io_of(dma);
		pci_io->unmap(pci_io, map->token);
	}
	map->offset = 0;
	map->dma = nullptr;
	map->token = nullptr;
}

void* efi_pci_alloc_dma(dma_device* dma, dma_mapping* map, size_t length, size_t) {
	efi_pci_io_protocol* pci_io = pci_io_of(dma);
	uint64_t pages = pages_of(length);
	void* address = nullptr;
	efi_status status = pci_io->allocate_buffer(pci_io, ALLOCATE_ANY_PAGES, EFI_BOOT_SERVICES_DATA, pages,
						    &address, 0);
	if (efi_failed(status))
		return nullptr;
	if (efi_pci_map_dma(dma, map, address, pages * EFI_PAGE_SIZE, DMA_BI) != 0) {
		pci_io->free_buffer(pci_io, pages, address);
		return nullptr;
	}
	return address;
}

void efi_pci_free_dma(dma_device* dma, dma_mapping* map, void* address, size_t length) {
	efi_pci_unmap_dma(dma, map);
	if (efi_shutdown_in_progress)
		return;
	efi_pci_io_protocol* pci_io = pci_io_of(dma);
	pci_io->free_buffer(pci_io, pages_of(length), address);
}

void efi_pci_set_dma_mask(dma_device* dma, uint64_t mask) {
	efi_pci_io_protocol* pci_io = pci_io_of(dma);
	auto operation =
		mask == ~uint64_t{0} ? EFI_PCI_IO_ATTRIBUTE_OPERATION_ENABLE : EFI_PCI_IO_ATTRIBUTE_OPERATION_DISABLE;
	pci_io->attributes(pci_io, operation, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE, nullptr);
}

} // namespace

constinit const dma_operations efi_pci_dma_table = {
	efi_pci_map_dma,   efi_pci_unmap_dma, efi_pci_alloc_dma,	efi_pci_free_dma,
	efi_pci_alloc_dma, efi_pci_free_dma,  efi_pci_set_dma_mask,
};

// The platform side of the PCI bus.  The host tests have their own.
#if !defined(NIMB_EFI_FAKE)

int pci_platform_read_config(pci_device* pci, uint32_t where, uint32_t* value) {
	return efi_pci_config_read(pci, where, value);
}

int pci_platform_write_config(pci_device* pci, uint32_t where, uint32_t value) {
	return efi_pci_config_write(pci, where, value);
}

void* pci_platform_ioremap(pci_device* pci, uint64_t bus_addr, size_t len) {
	// The firmware runs with physical addresses mapped one to one.
	return reinterpret_cast<void*>(static_cast<uintptr_t>(efi_pci_map_bus_address(pci, bus_addr, len)));
}

void pci_platform_iounmap(void*) {}

#endif

} // namespace nimb
