// The utility layer of the newer Mellanox adapters: the gateway through a
// vendor capability in configuration space to the adapter's internal
// address spaces, the ICMD mailbox and its register access, and the thin
// memory, delay and logarithm wrappers of the NODNIC layers.
//
// Every routine here (and in the NODNIC device and port layers) returns a
// small status, not an error number; mlx_status_rc turns one into an error
// number where a status leaves these layers.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct pci_device;

enum mlx_status : int {
	MLX_SUCCESS = 0,
	MLX_OUT_OF_RESOURCES = -1,
	MLX_INVALID_PARAMETER = -2,
	MLX_UNSUPPORTED = -3,
	MLX_NOT_FOUND = -4,
	MLX_FAILED = -5,
};

// The error number a status stands for (0 stays 0; an error number passes
// unchanged).
int mlx_status_rc(int status);

struct mlx_util_ctx {
	pci_device* pci;
	// The vendor capability's offset; 0 while no gateway is open.
	uint32_t gateway_offset;
	uint16_t current_space;
	uint8_t icmd_ready;
	uint8_t icmd_semaphore_held;
	uint32_t icmd_max_size;
	// A place for a lock: single-threaded, taking it does nothing.
	uint8_t lock[8];
};

// Gateway address spaces.
enum : uint16_t {
	MLX_SPACE_ICMD = 3,
	MLX_SPACE_NODNIC = 4,
	MLX_SPACE_ICMD_SEMAPHORE = 0xa,
};

// Configuration access widths.
enum : uint32_t {
	MLX_CONFIG_8 = 0,
	MLX_CONFIG_16 = 1,
	MLX_CONFIG_32 = 2,
	MLX_CONFIG_64 = 3,
};

// Register access methods.
enum : uint8_t {
	MLX_REG_QUERY = 1,
	MLX_REG_WRITE = 2,
};

inline constexpr size_t MLX_REG_DATA_MAX = 0xec;
inline constexpr size_t MLX_VIRTUAL_MAC_LEN = 20;

// Record and capability.
int init_mlx_utils(mlx_util_ctx** out, pci_device* pci);
void mlx_utils_free(mlx_util_ctx** ctx);
int nodnic_support_query(pci_device* pci);
int mlx_utils_setup(mlx_util_ctx* ctx, pci_device* pci);
int mlx_utils_cleanup(mlx_util_ctx* ctx);
int mlx_pci_setup(mlx_util_ctx* ctx);
int mlx_pci_cleanup(mlx_util_ctx* ctx);

// Configuration space: count elements of the width at offset.
int mlx_config_read(mlx_util_ctx* ctx, uint32_t width, uint32_t offset, size_t count, void* buffer);
int mlx_config_write(mlx_util_ctx* ctx, uint32_t width, uint32_t offset, size_t count, const void* buffer);

// Gateway.
int mlx_gateway_open(mlx_util_ctx* ctx);
int mlx_gateway_close(mlx_util_ctx* ctx);
int mlx_gateway_select_space(mlx_util_ctx* ctx, uint16_t space);
int mlx_gateway_wait(mlx_util_ctx* ctx, uint32_t flag);
int mlx_gateway_read(mlx_util_ctx* ctx, uint16_t space, uint32_t address, uint32_t* out);
int mlx_gateway_write(mlx_util_ctx* ctx, uint16_t space, uint32_t address, uint32_t value);

// ICMD and registers.
int mlx_icmd_exec(mlx_util_ctx* ctx, uint16_t opcode, void* data, uint32_t write_size, uint32_t read_size);
int mlx_register_access(mlx_util_ctx* ctx, uint16_t reg_id, uint8_t method, void* data, size_t size,
	uint32_t* reg_status);
int mlx_port_speed_set(mlx_util_ctx* ctx, uint8_t port, uint8_t speed_type, uint32_t selector);
int mlx_port_mtu_set(mlx_util_ctx* ctx, uint8_t port, uint16_t mtu);
int mlx_virtual_mac_query(mlx_util_ctx* ctx, uint8_t* buffer);

// Wrappers.
int mlx_mem_zalloc(mlx_util_ctx* ctx, size_t size, void** out);
int mlx_mem_free(mlx_util_ctx* ctx, void** pointer);
int mlx_dma_alloc(mlx_util_ctx* ctx, size_t size, size_t align, void** out);
int mlx_dma_free(mlx_util_ctx* ctx, size_t size, void** pointer);
int mlx_dma_map(mlx_util_ctx* ctx, void* address, size_t size, uint64_t* bus_address, void** mapping);
int mlx_dma_unmap(mlx_util_ctx* ctx, void* mapping);
int mlx_mem_compare(mlx_util_ctx* ctx, const void* a, const void* b, size_t size, int* result);
int mlx_mem_fill(mlx_util_ctx* ctx, void* pointer, int value, size_t size);
int mlx_mem_copy(mlx_util_ctx* ctx, void* destination, const void* source, size_t size);
int mlx_to_be32(mlx_util_ctx* ctx, uint32_t value, uint32_t* out);
void mlx_delay_ms(uint32_t ms);
void mlx_delay_us(uint32_t us);
int mlx_log2(uint64_t value, int* out);
int mlx_random_nonzero(mlx_util_ctx* ctx, uint32_t* out);
void mlx_lock(mlx_util_ctx* ctx);
void mlx_unlock(mlx_util_ctx* ctx);

} // namespace nimb
