// Hardware access: memory-mapped registers of every width, port I/O and
// barriers.  Drivers call these the same way in both builds; the product
// reaches the hardware directly, the host build hands each access to the
// simulated device that owns the address (and fails the test when none
// does).
#pragma once

#include "core/compiler.h"

namespace nimb {

uint8_t readb(const volatile void* address);
uint16_t readw(const volatile void* address);
uint32_t readl(const volatile void* address);
// Two 32-bit halves where the bus has no 64-bit access: low first.
uint64_t readq(const volatile void* address);
void writeb(uint8_t value, volatile void* address);
void writew(uint16_t value, volatile void* address);
void writel(uint32_t value, volatile void* address);
void writeq(uint64_t value, volatile void* address);

uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint8_t value, uint16_t port);
void outw(uint16_t value, uint16_t port);
void outl(uint32_t value, uint16_t port);

// mb orders every earlier memory access against every later one; wmb
// orders writes, rmb reads (descriptor contents against ring indices).
void mb();
void wmb();
void rmb();

} // namespace nimb
