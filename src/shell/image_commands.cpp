// The image commands: imgfetch (module, initrd), kernel (imgselect,
// imgload), chain (imgexec, boot), imgargs, imgstat, imgfree and imgmem.
// The fetching commands share one runner: acquire the image, prepare it,
// apply the common options, then act.
#include "shell/image_commands.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "shell/exec.h"

namespace nimb {

// Loads, selects, runs, lists and frees images from the shell. Commands that work on a single
// image are image_command records run by image_command_exec, which calls the record's hooks in a
// fixed order, so that the action sees the image with its final name, arguments and flags.
// Commands that work on several images pass a function to image_list_exec. The imgmem command
// stands apart and builds an image from a memory range through image_memory.
FILE_NUMBER(FILENO_image_commands);

void image_print_info(image* img) {
	printf("%s : %zd bytes", img->name ? img->name : "", static_cast<size_t>(img->len));
	if (img->type && img->type->name)
		printf(" [%s]", img->type->name);
	if (img->flags & IMAGE_TRUSTED)
		printf(" [TRUSTED]");
	if (img->flags & IMAGE_SELECTED)
		printf(" [SELECTED]");
	if (img->flags & IMAGE_AUTOFREE)
		printf(" [AUTOFREE]");
	if (img->cmdline)
		printf(" \"%s\"", img->cmdline);
	printf("\n");
}

int image_memory(const char* name, const void* data, uint64_t length) {
	// image_from_memory gives no status, only a null result, so each failure is returned as
	// ERR(ENOMEM).
	if (!image_from_memory(name, data, length)) {
		printf("Could not create image\n");
		return ERR(ENOMEM);
	}
	return 0;
}

namespace {

// Shared by the fetching commands. Only exec_opts has an entry for replace, and only exec_action
// reads it.
struct image_options {
	char* name;
	uint64_t timeout;
	int replace;
	int autofree;
};

// The hooks prepare and action may be null and are then skipped. The verb completes "Could not
// ...", so it is needed only together with an action.
struct image_command {
	command_descriptor cmd;
	int (*acquire)(const char* text, uint64_t timeout, image** img);
	void (*prepare)(image* img);
	int (*action)(image* img, const image_options* opts);
	const char* verb;
};

int image_command_exec(int argc, char** argv, const image_command* icmd) {
	image_options opts;
	int rc = options_parse(argc, argv, &icmd->cmd, &opts);
	if (rc != 0)
		return rc;

	image* img;
	// Stays null when no arguments follow the image; the image then keeps the command line it has,
	// unless prepare clears it.
	char* cmdline = nullptr;
	if (option_index < argc) {
		if (option_index + 1 < argc) {
			// Joined before the image is acquired, so running out of memory here is noticed before
			// any download starts.
			cmdline = concat_args(&argv[option_index + 1]);
			if (!cmdline)
				return ERR(ENOMEM);
		}
		rc = icmd->acquire(argv[option_index], opts.timeout, &img);
		if (rc != 0) {
			free(cmdline);
			return rc;
		}
	} else {
		// Only a descriptor that admits zero arguments gets here, which among these is exec_cmd.
		// With nothing selected the command prints a message and returns 0.
		img = image_selected();
		if (!img) {
			printf("No image selected\n");
			return 0;
		}
	}

	// Must come before the arguments are set: clear_cmdline would otherwise wipe the new ones.
	// This order also lets "imgargs" with just an image name remove the old arguments.
	if (icmd->prepare)
		icmd->prepare(img);
	if (opts.name) {
		rc = image_rename(img, opts.name);
		if (rc != 0) {
			printf("Could not name image: %s\n", strerror(rc));
			free(cmdline);
			return rc;
		}
	}
	if (cmdline) {
		rc = image_assign_cmdline(img, cmdline);
		// Freed on success and failure alike, so image_assign_cmdline must not keep this pointer.
		free(cmdline);
		if (rc != 0) {
			printf("Could not set arguments: %s\n", strerror(rc));
			return rc;
		}
	}
	if (opts.autofree)
		img->flags |= IMAGE_AUTOFREE;
	if (!icmd->action)
		return 0;
	rc = icmd->action(img, &opts);
	if (rc != 0)
		printf("Could not %s: %s\n", icmd->verb, strerror(rc));
	return rc;
}

int select_action(image* img, const image_options*) { return image_mark_selected(img); }

int exec_action(image* img, const image_options* opts) {
	if (!opts->replace)
		return image_run(img);
	// The running script or shell ends first; the image runs after it.
	int rc = image_queue_replacement(img);
	// Requested only once the image is queued; if queueing fails, the script or shell goes on.
	// This level also ends the current command line, because system tests for the lower level and
	// leaves the request pending.
	if (rc == 0)
		shell_request_stop(SHELL_STOP_COMMAND_SEQUENCE);
	return rc;
}

void clear_cmdline(image* img) { (void)image_assign_cmdline(img, nullptr); }

constexpr option_descriptor fetch_opts[] = {
	{ "name", 'n', option_required_argument, offsetof(image_options, name), option_parse_string },
	{ "timeout", 't', option_required_argument, offsetof(image_options, timeout), option_parse_timeout },
	{ "autofree", 'a', option_no_argument, offsetof(image_options, autofree), option_parse_flag },
};
constexpr option_descriptor exec_opts[] = {
	{ "name", 'n', option_required_argument, offsetof(image_options, name), option_parse_string },
	{ "timeout", 't', option_required_argument, offsetof(image_options, timeout), option_parse_timeout },
	{ "autofree", 'a', option_no_argument, offsetof(image_options, autofree), option_parse_flag },
	{ "replace", 'r', option_no_argument, offsetof(image_options, replace), option_parse_flag },
};

// Uses image_acquire_uri, so it downloads even when a registered image has that name. The other
// three records look in the image list first.
constexpr image_command fetch_cmd = {
	command_desc<image_options>(fetch_opts, 1, 255, "<uri> [<arguments>...]"), image_acquire_uri, nullptr,
	nullptr, nullptr,
};
constexpr image_command select_cmd = {
	command_desc<image_options>(fetch_opts, 1, 255, "<uri|image> [<arguments>...]"), image_acquire, nullptr,
	select_action, "select",
};
constexpr image_command exec_cmd = {
	command_desc<image_options>(exec_opts, 0, 255, "[<uri|image> [<arguments>...]]"), image_acquire, nullptr,
	exec_action, "boot",
};
constexpr image_command args_cmd = {
	command_desc<image_options>(fetch_opts, 1, 255, "<uri|image> [<arguments>...]"), image_acquire,
	clear_cmdline, nullptr, nullptr,
};

int imgfetch_exec(int argc, char** argv) { return image_command_exec(argc, argv, &fetch_cmd); }
int imgselect_exec(int argc, char** argv) { return image_command_exec(argc, argv, &select_cmd); }
int imgexec_exec(int argc, char** argv) { return image_command_exec(argc, argv, &exec_cmd); }
int imgargs_exec(int argc, char** argv) { return image_command_exec(argc, argv, &args_cmd); }

struct no_options {};

constexpr command_descriptor list_cmd = command_desc_no_options<no_options>(0, 255, "[<image>...]");

int image_list_exec(int argc, char** argv, void (*action)(image* img)) {
	no_options opts;
	int rc = options_parse(argc, argv, &list_cmd, &opts);
	if (rc != 0)
		return rc;
	if (option_index == argc) {
		// Safe walk: "imgfree" takes each image off the list.
		for_each_image_safe(img, tmp)
			action(img);
		return 0;
	}
	// Stops at the first unknown name, with the earlier images already handled: "imgfree a x b"
	// without an image x frees a and leaves b registered.
	for (int i = option_index; i < argc; i++) {
		image* img = image_lookup(argv[i]);
		if (!img) {
			printf("\"%s\": no such image\n", argv[i]);
			return ERR(ENOENT);
		}
		action(img);
	}
	return 0;
}

int imgstat_exec(int argc, char** argv) { return image_list_exec(argc, argv, image_print_info); }
int imgfree_exec(int argc, char** argv) { return image_list_exec(argc, argv, image_delist); }

struct imgmem_options {
	char* name;
};

constexpr option_descriptor imgmem_opts[] = {
	{ "name", 'n', option_required_argument, offsetof(imgmem_options, name), option_parse_string },
};
constexpr command_descriptor imgmem_cmd = command_desc<imgmem_options>(imgmem_opts, 2, 2, "<address> <length>");

int imgmem_exec(int argc, char** argv) {
	imgmem_options opts;
	int rc = options_parse(argc, argv, &imgmem_cmd, &opts);
	if (rc != 0)
		return rc;
	// Without a name option the image is called after the address as typed: "imgmem 0x1000 64"
	// creates "0x1000".
	const char* name = opts.name ? opts.name : argv[option_index];
	// Parsed as unsigned int, which bounds the addresses this command can reach; the cast through
	// uintptr_t below widens the value to pointer size.
	unsigned int address;
	rc = option_parse_integer(argv[option_index], &address);
	if (rc != 0)
		return rc;
	unsigned int length;
	rc = option_parse_integer(argv[option_index + 1], &length);
	if (rc != 0)
		return rc;
	// An operator's tool: any memory may be read on purpose.
	const void* data = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
	return image_memory(name, data, length);
}

// Several names share a function and behave alike: "module" and "initrd" only fetch, "kernel" and
// "imgload" only select, and "chain" and "boot" run the image.
TABLE_ENTRY(commands, COMMAND_KEY_IMAGE) command image_commands[] = {
	{ "imgfetch", imgfetch_exec },
	{ "module", imgfetch_exec },
	{ "initrd", imgfetch_exec },
	{ "kernel", imgselect_exec },
	{ "chain", imgexec_exec },
	{ "imgselect", imgselect_exec },
	{ "imgload", imgselect_exec },
	{ "imgargs", imgargs_exec },
	{ "imgexec", imgexec_exec },
	{ "boot", imgexec_exec },
	{ "imgstat", imgstat_exec },
	{ "imgfree", imgfree_exec },
	{ "imgmem", imgmem_exec },
};

} // namespace
} // namespace nimb
