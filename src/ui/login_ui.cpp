// The login form: two edit boxes, the password shown only as asterisks.
#include "ui/login_ui.h"

#include "core/errno.h"
#include "core/settings.h"
#include "core/string.h"
#include "ui/ansi_screen.h"
#include "ui/editbox.h"

namespace nimb {

FILE_NUMBER(FILENO_login_ui);

namespace {

// 63 characters and the terminator.
constexpr size_t LOGIN_FIELD_SIZE = 64;
constexpr uint32_t LOGIN_FIELD_WIDTH = 20;

enum : uint32_t {
	PAIR_NORMAL = 1,
	PAIR_EDIT = 4,
};

// Cleared in a way the compiler cannot drop as a dead store: the password
// is not left behind on the stack.
void wipe(char* buf, size_t len) {
	volatile char* p = buf;
	while (len--)
		*p++ = '\0';
}

void draw_label(uint32_t row, const char* text) {
	attron(stdscr, A_BOLD);
	if (wmove(stdscr, row, console_columns / 2 - 4) == 0)
		waddnstr(stdscr, text, -1);
	attroff(stdscr, A_BOLD);
}

void draw_field(text_field* field) {
	color_set(stdscr, PAIR_EDIT);
	text_field_draw(field);
	color_set(stdscr, PAIR_NORMAL);
}

// 0 when the form was finished, ECANCELED when the user left it.
int login_form(text_field* fields) {
	unsigned int current = 0;
	for (;;) {
		draw_field(&fields[current]);
		key_code key = console_read_key(0);
		switch (key) {
		case '\n':
		case '\r':
			if (current == 1)
				return 0;
			current = 1;
			break;
		case '\t':
			current ^= 1;
			break;
		case KEY_UP:
			current = 0;
			break;
		case KEY_DOWN:
			current = 1;
			break;
		case key_ctrl('C'):
		case KEY_ESC:
			return ERR(ECANCELED);
		default:
			text_field_key(&fields[current], key);
			break;
		}
	}
}

} // namespace

int login_ui() {
	const setting* username = setting_find_by_name("username");
	const setting* password = setting_find_by_name("password");
	if (!username || !password)
		return ERR(ENOENT);

	char user_buf[LOGIN_FIELD_SIZE];
	char pass_buf[LOGIN_FIELD_SIZE];
	settings_fetch_string(nullptr, username, user_buf, sizeof(user_buf));
	settings_fetch_string(nullptr, password, pass_buf, sizeof(pass_buf));

	initscr();
	text_field fields[2];
	uint32_t middle = console_lines / 2;
	uint32_t column = console_columns / 2 - LOGIN_FIELD_WIDTH / 2;
	text_field_init(&fields[0], user_buf, sizeof(user_buf), stdscr, middle - 2, column, LOGIN_FIELD_WIDTH, 0);
	text_field_init(&fields[1], pass_buf, sizeof(pass_buf), stdscr, middle + 4, column, LOGIN_FIELD_WIDTH,
		TEXT_FIELD_HIDDEN);
	color_set(stdscr, PAIR_NORMAL);
	erase();
	draw_label(middle - 4, "Username:");
	draw_label(middle + 2, "Password:");

	int rc = login_form(fields);

	color_set(stdscr, PAIR_NORMAL);
	erase();
	endwin();

	if (rc == 0) {
		rc = settings_store(nullptr, username, user_buf, strlen(user_buf));
		if (rc == 0)
			rc = settings_store(nullptr, password, pass_buf, strlen(pass_buf));
	}
	wipe(pass_buf, sizeof(pass_buf));
	return rc;
}

} // namespace nimb
