// Hardware access on the processor itself: the firmware maps memory one to
// one, so a register's bus address (translated by the root bridge) is its
// address.
#include "drivers/bus/io.h"

namespace nimb {

uint8_t readb(const volatile void* address) { return *static_cast<const volatile uint8_t*>(address); }
uint16_t readw(const volatile void* address) { return *static_cast<const volatile uint16_t*>(address); }
uint32_t readl(const volatile void* address) { return *static_cast<const volatile uint32_t*>(address); }
uint64_t readq(const volatile void* address) { return *static_cast<const volatile uint64_t*>(address); }
void writeb(uint8_t value, volatile void* address) { *static_cast<volatile uint8_t*>(address) = value; }
void writew(uint16_t value, volatile void* address) { *static_cast<volatile uint16_t*>(address) = value; }
void writel(uint32_t value, volatile void* address) { *static_cast<volatile uint32_t*>(address) = value; }
void writeq(uint64_t value, volatile void* address) { *static_cast<volatile uint64_t*>(address) = value; }

uint8_t inb(uint16_t port) {
	uint8_t value;
	__asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
	return value;
}
uint16_t inw(uint16_t port) {
	uint16_t value;
	__asm__ volatile("inw %w1, %w0" : "=a"(value) : "Nd"(port));
	return value;
}
uint32_t inl(uint16_t port) {
	uint32_t value;
	__asm__ volatile("inl %w1, %0" : "=a"(value) : "Nd"(port));
	return value;
}
void outb(uint8_t value, uint16_t port) { __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
void outw(uint16_t value, uint16_t port) { __asm__ volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
void outl(uint32_t value, uint16_t port) { __asm__ volatile("outl %0, %w1" : : "a"(value), "Nd"(port)); }

// x86 keeps stores in order and loads in order with write-back memory; only
// a store followed by a load needs the fence.
void mb() { __asm__ volatile("mfence" : : : "memory"); }
void wmb() { __asm__ volatile("" : : : "memory"); }
void rmb() { __asm__ volatile("" : : : "memory"); }

} // namespace nimb
