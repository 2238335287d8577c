/*
 * Splits a path inside the caller's own string; call basename first, since dirname may overwrite
 * the last slash.
 */
#include "core/basename.h"

#include "core/string.h"

namespace nimb {

char* basename(char* path) {
	char* slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

char* dirname(char* path) {
	char* slash = strrchr(path, '/');
	if (!slash)
		return const_cast<char*>(".");
	if (slash == path)
		return const_cast<char*>("/");
	*slash = '\0';
	return path;
}

} // namespace nimb
