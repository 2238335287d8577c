// An SRP target over a disk image, for tests: it answers a login and the
// SCSI commands a disk needs, moving data straight to and from the
// addresses the commands' descriptors give (the host's "RDMA").  The next
// response can be bent: flags, residual, status, sense.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace srp_test {

using bytes = std::vector<uint8_t>;

// Each byte is widened before the shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int.
inline uint32_t be32(const uint8_t* p) {
	return uint32_t{ p[0] } << 24 | uint32_t{ p[1] } << 16 | uint32_t{ p[2] } << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) { return uint64_t{ be32(p) } << 32 | be32(p + 4); }
inline void put_be32(uint8_t* p, uint32_t v) {
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The test passes each IU to handle(), which keeps a copy, moves the data and builds the answer.
// The next_ fields bend one command response and are then reset; a login leaves them alone.
struct target {
	static constexpr uint32_t BLOCK = 512;
	bytes disk;
	// Must match the handle the host puts in its descriptors; a mismatch is counted in bad_handles
	// and the transfer still goes ahead.
	uint32_t memory_handle = 0;
	bytes login;
	std::vector<bytes> commands;
	int bad_handles = 0;
	// Applied to the next response only.
	uint8_t next_flags = 0;
	uint32_t next_data_in_residual = 0;
	uint8_t next_status = 0;
	bytes next_sense;

	explicit target(size_t blocks) : disk(blocks * BLOCK) {
		// Adding the block number makes neighbouring blocks differ: 512 * 7 is a multiple of 256,
		// so block 0 starts with byte 0 and block 1 with byte 1.
		for (size_t i = 0; i < disk.size(); i++)
			disk[i] = static_cast<uint8_t>(i * 7 + i / BLOCK);
	}

	// The answer to one IU, or nothing.
	bytes handle(const bytes& iu) {
		if (iu.empty())
			return {};
		if (iu[0] == 0x00) {
			login = iu;
			bytes rsp(52, 0);
			rsp[0] = 0xc0;
			// The 8 bytes at offset 8 are echoed in both kinds of answer, so the host can match it
			// to its request.
			std::memcpy(rsp.data() + 8, iu.data() + 8, 8);
			return rsp;
		}
		if (iu[0] != 0x02 || iu.size() < 48)
			return {};
		commands.push_back(iu);
		const uint8_t* cdb = iu.data() + 32;
		uint8_t* out = nullptr;
		uint8_t* in = nullptr;
		uint32_t out_len = 0, in_len = 0;
		// Descriptors start after the 48 fixed bytes, the outgoing one first. With both present,
		// the incoming one is read at 64.
		size_t at = 48;
		if (iu[5] & 0xf0)
			out = descriptor(iu, at, &out_len);
		if (iu[5] & 0x0f)
			in = descriptor(iu, at, &in_len);
		uint64_t lba = 0;
		uint32_t count = 0;
		switch (cdb[0]) {
		case 0x25: {
			uint8_t reply[8];
			// The reply holds the last block's address, not the count: a disk of 8 blocks gives 7.
			put_be32(reply, static_cast<uint32_t>(disk.size() / BLOCK - 1));
			put_be32(reply + 4, BLOCK);
			if (in)
				std::memcpy(in, reply, std::min<uint32_t>(8, in_len));
			break;
		}
		case 0x28:
		case 0x2a:
			lba = be32(cdb + 2);
			// The short form has a 16-bit count, so bytes 1 and 0 mean 256 blocks. The long form
			// below has a 64-bit address and a 32-bit count.
			count = static_cast<uint32_t>(cdb[7] << 8 | cdb[8]);
			break;
		case 0x88:
		case 0x8a:
			lba = be64(cdb + 2);
			count = be32(cdb + 10);
			break;
		}
		size_t offset = lba * BLOCK, len = size_t{ count } * BLOCK;
		// Data moves only if the range lies on the disk and fits the descriptor's length. The
		// response is the same either way.
		if ((cdb[0] == 0x28 || cdb[0] == 0x88) && in && offset + len <= disk.size() && len <= in_len)
			std::memcpy(in, disk.data() + offset, len);
		if ((cdb[0] == 0x2a || cdb[0] == 0x8a) && out && offset + len <= disk.size() && len <= out_len)
			std::memcpy(disk.data() + offset, out, len);
		return response(iu);
	}

	bytes response(const bytes& iu) {
		bytes rsp(36 + next_sense.size(), 0);
		rsp[0] = 0xc1;
		std::memcpy(rsp.data() + 8, iu.data() + 8, 8);
		rsp[18] = next_flags;
		rsp[19] = next_status;
		put_be32(rsp.data() + 24, next_data_in_residual);
		if (!next_sense.empty()) {
			// Sense data sets its own flag, so a test need not put it in next_flags.
			rsp[18] |= 0x02;
			put_be32(rsp.data() + 28, static_cast<uint32_t>(next_sense.size()));
			std::memcpy(rsp.data() + 36, next_sense.data(), next_sense.size());
		}
		next_flags = 0;
		next_data_in_residual = 0;
		next_status = 0;
		next_sense.clear();
		return rsp;
	}

	// Moves at past the descriptor for the next call. A truncated IU gives null and leaves the
	// length at the caller's 0.
	uint8_t* descriptor(const bytes& iu, size_t& at, uint32_t* len) {
		if (iu.size() < at + 16)
			return nullptr;
		const uint8_t* d = iu.data() + at;
		at += 16;
		if (be32(d + 8) != memory_handle)
			bad_handles++;
		*len = be32(d + 12);
		// The address is used directly as a pointer, which works because host and target share one
		// process.
		return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(be64(d)));
	}
};

} // namespace srp_test
