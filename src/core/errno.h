// Error numbers.  A failing routine returns the negative of
//   code << 24 | file << 16 | class << 13 | uniq << 8 | platform
// where code is a POSIX-style class numbered by the alphabetical E-names,
// file and class tell which source file raised it, uniq is a component's
// own reason number and platform is 0x80 plus the UEFI status it stands for.
//
// The E-names are never macros here (the host C library defines its own):
// write ERR(ENOMEM) or ERR(EIO, 4), which pastes the name onto POSIX_.
#pragma once

#include "core/compiler.h"
#include "core/file_number.h"

namespace nimb {

enum posix_code : uint8_t {
	POSIX_EACCES = 0x02, POSIX_EADDRINUSE = 0x03, POSIX_EADDRNOTAVAIL = 0x04,
	POSIX_EAFNOSUPPORT = 0x05, POSIX_EAGAIN = 0x06, POSIX_EALREADY = 0x07,
	POSIX_EBUSY = 0x0a, POSIX_ECANCELED = 0x0b, POSIX_ECONNABORTED = 0x0d,
	POSIX_ECONNREFUSED = 0x0e, POSIX_ECONNRESET = 0x0f, POSIX_EDEADLK = 0x10,
	POSIX_EEXIST = 0x14, POSIX_EFAULT = 0x15, POSIX_EHOSTUNREACH = 0x17,
	POSIX_EINPROGRESS = 0x1a, POSIX_EINTR = 0x1b, POSIX_EINVAL = 0x1c,
	POSIX_EIO = 0x1d, POSIX_ELOOP = 0x20, POSIX_EMSGSIZE = 0x23,
	POSIX_ENETDOWN = 0x26, POSIX_ENETUNREACH = 0x28, POSIX_ENFILE = 0x29,
	POSIX_ENOBUFS = 0x2a, POSIX_ENODEV = 0x2c, POSIX_ENOENT = 0x2d,
	POSIX_ENOEXEC = 0x2e, POSIX_ENOMEM = 0x31, POSIX_ENOSPC = 0x34,
	POSIX_ENOSYS = 0x37, POSIX_ENOTCONN = 0x38, POSIX_ENOTSUP = 0x3c,
	POSIX_ENOTTY = 0x3d, POSIX_ENXIO = 0x3e, POSIX_EOPNOTSUPP = 0x3f,
	POSIX_EOVERFLOW = 0x40, POSIX_EPERM = 0x41, POSIX_EPIPE = 0x42,
	POSIX_EPROTO = 0x43, POSIX_EPROTONOSUPPORT = 0x44, POSIX_ERANGE = 0x46,
	POSIX_ESTALE = 0x4a, POSIX_ETIME = 0x4b, POSIX_ETIMEDOUT = 0x4c,
	POSIX_EWOULDBLOCK = 0x4e, POSIX_EXDEV = 0x4f,
	// A failing UEFI status turned into an error number.
	POSIX_EPLATFORM = 0x7f,
};

// UEFI status codes (their low bits) carried in the platform byte.
enum : uint8_t {
	UEFI_LOAD_ERROR = 0x01, UEFI_INVALID_PARAMETER = 0x02, UEFI_UNSUPPORTED = 0x03,
	UEFI_BAD_BUFFER_SIZE = 0x04, UEFI_BUFFER_TOO_SMALL = 0x05, UEFI_NOT_READY = 0x06,
	UEFI_DEVICE_ERROR = 0x07, UEFI_WRITE_PROTECTED = 0x08, UEFI_OUT_OF_RESOURCES = 0x09,
	UEFI_VOLUME_CORRUPTED = 0x0a, UEFI_VOLUME_FULL = 0x0b, UEFI_NOT_FOUND = 0x0e,
	UEFI_ACCESS_DENIED = 0x0f, UEFI_NO_RESPONSE = 0x10, UEFI_TIMEOUT = 0x12,
	UEFI_NOT_STARTED = 0x13, UEFI_ALREADY_STARTED = 0x14, UEFI_ABORTED = 0x15,
	UEFI_PROTOCOL_ERROR = 0x18,
};

// The UEFI status each POSIX code stands for (0 where the table has none).
constexpr uint8_t posix_uefi_status(uint32_t code) {
	switch (code) {
	case POSIX_EACCES: case POSIX_EPERM: return UEFI_ACCESS_DENIED;
	case POSIX_EADDRINUSE: case POSIX_EALREADY: case POSIX_EINPROGRESS: return UEFI_ALREADY_STARTED;
	case POSIX_EADDRNOTAVAIL: case POSIX_EAGAIN: case POSIX_EDEADLK: case POSIX_EINTR:
	case POSIX_EWOULDBLOCK: return UEFI_NOT_READY;
	case POSIX_EAFNOSUPPORT: case POSIX_ENOSYS: case POSIX_ENOTSUP: case POSIX_ENOTTY:
	case POSIX_EOPNOTSUPP: case POSIX_EPROTONOSUPPORT: return UEFI_UNSUPPORTED;
	case POSIX_EBUSY: case POSIX_ECONNREFUSED: case POSIX_EHOSTUNREACH: case POSIX_ENETDOWN:
	case POSIX_ENETUNREACH: return UEFI_NO_RESPONSE;
	case POSIX_ECANCELED: case POSIX_ECONNABORTED: case POSIX_ECONNRESET: case POSIX_EPIPE:
		return UEFI_ABORTED;
	case POSIX_EEXIST: return UEFI_WRITE_PROTECTED;
	case POSIX_EFAULT: case POSIX_EINVAL: return UEFI_INVALID_PARAMETER;
	case POSIX_EIO: case POSIX_EPROTO: case POSIX_ESTALE: return UEFI_PROTOCOL_ERROR;
	case POSIX_ELOOP: case POSIX_EXDEV: return UEFI_VOLUME_CORRUPTED;
	case POSIX_EMSGSIZE: return UEFI_BAD_BUFFER_SIZE;
	case POSIX_ENFILE: case POSIX_ENOBUFS: case POSIX_ENOMEM: return UEFI_OUT_OF_RESOURCES;
	case POSIX_ENODEV: return UEFI_DEVICE_ERROR;
	case POSIX_ENOENT: case POSIX_ENXIO: return UEFI_NOT_FOUND;
	case POSIX_ENOEXEC: return UEFI_LOAD_ERROR;
	case POSIX_ENOSPC: return UEFI_VOLUME_FULL;
	case POSIX_ENOTCONN: return UEFI_NOT_STARTED;
	case POSIX_EOVERFLOW: case POSIX_ERANGE: return UEFI_BUFFER_TOO_SMALL;
	case POSIX_ETIME: case POSIX_ETIMEDOUT: return UEFI_TIMEOUT;
	default: return 0;
	}
}

// The positive form of an error: what texts show and the text table stores.
constexpr uint32_t error_code(uint32_t posix, uint32_t file, uint32_t uniq = 0) {
	return (posix << 24) | file | ((uniq & 0x1f) << 8) | 0x80u | posix_uefi_status(posix);
}

// The error number a routine returns.
constexpr int make_error(uint32_t posix, uint32_t file, uint32_t uniq = 0) {
	return -static_cast<int>(error_code(posix, file, uniq));
}

// The POSIX code of an error number (either sign).
constexpr uint32_t error_posix(int rc) {
	uint32_t v = rc < 0 ? 0u - static_cast<uint32_t>(rc) : static_cast<uint32_t>(rc);
	return v >> 24;
}

// True when rc is a failure of the given POSIX class, from any file.
constexpr bool error_is(int rc, uint32_t posix) { return rc < 0 && error_posix(rc) == posix; }

} // namespace nimb

// Each source file that raises errors says once which file it is:
//   FILE_NUMBER(FILENO_heap);
#define FILE_NUMBER(number) [[maybe_unused]] static constexpr uint32_t nimb_file_number = (number)

#define ERR(name, ...) (::nimb::make_error(::nimb::POSIX_##name, nimb_file_number __VA_OPT__(, ) __VA_ARGS__))
