// The "imgextract" command.
#include "core/errno.h"
#include "core/format.h"
#include "core/image.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "image/archive.h"
#include "shell/image_commands.h"
#include "shell/exec.h"

namespace nimb {

FILE_NUMBER(FILENO_archive_commands);

namespace {

// A null name makes image_extract derive one from the source image.
struct imgextract_options {
	char* name;
	int keep;
	uint64_t timeout;
};

constexpr option_descriptor imgextract_opts[] = {
	{ "name", 'n', option_required_argument, offsetof(imgextract_options, name), option_parse_string },
	{ "keep", 'k', option_no_argument, offsetof(imgextract_options, keep), option_parse_flag },
	{ "timeout", 't', option_required_argument, offsetof(imgextract_options, timeout), option_parse_timeout },
};

constexpr command_descriptor imgextract_cmd = command_desc<imgextract_options>(imgextract_opts, 1, 1, nullptr);

int imgextract_exec(int argc, char** argv) {
	imgextract_options opts;
	int rc = options_parse(argc, argv, &imgextract_cmd, &opts);
	if (rc != 0)
		return rc;
	image* img;
	rc = image_acquire(argv[option_index], opts.timeout, &img);
	if (rc != 0)
		return rc;
	// Held across the extraction, which registers images and may drop
	// others.
	image_get(img);
	image* extracted;
	rc = image_extract(img, opts.name, &extracted);
	if (rc != 0)
		printf("Could not extract image: %s\n", strerror(rc));
	// This runs after a failed extraction too: without the keep flag the source leaves the image
	// list either way. The reference taken above keeps img valid through the call.
	if (!opts.keep)
		image_delist(img);
	// Once the image is delisted this may be the last reference, so img must not be used after it.
	// The new image needs no such call, as the list alone holds it. rc still carries the
	// extraction's result.
	image_put(img);
	return rc;
}

} // namespace

TABLE_ENTRY(commands, COMMAND_KEY_IMGEXTRACT) command imgextract_command = { "imgextract", imgextract_exec };

} // namespace nimb
