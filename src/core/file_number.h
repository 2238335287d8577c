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

constexpr uint32_t file_number(uint32_t cls, uint32_t file) { return (file << 16) | (cls << 13); }

enum : uint32_t {
	// core
	FILENO_init = file_number(ERRCLASS_CORE, 0x01),
	FILENO_heap = file_number(ERRCLASS_CORE, 0x02),
	FILENO_strerror = file_number(ERRCLASS_CORE, 0x03),
	FILENO_format = file_number(ERRCLASS_CORE, 0x04),
	FILENO_string = file_number(ERRCLASS_CORE, 0x05),
	FILENO_console = file_number(ERRCLASS_CORE, 0x06),
	FILENO_timer = file_number(ERRCLASS_CORE, 0x07),
	FILENO_stubs = file_number(ERRCLASS_CORE, 0x08),

	// core objects and time: 0x10 to 0x1f
	FILENO_interface = file_number(ERRCLASS_CORE, 0x10),
	FILENO_xfer = file_number(ERRCLASS_CORE, 0x11),
	FILENO_process = file_number(ERRCLASS_CORE, 0x12),
	FILENO_retry = file_number(ERRCLASS_CORE, 0x13),
	FILENO_iobuf = file_number(ERRCLASS_CORE, 0x14),
	FILENO_dma = file_number(ERRCLASS_CORE, 0x15),
	FILENO_job = file_number(ERRCLASS_CORE, 0x16),
	FILENO_keymap = file_number(ERRCLASS_CORE, 0x1c),

	// codecs, URIs: 0x20 to 0x27
	FILENO_uri = file_number(ERRCLASS_CORE, 0x20),
	FILENO_base16 = file_number(ERRCLASS_CORE, 0x21),
	FILENO_base64 = file_number(ERRCLASS_CORE, 0x22),
	FILENO_bitmap = file_number(ERRCLASS_CORE, 0x23),
	FILENO_linebuf = file_number(ERRCLASS_CORE, 0x24),

	// settings: 0x28 to 0x2f
	FILENO_settings = file_number(ERRCLASS_CORE, 0x28),
	FILENO_setting_types = file_number(ERRCLASS_CORE, 0x29),
	FILENO_builtin_settings = file_number(ERRCLASS_CORE, 0x2a),

	// cryptography and random bits: 0x30 to 0x3f
	FILENO_rbg = file_number(ERRCLASS_CORE, 0x30),
	FILENO_chap = file_number(ERRCLASS_CORE, 0x31),
	FILENO_aes = file_number(ERRCLASS_CORE, 0x32),
	FILENO_arc4 = file_number(ERRCLASS_CORE, 0x33),
	FILENO_drbg = file_number(ERRCLASS_CORE, 0x34),
	FILENO_entropy = file_number(ERRCLASS_CORE, 0x35),
	FILENO_random = file_number(ERRCLASS_CORE, 0x36),
	FILENO_hmac_drbg = file_number(ERRCLASS_CORE, 0x37),

	// openers, images, downloader: 0x48 to 0x4f
	FILENO_open = file_number(ERRCLASS_CORE, 0x48),
	FILENO_socket = file_number(ERRCLASS_CORE, 0x49),
	FILENO_resolv = file_number(ERRCLASS_CORE, 0x4a),
	FILENO_downloader = file_number(ERRCLASS_CORE, 0x4b),

	// devices and the PCI bus's helpers (the PCI core is a driver): 0x50 to 0x57
	FILENO_device = file_number(ERRCLASS_CORE, 0x50),
	FILENO_pcimsix = file_number(ERRCLASS_CORE, 0x52),
	FILENO_pcivpd = file_number(ERRCLASS_CORE, 0x53),
	FILENO_nvo = file_number(ERRCLASS_CORE, 0x56),
	FILENO_nvsvpd = file_number(ERRCLASS_CORE, 0x57),
	FILENO_cpuid = file_number(ERRCLASS_CORE, 0x54),
	FILENO_smbios = file_number(ERRCLASS_CORE, 0x55),
	FILENO_pci_settings = file_number(ERRCLASS_CORE, 0x0a),

	// option parsing and the command executor (with the language's own
	// commands): 0x58 to 0x5f
	FILENO_parseopt = file_number(ERRCLASS_CORE, 0x58),
	FILENO_exec = file_number(ERRCLASS_CORE, 0x59),

	// decompression: 0x40 to 0x47
	FILENO_inflate = file_number(ERRCLASS_CORE, 0x40),

	// network: the network core uses 0x01 to 0x07, 0x09 to 0x0b and 0x0d to 0x0f
	// (0x08 is the network-device core, fixed below)
	FILENO_ethernet = file_number(ERRCLASS_NET, 0x01),
	FILENO_vlan = file_number(ERRCLASS_NET, 0x02),
	FILENO_arp = file_number(ERRCLASS_NET, 0x03),
	FILENO_neighbour = file_number(ERRCLASS_NET, 0x04),
	FILENO_tcpip = file_number(ERRCLASS_NET, 0x05),
	FILENO_ipv4 = file_number(ERRCLASS_NET, 0x06),
	FILENO_fragment = file_number(ERRCLASS_NET, 0x07),
	FILENO_icmp = file_number(ERRCLASS_NET, 0x09),
	FILENO_ping = file_number(ERRCLASS_NET, 0x0a),
	FILENO_pinger = file_number(ERRCLASS_NET, 0x0b),
	// IPv6, neighbour discovery, ICMPv6
	FILENO_ipv6 = file_number(ERRCLASS_NET, 0x0d),
	FILENO_ndp = file_number(ERRCLASS_NET, 0x0e),
	FILENO_icmpv6 = file_number(ERRCLASS_NET, 0x0f),

	// UDP 0x10, TCP 0x11, TFTP 0x12, DHCP options 0x25, DHCP and DNS 0x32 to
	// 0x35, HTTP (besides 0x0c) and its block reads 0x2a to 0x2f
	FILENO_udp = file_number(ERRCLASS_NET, 0x10),
	FILENO_tcp = file_number(ERRCLASS_NET, 0x11),
	FILENO_tftp = file_number(ERRCLASS_NET, 0x12),
	FILENO_dhcpopts = file_number(ERRCLASS_NET, 0x25),
	FILENO_dhcppkt = file_number(ERRCLASS_NET, 0x32),
	FILENO_dhcp = file_number(ERRCLASS_NET, 0x33),
	FILENO_cachedhcp = file_number(ERRCLASS_NET, 0x34),
	FILENO_dns = file_number(ERRCLASS_NET, 0x35),
	FILENO_httpconn = file_number(ERRCLASS_NET, 0x2a),
	FILENO_httpbasic = file_number(ERRCLASS_NET, 0x2b),
	FILENO_httpdigest = file_number(ERRCLASS_NET, 0x2c),
	FILENO_httpauth = file_number(ERRCLASS_NET, 0x2d),
	FILENO_blocktrans = file_number(ERRCLASS_NET, 0x2e),
	FILENO_blockdev = file_number(ERRCLASS_NET, 0x2f),
	// block devices: SCSI 0x30, SAN devices 0x31
	FILENO_scsi = file_number(ERRCLASS_NET, 0x30),
	FILENO_sanboot = file_number(ERRCLASS_NET, 0x31),
	// SAN transports and their boot firmware tables: iSCSI, iBFT, ATA, AoE, aBFT
	FILENO_iscsi = file_number(ERRCLASS_NET, 0x60),
	FILENO_ibft = file_number(ERRCLASS_NET, 0x61),
	FILENO_ata = file_number(ERRCLASS_NET, 0x62),
	FILENO_aoe = file_number(ERRCLASS_NET, 0x63),
	FILENO_abft = file_number(ERRCLASS_NET, 0x64),

	// network (numbers fixed by the error-text table or the components'
	// own descriptions)
	FILENO_netdevice = file_number(ERRCLASS_NET, 0x08),
	FILENO_http = file_number(ERRCLASS_NET, 0x0c),
	FILENO_infiniband = file_number(ERRCLASS_NET, 0x13),
	// InfiniBand: datagram headers, management channels, path records,
	// multicast groups, communication manager
	FILENO_ib_headers = file_number(ERRCLASS_NET, 0x18),
	FILENO_ib_mi = file_number(ERRCLASS_NET, 0x20),
	FILENO_ib_pathrec = file_number(ERRCLASS_NET, 0x1c),
	FILENO_ib_mcast = file_number(ERRCLASS_NET, 0x1d),
	FILENO_ib_cm = file_number(ERRCLASS_NET, 0x1e),
	// SRP over InfiniBand: the connection transport and the root path
	FILENO_ib_cmrc = file_number(ERRCLASS_NET, 0x21),
	FILENO_ib_srp = file_number(ERRCLASS_NET, 0x22),
	FILENO_net80211 = file_number(ERRCLASS_NET, 0x1f),
	FILENO_wlan_sec = file_number(ERRCLASS_NET, 0x23),
	// WPA: the key handshakes, the PSK negotiator, TKIP and CCMP
	FILENO_wpa = file_number(ERRCLASS_NET, 0x26),
	FILENO_wlan_psk = file_number(ERRCLASS_NET, 0x27),
	FILENO_wlan_tkip = file_number(ERRCLASS_NET, 0x28),
	FILENO_wlan_ccmp = file_number(ERRCLASS_NET, 0x29),
	FILENO_dhcpv6 = file_number(ERRCLASS_NET, 0x3b),
	// link control (spanning tree, slow protocols, EAPOL) and the loopback test
	FILENO_stp = file_number(ERRCLASS_NET, 0x14),
	FILENO_slow = file_number(ERRCLASS_NET, 0x15),
	FILENO_eapol = file_number(ERRCLASS_NET, 0x16),
	FILENO_lotest = file_number(ERRCLASS_NET, 0x17),

	// images: the registry and the script image type use 0x01 to 0x0f
	FILENO_script = file_number(ERRCLASS_IMAGE, 0x01),
	FILENO_image = file_number(ERRCLASS_IMAGE, 0x02),

	// compressed images, extraction and the cpio form: 0x10 to 0x1f
	FILENO_gzip = file_number(ERRCLASS_IMAGE, 0x10),
	FILENO_zlib = file_number(ERRCLASS_IMAGE, 0x11),
	FILENO_archive = file_number(ERRCLASS_IMAGE, 0x12),
	FILENO_cpio = file_number(ERRCLASS_IMAGE, 0x13),
	FILENO_archive_commands = file_number(ERRCLASS_IMAGE, 0x14),

	// pictures: 0x20 to 0x2f
	FILENO_pixbuf = file_number(ERRCLASS_IMAGE, 0x20),
	FILENO_png = file_number(ERRCLASS_IMAGE, 0x21),
	FILENO_pnm = file_number(ERRCLASS_IMAGE, 0x22),

	// drivers: the legacy buses 0x00 to 0x03 (below), network devices of
	// their own kind 0x04 to 0x0f
	FILENO_nullnet = file_number(ERRCLASS_DRIVER, 0x04),
	FILENO_host_tap = file_number(ERRCLASS_DRIVER, 0x05),
	FILENO_host_wlan = file_number(ERRCLASS_DRIVER, 0x06),
	// the PCI core
	FILENO_pci = file_number(ERRCLASS_DRIVER, 0x51),
	// drivers over the firmware's network interfaces: 0x10 to 0x17
	FILENO_efi_snp_driver = file_number(ERRCLASS_DRIVER, 0x10),
	// the NII/UNDI driver
	FILENO_efi_nii = file_number(ERRCLASS_DRIVER, 0x11),
	// virtio: 0x18 to 0x1f
	FILENO_virtio_pci = file_number(ERRCLASS_DRIVER, 0x18),
	FILENO_virtio_ring = file_number(ERRCLASS_DRIVER, 0x19),
	FILENO_virtio_net = file_number(ERRCLASS_DRIVER, 0x1a),
	// Intel 8255x and AMD PCnet: 0x2c and 0x2d
	FILENO_eepro100 = file_number(ERRCLASS_DRIVER, 0x2c),
	FILENO_pcnet32 = file_number(ERRCLASS_DRIVER, 0x2d),
	// driver helpers: bit-bashing, EEPROMs, MII: 0x20 to 0x27
	FILENO_bitbash = file_number(ERRCLASS_DRIVER, 0x20),
	FILENO_spi_bit = file_number(ERRCLASS_DRIVER, 0x22),
	FILENO_threewire = file_number(ERRCLASS_DRIVER, 0x23),
	FILENO_mii = file_number(ERRCLASS_DRIVER, 0x24),
	FILENO_mii_bit = file_number(ERRCLASS_DRIVER, 0x27),
	FILENO_nvs = file_number(ERRCLASS_DRIVER, 0x26),
	// Intel gigabit and the paravirtual and stand-in drivers beside it: 0x38 to 0x3f
	FILENO_intel = file_number(ERRCLASS_DRIVER, 0x38),
	FILENO_vmxnet3 = file_number(ERRCLASS_DRIVER, 0x39),
	FILENO_pnic = file_number(ERRCLASS_DRIVER, 0x3a),
	FILENO_skeleton = file_number(ERRCLASS_DRIVER, 0x3b),
	// MTD80x, R6040, IP1000A, 3c90x, nForce: 0x70 to 0x77 (0x73 and 0x76
	// are the QLogic adapters', 0x75 the SRP initiator's); DP8381x and jme
	// 0x6c and 0x6d, L1E 0x5a
	FILENO_mtd80x = file_number(ERRCLASS_DRIVER, 0x70),
	FILENO_r6040 = file_number(ERRCLASS_DRIVER, 0x71),
	FILENO_connectx = file_number(ERRCLASS_DRIVER, 0x72),
	FILENO_dp8381x = file_number(ERRCLASS_DRIVER, 0x6c),
	FILENO_iba7220 = file_number(ERRCLASS_DRIVER, 0x73),
	FILENO_el90x = file_number(ERRCLASS_DRIVER, 0x74),
	FILENO_atl1e = file_number(ERRCLASS_DRIVER, 0x5a),
	FILENO_jme = file_number(ERRCLASS_DRIVER, 0x6d),
	FILENO_iba7322 = file_number(ERRCLASS_DRIVER, 0x76),
	FILENO_nforce = file_number(ERRCLASS_DRIVER, 0x77),
	// VIA Rhine, SiS 190/191, the Marvell gigabit pair, VT6122: 0x78 to 0x7b
	FILENO_rhine = file_number(ERRCLASS_DRIVER, 0x78),
	FILENO_vt6122 = file_number(ERRCLASS_DRIVER, 0x79),
	FILENO_sis190 = file_number(ERRCLASS_DRIVER, 0x7a),
	// Marvell descriptor-ring adapters: the board and rings, the MAC and PHY
	FILENO_mvge = file_number(ERRCLASS_DRIVER, 0x7b),
	FILENO_mvge_mac = file_number(ERRCLASS_DRIVER, 0xc6),

	// Marvell status-list adapters: 0xc8 to 0xcb
	FILENO_mvsl = file_number(ERRCLASS_DRIVER, 0xc8),
	FILENO_mvsl_phy = file_number(ERRCLASS_DRIVER, 0xc9),

	// NetXtreme II behind the legacy wrapper; the I2C bit-basher beside it
	FILENO_bnx2 = file_number(ERRCLASS_DRIVER, 0x21),
	FILENO_i2c_bit = file_number(ERRCLASS_DRIVER, 0x68),
	FILENO_bnx2_link = file_number(ERRCLASS_DRIVER, 0x69),
	FILENO_bnx2_firmware = file_number(ERRCLASS_DRIVER, 0x6a),

	// Broadcom adapters: 0xb0 to 0xb7
	FILENO_bcmgb = file_number(ERRCLASS_DRIVER, 0xb0),
	FILENO_bcm4401 = file_number(ERRCLASS_DRIVER, 0xb1),
	FILENO_bcmgb_phy = file_number(ERRCLASS_DRIVER, 0xb2),
	FILENO_bcmgb_init = file_number(ERRCLASS_DRIVER, 0xb3),
	FILENO_bcmgb_link = file_number(ERRCLASS_DRIVER, 0xb4),
	FILENO_bcmgb_data = file_number(ERRCLASS_DRIVER, 0xb5),

	// Intel 10 GbE, 40 GbE and the gigabit virtual function: 0x7c to 0x7f
	FILENO_igbvf = file_number(ERRCLASS_DRIVER, 0x7c),
	FILENO_intel10g = file_number(ERRCLASS_DRIVER, 0x7d),
	FILENO_intel10g_vf = file_number(ERRCLASS_DRIVER, 0x7e),

	// Intel 40 GbE and its virtual function: 0x7f, 0xc0 to 0xc3
	FILENO_xl710 = file_number(ERRCLASS_DRIVER, 0x7f),
	FILENO_xl710vf = file_number(ERRCLASS_DRIVER, 0xc0),

	// ExaNIC, myri10ge, X3100, nx, thunder: 0xb8 to 0xbf
	FILENO_exanic = file_number(ERRCLASS_DRIVER, 0xb8),
	FILENO_myri10ge = file_number(ERRCLASS_DRIVER, 0xb9),
	FILENO_x3100 = file_number(ERRCLASS_DRIVER, 0xba),
	FILENO_nx = file_number(ERRCLASS_DRIVER, 0xbb),
	// thunder BGX and NIC functions
	FILENO_thunder = file_number(ERRCLASS_DRIVER, 0xbc),
	FILENO_efi_thunder = file_number(ERRCLASS_DRIVER, 0xbd),
	FILENO_host_thunder = file_number(ERRCLASS_DRIVER, 0xbe),

	// firmware-channel adapters (ENA, bnxt, SFC9xx0, Falcon): 0x80 to 0x83
	FILENO_ena = file_number(ERRCLASS_DRIVER, 0x80),
	FILENO_sfc = file_number(ERRCLASS_DRIVER, 0x81),
	// Falcon
	FILENO_falcon = file_number(ERRCLASS_DRIVER, 0x82),
	// bnxt: its firmware channel and its rings
	FILENO_bnxt = file_number(ERRCLASS_DRIVER, 0x83),
	FILENO_bnxt_ring = file_number(ERRCLASS_DRIVER, 0xc4),

	// Xen platform, XenStore and netfront: 0xcc to 0xcf
	FILENO_xen = file_number(ERRCLASS_DRIVER, 0xcc),
	FILENO_xenstore = file_number(ERRCLASS_DRIVER, 0xcd),
	FILENO_netfront = file_number(ERRCLASS_DRIVER, 0xce),

	// Hyper-V, VMBus, RNDIS and netvsc: 0xd0 to 0xd3
	FILENO_hyperv = file_number(ERRCLASS_DRIVER, 0xd0),
	FILENO_vmbus = file_number(ERRCLASS_DRIVER, 0xd1),
	FILENO_rndis = file_number(ERRCLASS_DRIVER, 0xd2),
	FILENO_netvsc = file_number(ERRCLASS_DRIVER, 0xd3),

	FILENO_ipoib = file_number(ERRCLASS_DRIVER, 0x47),
	// The SRP initiator
	FILENO_srp = file_number(ERRCLASS_DRIVER, 0x75),
	// the legacy wrapper 0x25, the buses 0x00 to 0x03, legacy adapters 0x4c to 0x4f
	FILENO_legacy = file_number(ERRCLASS_DRIVER, 0x25),
	FILENO_eisa = file_number(ERRCLASS_DRIVER, 0x00),
	FILENO_isa = file_number(ERRCLASS_DRIVER, 0x01),
	FILENO_isapnp = file_number(ERRCLASS_DRIVER, 0x02),
	FILENO_mca = file_number(ERRCLASS_DRIVER, 0x03),
	FILENO_ne = file_number(ERRCLASS_DRIVER, 0x4c),
	FILENO_ne2k_pci = file_number(ERRCLASS_DRIVER, 0x5d),
	// Its error numbers are documented for the adapter's users.
	FILENO_rtl818x = file_number(ERRCLASS_DRIVER, 0x4e),
	FILENO_tulip = file_number(ERRCLASS_DRIVER, 0x4f),
	// EtherLink III, CS89x0 and EtherExpress Pro/10: 0x60, 0x52 to 0x56;
	// SMC9000 0x2b
	FILENO_el3 = file_number(ERRCLASS_DRIVER, 0x60),
	FILENO_t509 = file_number(ERRCLASS_DRIVER, 0x52),
	FILENO_el3_pci = file_number(ERRCLASS_DRIVER, 0x53),
	FILENO_el515 = file_number(ERRCLASS_DRIVER, 0x54),
	FILENO_cs89x0 = file_number(ERRCLASS_DRIVER, 0x55),
	FILENO_eepro = file_number(ERRCLASS_DRIVER, 0x56),
	FILENO_smc9000 = file_number(ERRCLASS_DRIVER, 0x2b),
	FILENO_prism2 = file_number(ERRCLASS_DRIVER, 0x59),
	FILENO_prism2_pci = file_number(ERRCLASS_DRIVER, 0x5b),
	FILENO_prism2_plx = file_number(ERRCLASS_DRIVER, 0x5c),
	FILENO_tlan = file_number(ERRCLASS_DRIVER, 0x5e),
	// Atheros 802.11n: one number for the whole driver
	FILENO_ath11n = file_number(ERRCLASS_DRIVER, 0x5f),
	// Atheros a/b/g: every layer of the driver shares one number, documented
	// for the adapter's users.
	FILENO_ath11abg = file_number(ERRCLASS_DRIVER, 0x50),

	// other (0x0e fixed by the error-text table); shell and commands use
	// 0x02 to 0x0d and 0x10 to 0x2f
	FILENO_ifmgmt = file_number(ERRCLASS_OTHER, 0x0e),
	FILENO_wlan_commands = file_number(ERRCLASS_OTHER, 0x19),
	// interface and image commands: 0x30 to 0x3f
	FILENO_image_commands = file_number(ERRCLASS_OTHER, 0x30),
	FILENO_image_acquire = file_number(ERRCLASS_OTHER, 0x31),
	FILENO_cpuid_command = file_number(ERRCLASS_OTHER, 0x32),
	FILENO_console_commands = file_number(ERRCLASS_OTHER, 0x34),
	// boot policy and the SAN commands
	FILENO_boot_policy = file_number(ERRCLASS_OTHER, 0x09),
	FILENO_sanboot_commands = file_number(ERRCLASS_OTHER, 0x0a),
	FILENO_setting_commands = file_number(ERRCLASS_OTHER, 0x02),
	FILENO_readline = file_number(ERRCLASS_OTHER, 0x03),
	FILENO_shell = file_number(ERRCLASS_OTHER, 0x04),
	FILENO_menu = file_number(ERRCLASS_OTHER, 0x05),
	FILENO_menu_commands = file_number(ERRCLASS_OTHER, 0x06),
	FILENO_login_ui = file_number(ERRCLASS_OTHER, 0x07),
	FILENO_settings_ui = file_number(ERRCLASS_OTHER, 0x08),

	// platform: UEFI 0x40 to 0x5f, host 0x60 to 0x6f
	FILENO_efi_entry = file_number(ERRCLASS_OTHER, 0x40),
	FILENO_efi_init = file_number(ERRCLASS_OTHER, 0x41),
	FILENO_efi_timer = file_number(ERRCLASS_OTHER, 0x42),
	FILENO_efi_entropy = file_number(ERRCLASS_OTHER, 0x43),
	FILENO_efi_smbios = file_number(ERRCLASS_OTHER, 0x44),
	FILENO_efi_path = file_number(ERRCLASS_OTHER, 0x45),
	FILENO_efi_handles = file_number(ERRCLASS_OTHER, 0x46),
	FILENO_efi_console = file_number(ERRCLASS_OTHER, 0x47),
	FILENO_efi_autoexec = file_number(ERRCLASS_OTHER, 0x48),
	FILENO_efi_driver = file_number(ERRCLASS_OTHER, 0x49),
	FILENO_efi_veto = file_number(ERRCLASS_OTHER, 0x4a),
	FILENO_efi_pci = file_number(ERRCLASS_OTHER, 0x4b),
	// the image type, the download protocol, the PXE base code, the file
	// system and the published devices: 0x50 to 0x57
	FILENO_efi_image = file_number(ERRCLASS_OTHER, 0x50),
	FILENO_efi_download = file_number(ERRCLASS_OTHER, 0x51),
	FILENO_efi_pxe = file_number(ERRCLASS_OTHER, 0x52),
	FILENO_efi_file = file_number(ERRCLASS_OTHER, 0x53),
	FILENO_efi_snp = file_number(ERRCLASS_OTHER, 0x54),
	// SAN block devices
	FILENO_efi_sandrive = file_number(ERRCLASS_OTHER, 0x58),
	// the text UI's ANSI screen, kept with the console it draws on
	FILENO_ansi_screen = file_number(ERRCLASS_OTHER, 0x5f),

	FILENO_host_platform = file_number(ERRCLASS_OTHER, 0x60),
	FILENO_host_sandrive = file_number(ERRCLASS_OTHER, 0x61),

	// Realtek adapters and the configuration forms of published devices
	FILENO_realtek = file_number(ERRCLASS_DRIVER, 0x58),
	FILENO_efi_hii = file_number(ERRCLASS_OTHER, 0x5c),

	// the software InfiniBand adapter and its host transport
	FILENO_softhca = file_number(ERRCLASS_DRIVER, 0xd4),
	FILENO_mlx_utils = file_number(ERRCLASS_DRIVER, 0x88),
	FILENO_nodnic_eth = file_number(ERRCLASS_DRIVER, 0x89),
	FILENO_mt25218 = file_number(ERRCLASS_DRIVER, 0x8c),
	FILENO_mt25218_ib = file_number(ERRCLASS_DRIVER, 0x8d),
	FILENO_connectib = file_number(ERRCLASS_DRIVER, 0x8a),
	FILENO_connectib_ib = file_number(ERRCLASS_DRIVER, 0x8b),
	FILENO_host_softhca = file_number(ERRCLASS_DRIVER, 0xd5),
	FILENO_ip1000 = file_number(ERRCLASS_DRIVER, 0x84),
};

} // namespace nimb
