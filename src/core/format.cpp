#include "core/format.h"

#include "core/console.h"
#include "core/errno.h"
#include "core/heap.h"

namespace nimb {

FILE_NUMBER(FILENO_format);

namespace {

constexpr char digit_table[] = "0123456789ABCDEF";
// Setting this bit on a table character gives its lower-case form.
constexpr char LOWER_CASE = 0x20;
constexpr char UPPER_CASE = 0;

// One number is built from the right in this many characters on the stack.
constexpr size_t WORK_AREA = 31;

constexpr char NULL_TEXT[] = "<NULL>";

// Argument size steps: each "h" goes one down, each "l" one up.
enum size_level { SIZE_CHAR, SIZE_SHORT, SIZE_INT, SIZE_LONG, SIZE_LONG_LONG };
constexpr unsigned int level_bytes[] = { 1, 2, 4, 8, 8 };

void emit(format_sink* sink, unsigned int c) {
	sink->handler(sink, c);
	sink->count++;
}

void emit_text(format_sink* sink, const char* text) {
	while (*text)
		emit(sink, static_cast<uint8_t>(*text++));
}

// A converted number, laid out as: lead, fill characters up to the width,
// sign, digits.  The lead is a "0x" prefix, which the width never counts, or
// the sign of a zero-padded decimal, which it does.
struct number_layout {
	uint64_t value;
	unsigned int base;
	char case_bit;
	const char* lead;
	bool lead_counts;
	char sign;
	char fill;
	size_t width;
};

void emit_number(format_sink* sink, const number_layout& n) {
	char area[WORK_AREA + 1];
	char* const end = area + WORK_AREA;
	char* p = end;
	*p = '\0';

	uint64_t v = n.value;
	do {
		*--p = static_cast<char>(digit_table[v % n.base] | n.case_bit);
		v /= n.base;
	} while (v);
	if (n.sign)
		*--p = n.sign;

	size_t lead_len = 0;
	while (n.lead[lead_len])
		lead_len++;
	size_t used = static_cast<size_t>(end - p) + (n.lead_counts ? lead_len : 0);
	size_t pad = n.width > used ? n.width - used : 0;

	// Padding beyond what the area holds (the lead still has to fit) goes
	// straight to the sink, so no width can write outside the area.
	size_t room = static_cast<size_t>(p - area) - lead_len;
	size_t inside = pad < room ? pad : room;
	for (size_t i = 0; i < inside; i++)
		*--p = n.fill;
	if (size_t outside = pad - inside) {
		emit_text(sink, n.lead);
		while (outside--)
			emit(sink, static_cast<uint8_t>(n.fill));
	} else {
		for (size_t i = lead_len; i--;)
			*--p = n.lead[i];
	}
	emit_text(sink, p);
}

void buffer_put(format_sink* sink, unsigned int c) {
	if (sink->count < sink->size)
		sink->buffer[sink->count] = static_cast<char>(c);
}

void discard_put(format_sink*, unsigned int) {}

void console_put(format_sink*, unsigned int c) { putchar(static_cast<int>(c)); }

} // namespace

size_t format_vprint(format_sink* sink, const char* format, va_list args) {
	sink->count = 0;
	for (const char* p = format; *p; p++) {
		if (*p != '%') {
			emit(sink, static_cast<uint8_t>(*p));
			continue;
		}
		p++;

		bool alternate = false;
		bool zero = false;
		for (;; p++) {
			if (*p == '#')
				alternate = true;
			else if (*p == '0')
				zero = true;
			else
				break;
		}

		size_t width = 0;
		for (; *p >= '0' && *p <= '9'; p++)
			width = width * 10 + static_cast<size_t>(*p - '0');

		int level = SIZE_INT;
		for (;; p++) {
			if (*p == 'h')
				level = level > SIZE_CHAR ? level - 1 : SIZE_CHAR;
			else if (*p == 'l')
				level = level < SIZE_LONG_LONG ? level + 1 : SIZE_LONG_LONG;
			else if (*p == 'z')
				level = SIZE_LONG;
			else
				break;
		}
		unsigned int bytes = level_bytes[level];
		bool wide = level > SIZE_INT;

		switch (*p) {
		case '\0':
			// A "%" at the very end ends the output.
			return sink->count;

		case 'c': {
			// A character argument arrives promoted to int, wide or not.
			unsigned int c = static_cast<unsigned int>(va_arg(args, int));
			if (!wide || c)
				emit(sink, c & 0xff);
			break;
		}

		case 's':
			if (wide) {
				const char16_t* text = va_arg(args, const char16_t*);
				if (!text) {
					emit_text(sink, NULL_TEXT);
					break;
				}
				for (; *text; text++)
					emit(sink, *text & 0xffu);
			} else {
				const char* text = va_arg(args, const char*);
				emit_text(sink, text ? text : NULL_TEXT);
			}
			break;

		case 'p': {
			uint64_t value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
			emit_number(sink, { value, 16, LOWER_CASE, "0x", false, 0, ' ', width });
			break;
		}

		case 'x':
		case 'X': {
			uint64_t value;
			if (bytes == 8) {
				value = va_arg(args, uint64_t);
			} else {
				// Narrower sizes arrive promoted and are read whole.
				value = va_arg(args, unsigned int);
			}
			bool lower = *p == 'x';
			const char* prefix = alternate ? (lower ? "0x" : "0X") : "";
			emit_number(sink, { value, 16, lower ? LOWER_CASE : UPPER_CASE, prefix, false, 0,
			                    zero ? '0' : ' ', width });
			break;
		}

		case 'd':
		case 'i': {
			int64_t value;
			if (bytes == 8) {
				value = va_arg(args, int64_t);
			} else {
				// Narrower sizes arrive promoted and are read whole.
				value = va_arg(args, int);
			}
			bool negative = value < 0;
			uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
			if (zero)
				emit_number(sink, { magnitude, 10, LOWER_CASE, negative ? "-" : "", true, 0, '0', width });
			else
				emit_number(sink, { magnitude, 10, LOWER_CASE, "", false, negative ? '-' : '\0', ' ', width });
			break;
		}

		default:
			// Anything else, "%" included, stands for itself; what came
			// before it in the conversion is dropped.
			emit(sink, static_cast<uint8_t>(*p));
			break;
		}
	}
	return sink->count;
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
	format_sink sink = { buffer_put, 0, buffer, size };
	size_t len = format_vprint(&sink, format, args);
	// Truncated output still ends in a terminator.
	if (size)
		buffer[len < size - 1 ? len : size - 1] = '\0';
	return static_cast<int>(len);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
	va_list args;
	va_start(args, format);
	int len = vsnprintf(buffer, size, format, args);
	va_end(args);
	return len;
}

// Appending at a running offset can leave a negative size: nothing fits.
int vsnprintf_ssize(char* buffer, ptrdiff_t size, const char* format, va_list args) {
	return vsnprintf(buffer, size < 0 ? 0 : static_cast<size_t>(size), format, args);
}

int snprintf_ssize(char* buffer, ptrdiff_t size, const char* format, ...) {
	va_list args;
	va_start(args, format);
	int len = vsnprintf_ssize(buffer, size, format, args);
	va_end(args);
	return len;
}

int vprintf(const char* format, va_list args) {
	format_sink sink = { console_put, 0, nullptr, 0 };
	return static_cast<int>(format_vprint(&sink, format, args));
}

int printf(const char* format, ...) {
	va_list args;
	va_start(args, format);
	int len = vprintf(format, args);
	va_end(args);
	return len;
}

int vasprintf(char** result, const char* format, va_list args) {
	// Measure on a copy: the list itself is still needed for the text.
	va_list measure;
	va_copy(measure, args);
	format_sink sink = { discard_put, 0, nullptr, 0 };
	size_t len = format_vprint(&sink, format, measure);
	va_end(measure);

	*result = static_cast<char*>(malloc(len + 1));
	if (!*result)
		return ERR(ENOMEM);
	return vsnprintf(*result, len + 1, format, args);
}

int asprintf(char** result, const char* format, ...) {
	va_list args;
	va_start(args, format);
	int rc = vasprintf(result, format, args);
	va_end(args);
	return rc;
}

} // namespace nimb
