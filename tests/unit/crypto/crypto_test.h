// Helpers of the cryptography tests: hex strings, the digest records by
// name, and a leak check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "crypto/digest.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

namespace crypto_test {

using bytes = std::vector<uint8_t>;

// Takes two digits per byte and stops when either of a pair is the terminator, so an odd last
// digit is dropped: "abc" gives the single byte 0xab.
inline bytes from_hex(const char* hex) {
	bytes out;
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
	return out;
}

inline std::string to_hex(const void* data, size_t n) {
	static const char digits[] = "0123456789abcdef";
	std::string s;
	const uint8_t* p = static_cast<const uint8_t*>(data);
	for (size_t i = 0; i < n; i++) {
		// The high nibble goes first, so 0x4f becomes "4f" and the text compares directly with
		// published digests.
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

inline bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }
inline bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }

// The tests use the returned record without a null check, so an algorithm name added to a vector
// table needs a branch here too.
inline const nimb::digest_algorithm* digest_named(const std::string& name) {
	if (name == "md5")
		return &nimb::md5_algorithm;
	if (name == "sha1")
		return &nimb::sha1_algorithm;
	if (name == "sha256")
		return &nimb::sha256_algorithm;
	return nullptr;
}

// Every fixture checks that the heap gets back what it lent.
class crypto_fixture : public ::testing::Test {
protected:
	void SetUp() override { heap_before = nimb::heap_free_bytes(); }
	// Locals of the test body are gone by now, but fixture members are not: a derived fixture
	// whose members hold heap memory must release it before calling this.
	void TearDown() override { EXPECT_EQ(nimb::heap_free_bytes(), heap_before); }
	size_t heap_before = 0;
};

} // namespace crypto_test
