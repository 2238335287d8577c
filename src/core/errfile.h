// Source file numbers for error numbers, unique within their class.  Some
// are fixed because the error-text table names them.
#pragma once

#include <stdint.h>

namespace nimb {

enum error_class : uint32_t {
	ERRCLASS_CORE = 1,
	ERRCLASS_DRIVER = 2,
	ERRCLASS_NET = 3,
	ERRCLASS_IMAGE = 4,
	ERRCLASS_OTHER = 7,
};

constexpr uint32_t errfile(uint32_t cls, uint32_t file) { return (file << 16) | (cls << 13); }

enum : uint32_t {
	// core
	ERRFILE_init = errfile(ERRCLASS_CORE, 0x01),
	ERRFILE_heap = errfile(ERRCLASS_CORE, 0x02),
	ERRFILE_strerror = errfile(ERRCLASS_CORE, 0x03),
	ERRFILE_format = errfile(ERRCLASS_CORE, 0x04),
	ERRFILE_string = errfile(ERRCLASS_CORE, 0x05),
	ERRFILE_console = errfile(ERRCLASS_CORE, 0x06),
	ERRFILE_timer = errfile(ERRCLASS_CORE, 0x07),
	ERRFILE_stubs = errfile(ERRCLASS_CORE, 0x08),
	ERRFILE_sandrive_standin = errfile(ERRCLASS_CORE, 0x09),

	// core objects and time: 0x10 to 0x1f
	ERRFILE_interface = errfile(ERRCLASS_CORE, 0x10),
	ERRFILE_xfer = errfile(ERRCLASS_CORE, 0x11),
	ERRFILE_process = errfile(ERRCLASS_CORE, 0x12),
	ERRFILE_retry = errfile(ERRCLASS_CORE, 0x13),
	ERRFILE_iobuf = errfile(ERRCLASS_CORE, 0x14),
	ERRFILE_dma = errfile(ERRCLASS_CORE, 0x15),
	ERRFILE_job = errfile(ERRCLASS_CORE, 0x16),
	ERRFILE_keymap = errfile(ERRCLASS_CORE, 0x1c),

	// codecs, URIs: 0x20 to 0x27
	ERRFILE_uri = errfile(ERRCLASS_CORE, 0x20),
	ERRFILE_base16 = errfile(ERRCLASS_CORE, 0x21),
	ERRFILE_base64 = errfile(ERRCLASS_CORE, 0x22),
	ERRFILE_bitmap = errfile(ERRCLASS_CORE, 0x23),
	ERRFILE_linebuf = errfile(ERRCLASS_CORE, 0x24),

	// settings: 0x28 to 0x2f
	ERRFILE_settings = errfile(ERRCLASS_CORE, 0x28),
	ERRFILE_setting_types = errfile(ERRCLASS_CORE, 0x29),
	ERRFILE_builtin_settings = errfile(ERRCLASS_CORE, 0x2a),
	ERRFILE_inet_stub = errfile(ERRCLASS_CORE, 0x2b),

	// cryptography and random bits: 0x30 to 0x3f
	ERRFILE_rbg = errfile(ERRCLASS_CORE, 0x30),
	ERRFILE_chap = errfile(ERRCLASS_CORE, 0x31),
	ERRFILE_aes = errfile(ERRCLASS_CORE, 0x32),
	ERRFILE_arc4 = errfile(ERRCLASS_CORE, 0x33),
	ERRFILE_drbg = errfile(ERRCLASS_CORE, 0x34),
	ERRFILE_entropy = errfile(ERRCLASS_CORE, 0x35),
	ERRFILE_random = errfile(ERRCLASS_CORE, 0x36),
	ERRFILE_hmac_drbg = errfile(ERRCLASS_CORE, 0x37),
	// the UEFI build's stand-in for the firmware noise source
	ERRFILE_efi_noise_standin = errfile(ERRCLASS_CORE, 0x3f),

	// openers, images, downloader: 0x48 to 0x4f
	ERRFILE_open = errfile(ERRCLASS_CORE, 0x48),
	ERRFILE_socket = errfile(ERRCLASS_CORE, 0x49),
	ERRFILE_resolv = errfile(ERRCLASS_CORE, 0x4a),
	ERRFILE_downloader = errfile(ERRCLASS_CORE, 0x4b),
	// the IPv4 and IPv6 layers' address converters until they arrive
	ERRFILE_socket_converters_standin = errfile(ERRCLASS_CORE, 0x4f),

	// devices and the PCI bus: 0x50 to 0x57
	ERRFILE_device = errfile(ERRCLASS_CORE, 0x50),
	ERRFILE_pci = errfile(ERRCLASS_CORE, 0x51),
	ERRFILE_pcimsix = errfile(ERRCLASS_CORE, 0x52),
	ERRFILE_pcivpd = errfile(ERRCLASS_CORE, 0x53),
	ERRFILE_cpuid = errfile(ERRCLASS_CORE, 0x54),

	// option parsing and the command executor: 0x58 to 0x5f
	ERRFILE_parseopt = errfile(ERRCLASS_CORE, 0x58),
	ERRFILE_exec = errfile(ERRCLASS_CORE, 0x59),

	// decompression: 0x40 to 0x47
	ERRFILE_inflate = errfile(ERRCLASS_CORE, 0x40),

	// network: the network core uses 0x01 to 0x07 and 0x09 to 0x0b
	// (0x08 is the network-device core, fixed below)
	ERRFILE_ethernet = errfile(ERRCLASS_NET, 0x01),
	ERRFILE_vlan = errfile(ERRCLASS_NET, 0x02),
	ERRFILE_arp = errfile(ERRCLASS_NET, 0x03),
	ERRFILE_neighbour = errfile(ERRCLASS_NET, 0x04),
	ERRFILE_tcpip = errfile(ERRCLASS_NET, 0x05),
	ERRFILE_ipv4 = errfile(ERRCLASS_NET, 0x06),
	ERRFILE_fragment = errfile(ERRCLASS_NET, 0x07),
	ERRFILE_icmp = errfile(ERRCLASS_NET, 0x09),
	ERRFILE_ping = errfile(ERRCLASS_NET, 0x0a),
	ERRFILE_pinger = errfile(ERRCLASS_NET, 0x0b),

	// UDP 0x20, TCP 0x21, TFTP 0x22 to 0x24, DHCP 0x25 to 0x28, DNS 0x29,
	// HTTP (besides 0x0c) and its block reads 0x2a to 0x2f
	ERRFILE_udp = errfile(ERRCLASS_NET, 0x20),
	ERRFILE_tcp = errfile(ERRCLASS_NET, 0x21),
	ERRFILE_tftp = errfile(ERRCLASS_NET, 0x22),
	ERRFILE_dhcpopts = errfile(ERRCLASS_NET, 0x25),
	ERRFILE_dhcppkt = errfile(ERRCLASS_NET, 0x26),
	ERRFILE_dhcp = errfile(ERRCLASS_NET, 0x27),
	ERRFILE_dns = errfile(ERRCLASS_NET, 0x29),
	ERRFILE_httpconn = errfile(ERRCLASS_NET, 0x2a),
	ERRFILE_httpbasic = errfile(ERRCLASS_NET, 0x2b),
	ERRFILE_httpdigest = errfile(ERRCLASS_NET, 0x2c),
	ERRFILE_httpauth = errfile(ERRCLASS_NET, 0x2d),
	ERRFILE_blocktrans = errfile(ERRCLASS_NET, 0x2e),
	ERRFILE_blockdev = errfile(ERRCLASS_NET, 0x2f),

	// network (numbers fixed by the error-text table)
	ERRFILE_netdevice = errfile(ERRCLASS_NET, 0x08),
	ERRFILE_http = errfile(ERRCLASS_NET, 0x0c),
	ERRFILE_infiniband = errfile(ERRCLASS_NET, 0x13),
	ERRFILE_net80211 = errfile(ERRCLASS_NET, 0x1f),
	ERRFILE_dhcpv6 = errfile(ERRCLASS_NET, 0x3b),

	// images: the registry and the script image type use 0x01 to 0x0f
	ERRFILE_script = errfile(ERRCLASS_IMAGE, 0x01),
	ERRFILE_image = errfile(ERRCLASS_IMAGE, 0x02),

	// compressed images, extraction and the cpio form: 0x10 to 0x1f
	ERRFILE_gzip = errfile(ERRCLASS_IMAGE, 0x10),
	ERRFILE_zlib = errfile(ERRCLASS_IMAGE, 0x11),
	ERRFILE_archive = errfile(ERRCLASS_IMAGE, 0x12),
	ERRFILE_cpio = errfile(ERRCLASS_IMAGE, 0x13),
	ERRFILE_archive_commands = errfile(ERRCLASS_IMAGE, 0x14),

	// drivers: network devices and their stand-ins 0x01 to 0x0f
	ERRFILE_nullnet = errfile(ERRCLASS_DRIVER, 0x01),
	ERRFILE_host_tap = errfile(ERRCLASS_DRIVER, 0x02),
	// drivers over the firmware's network interfaces: 0x10 to 0x17
	ERRFILE_efi_snp_driver = errfile(ERRCLASS_DRIVER, 0x10),

	ERRFILE_ipoib = errfile(ERRCLASS_DRIVER, 0x47),

	// other (0x0e fixed by the error-text table); shell and commands use
	// 0x01 to 0x0d and 0x10 to 0x2f
	ERRFILE_ifmgmt = errfile(ERRCLASS_OTHER, 0x0e),
	// interface and image commands: 0x30 to 0x3f
	ERRFILE_image_commands = errfile(ERRCLASS_OTHER, 0x30),
	ERRFILE_image_acquire = errfile(ERRCLASS_OTHER, 0x31),
	ERRFILE_cpuid_command = errfile(ERRCLASS_OTHER, 0x32),
	ERRFILE_loopback_test_standin = errfile(ERRCLASS_OTHER, 0x33),
	// boot policy and the SAN commands
	ERRFILE_boot_policy = errfile(ERRCLASS_OTHER, 0x09),
	ERRFILE_sanboot_commands = errfile(ERRCLASS_OTHER, 0x0a),
	ERRFILE_shell_commands = errfile(ERRCLASS_OTHER, 0x01),
	ERRFILE_setting_commands = errfile(ERRCLASS_OTHER, 0x02),
	ERRFILE_readline = errfile(ERRCLASS_OTHER, 0x03),
	ERRFILE_shell = errfile(ERRCLASS_OTHER, 0x04),
	ERRFILE_menu = errfile(ERRCLASS_OTHER, 0x05),
	ERRFILE_menu_commands = errfile(ERRCLASS_OTHER, 0x06),
	ERRFILE_login_ui = errfile(ERRCLASS_OTHER, 0x07),
	ERRFILE_settings_ui = errfile(ERRCLASS_OTHER, 0x08),

	// platform: UEFI 0x40 to 0x5f, host 0x60 to 0x6f
	ERRFILE_efi_entry = errfile(ERRCLASS_OTHER, 0x40),
	ERRFILE_efi_init = errfile(ERRCLASS_OTHER, 0x41),
	ERRFILE_efi_timer = errfile(ERRCLASS_OTHER, 0x42),
	ERRFILE_efi_entropy = errfile(ERRCLASS_OTHER, 0x43),
	ERRFILE_efi_smbios = errfile(ERRCLASS_OTHER, 0x44),
	ERRFILE_efi_path = errfile(ERRCLASS_OTHER, 0x45),
	ERRFILE_efi_handles = errfile(ERRCLASS_OTHER, 0x46),
	ERRFILE_efi_console = errfile(ERRCLASS_OTHER, 0x47),
	ERRFILE_efi_autoexec_standin = errfile(ERRCLASS_OTHER, 0x48),
	ERRFILE_efi_driver = errfile(ERRCLASS_OTHER, 0x49),
	ERRFILE_efi_veto = errfile(ERRCLASS_OTHER, 0x4a),
	ERRFILE_efi_pci = errfile(ERRCLASS_OTHER, 0x4b),
	// the image type, the download protocol and their stand-ins: 0x50 to 0x57
	ERRFILE_efi_image = errfile(ERRCLASS_OTHER, 0x50),
	ERRFILE_efi_download = errfile(ERRCLASS_OTHER, 0x51),
	ERRFILE_efi_pxe_standin = errfile(ERRCLASS_OTHER, 0x52),
	ERRFILE_efi_file_standin = errfile(ERRCLASS_OTHER, 0x53),
	ERRFILE_efi_snp_standin = errfile(ERRCLASS_OTHER, 0x54),
	// the text UI's ANSI screen, kept with the console it draws on
	ERRFILE_ansi_screen = errfile(ERRCLASS_OTHER, 0x5f),

	ERRFILE_host_platform = errfile(ERRCLASS_OTHER, 0x60),
};

} // namespace nimb
