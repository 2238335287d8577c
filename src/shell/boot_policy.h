// The boot policy: the banner, the first registered image, the Ctrl-B
// prompt, the scriptlet, and the network boot of each device in turn with
// its optional SAN disk; the feature table printed in the banner; the
// embedded boot-menu script.
#pragma once

#include "core/features.h"

#include <stddef.h>
#include <stdint.h>

#include "core/table.h"

namespace nimb {

struct net_device;
struct settings_block;
struct uri;
struct image;

// The banner's feature table: core/features.h.

// Flags of boot_policy_boot_uri.
enum : unsigned int {
	BOOT_NO_DESCRIBE = 1,
	BOOT_NO_SAN_BOOT = 2,
	BOOT_NO_DETACH = 4,
	BOOT_NO_SAN = BOOT_NO_DESCRIBE | BOOT_NO_SAN_BOOT | BOOT_NO_DETACH,
};

// The product's web address, shown in the banner.
inline constexpr const char* product_url = "https://nimb.invalid";

// The longest link-layer address the automatic boot can be restricted to.
inline constexpr size_t BOOT_RESTRICT_MAX_LEN = 20;

int boot_policy_run(net_device* netdev);
int boot_policy_boot_device(net_device* netdev);
// A new reference, or none when no block answers "filename" or the name
// is empty.
[[nodiscard]] uri* boot_policy_fetch_boot_uri(settings_block* settings);
int boot_policy_boot_uri(uri* filename, uri** root_paths, unsigned int root_path_count, unsigned int drive,
	const char* san_filename, unsigned int flags);
// True when Ctrl-B was pressed.
bool boot_policy_shell_prompt();
void boot_policy_restrict_to_address(const void* address, size_t len);
// Whether the automatic boot may try the device (no restriction, or the
// device is the one it is restricted to).
bool boot_policy_may_autoboot(net_device* netdev);
// Lifts the restriction (for the tests, which leave things as they found them).
void boot_policy_unrestrict();
int boot_policy_pxe_menu(net_device* netdev);

// The embedded boot-menu script "nic-menu.nimb".
extern image embedded_image;
extern const char embedded_menu_script[];
extern const size_t embedded_menu_script_len;
// Registers, selects and trusts the embedded image.
void embedded_image_register();

} // namespace nimb
