#include "crypto/rbg.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/settings.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_rbg);

constinit drbg_state rbg_generator = {};

namespace {

// The machine's SMBIOS UUID personalises the generator; absent or failing
// gives an empty personalisation.
int rbg_personalisation(uint8_t uuid[16]) {
	const setting* s = setting_find_by_name("uuid");
	if (!s)
		return ERR(ENOENT);
	return settings_fetch_uuid(nullptr, s, uuid);
}

} // namespace

int rbg_generate(const void* additional, size_t additional_length, bool prediction_resistance,
		 void* output, size_t output_length) {
	return drbg_produce(&rbg_generator, additional, additional_length, prediction_resistance, output,
			    output_length);
}

void rbg_startup() {
	uint8_t uuid[16];
	int rc = rbg_personalisation(uuid);
	size_t length = rc < 0 ? 0 : sizeof(uuid);
	// A generator that fails to start stays invalid; its users see EINVAL.
	(void)drbg_start(&rbg_generator, uuid, length);
	memory_wipe(uuid, sizeof(uuid));
}

void rbg_shutdown(int) { drbg_stop(&rbg_generator); }

TABLE_ENTRY(startup_steps, STARTUP_KEY_RBG) startup_step rbg_startup_step = {
	"rbg", rbg_startup, rbg_shutdown,
};

} // namespace nimb
