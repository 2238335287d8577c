// Management datagrams: 256 bytes, big-endian fields, a common header and
// one of the class layouts below.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

inline constexpr size_t IB_MAD_LEN = 256;

enum : uint8_t {
	IB_MGMT_CLASS_SUBN_LID_ROUTED = 0x01,
	IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE = 0x81,
	IB_MGMT_CLASS_SUBN_ADM = 0x03,
	IB_MGMT_CLASS_CM = 0x07,
	// The class match of handlers ignores the top bit.
	IB_MGMT_CLASS_MASK = 0x7f,
};

enum : uint8_t {
	IB_MGMT_METHOD_GET = 0x01,
	IB_MGMT_METHOD_SET = 0x02,
	IB_MGMT_METHOD_SEND = 0x03,
	IB_MGMT_METHOD_GET_RESP = 0x81,
	IB_MGMT_METHOD_DELETE = 0x15,
	// Set in the method of every response.
	IB_MGMT_METHOD_RESPONSE = 0x80,
};

// The status of an answer to a method/attribute combination not supported.
inline constexpr uint16_t IB_MGMT_STATUS_UNSUPPORTED_METHOD_ATTR = 0x0003;
// The direction bit of a directed-route SMP's status: returning.
inline constexpr uint16_t IB_SMP_STATUS_D_INBOUND = 0x8000;

enum : uint16_t {
	IB_SMP_ATTR_NODE_DESC = 0x0010,
	IB_SMP_ATTR_NODE_INFO = 0x0011,
	IB_SMP_ATTR_GUID_INFO = 0x0014,
	IB_SMP_ATTR_PORT_INFO = 0x0015,
	IB_SMP_ATTR_PKEY_TABLE = 0x0016,
};

// Byte offsets within a MAD.
enum : size_t {
	IB_MAD_BASE_VERSION = 0,
	IB_MAD_MGMT_CLASS = 1,
	IB_MAD_CLASS_VERSION = 2,
	IB_MAD_METHOD = 3,
	IB_MAD_STATUS = 4,
	IB_MAD_CLASS_SPECIFIC = 6,
	IB_MAD_TID = 8,
	IB_MAD_ATTR_ID = 16,
	IB_MAD_ATTR_MOD = 20,
	// Subnet management packets.
	IB_SMP_HOP_POINTER = 6,
	IB_SMP_HOP_COUNT = 7,
	IB_SMP_MKEY = 24,
	IB_SMP_DR_SLID = 32,
	IB_SMP_DR_DLID = 34,
	IB_SMP_DATA = 64,
	IB_SMP_INITIAL_PATH = 128,
	IB_SMP_RETURN_PATH = 192,
	// Subnet administration.
	IB_SA_RMPP = 24,
	IB_SA_SM_KEY = 36,
	IB_SA_ATTR_OFFSET = 44,
	IB_SA_COMP_MASK = 48,
	IB_SA_DATA = 56,
	IB_SMP_DATA_LEN = 64,
	IB_SA_DATA_LEN = 200,
	IB_SMP_PATH_LEN = 64,
};

inline uint16_t mad_get16(const uint8_t* mad, size_t offset) {
	return static_cast<uint16_t>(mad[offset] << 8 | mad[offset + 1]);
}
inline uint32_t mad_get32(const uint8_t* mad, size_t offset) {
	return static_cast<uint32_t>(mad[offset]) << 24 | static_cast<uint32_t>(mad[offset + 1]) << 16 |
	       static_cast<uint32_t>(mad[offset + 2]) << 8 | mad[offset + 3];
}
inline void mad_put16(uint8_t* mad, size_t offset, uint32_t value) {
	mad[offset] = static_cast<uint8_t>(value >> 8);
	mad[offset + 1] = static_cast<uint8_t>(value);
}
inline void mad_put32(uint8_t* mad, size_t offset, uint32_t value) {
	mad[offset] = static_cast<uint8_t>(value >> 24);
	mad[offset + 1] = static_cast<uint8_t>(value >> 16);
	mad[offset + 2] = static_cast<uint8_t>(value >> 8);
	mad[offset + 3] = static_cast<uint8_t>(value);
}

} // namespace nimb
