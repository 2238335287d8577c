/*
 * Turns the text UI's output into a grid of cells and plays timed key presses back as its input.
 * Each character goes from screen_put to the model that active_screen points at; feed writes plain
 * text through put and hands finished control sequences to csi. Changed rows enter the history
 * only when such a sequence arrives, and a J sequence saves the grid as a frame before blanking
 * it. Without an active screen the output is dropped.
 */
#include "screen_model.h"

#include <sstream>

#include "tui_fixture.h"

namespace ui_test {

screen_model* active_screen;
std::deque<timed_key> timed_keys;

namespace {

void screen_put(int c) {
	if (active_screen)
		active_screen->feed(static_cast<char>(c));
}

// Only the front key is looked at, so keys must be queued in tick order; an earlier tick further
// back waits for those ahead of it.
bool screen_iskey() { return !timed_keys.empty() && nimb::timer_ticks() >= timed_keys.front().tick; }

// Call only after screen_iskey has returned true: the queue is popped without checking that it
// holds a key.
int screen_getchar() {
	int key = timed_keys.front().key;
	timed_keys.pop_front();
	return key;
}

// Sees only what the text UI draws while it is open; types the keys that
// wait for their tick.
TABLE_ENTRY(console_drivers, 53) nimb::console_driver screen_model_console = {
	0, screen_put, screen_getchar, screen_iskey, nullptr, nimb::CONSOLE_USAGE_TUI,
};

} // namespace

namespace {

// An empty part counts as 0, so ";5" gives 0 and 5. The result has at least one value, which lets
// csi read values[0] unchecked.
std::vector<int> split_params(const std::string& text) {
	std::vector<int> values;
	std::string part;
	std::istringstream in(text);
	while (std::getline(in, part, ';'))
		values.push_back(part.empty() ? 0 : std::stoi(part));
	if (values.empty())
		values.push_back(0);
	return values;
}

} // namespace

// Blank cells take the current background. The history is sized on the first call only, so later
// clears keep it.
void screen_model::clear() {
	cells_.assign(rows_, std::vector<cell>(columns_));
	dirty_.assign(rows_, false);
	if (history_.empty())
		history_.assign(rows_, {});
	for (unsigned int r = 0; r < rows_; r++)
		for (auto& c : cells_[r])
			c.bg = bg_;
}

void screen_model::note(unsigned int r) {
	dirty_[r] = false;
	std::string text = row(r);
	if (history_[r].empty() || history_[r].back() != text)
		history_[r].push_back(text);
}

void screen_model::feed(char c) {
	switch (state_) {
	case 0:
		if (c == '\x1b')
			state_ = 1;
		else if (c == '\n')
			row_ = row_ + 1 < rows_ ? row_ + 1 : row_, column_ = 0;
		else if (c != '\r')
			put(c);
		return;
	case 1:
		state_ = c == '[' ? 2 : 0;
		params_.clear();
		return;
	default:
		if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
			params_ += c;
			return;
		}
		state_ = 0;
		csi(params_, c);
	}
}

void screen_model::csi(const std::string& params, char final) {
	// A row is complete when the cursor leaves it.
	for (unsigned int r = 0; r < rows_; r++)
		if (dirty_[r])
			note(r);
	if (!params.empty() && params[0] == '?') {
		if (params == "?25")
			cursor_visible_ = final == 'h';
		return;
	}
	std::vector<int> values = split_params(params);
	switch (final) {
	case 'H':
		// Positions arrive counted from 1: "4;5" becomes row 3, column 4, and a missing or zero
		// value means the first.
		row_ = values[0] > 0 ? values[0] - 1 : 0;
		column_ = values.size() > 1 && values[1] > 0 ? values[1] - 1 : 0;
		break;
	// The frame has to be copied before clear() wipes the cells; the parameter is ignored and the
	// cursor stays where it is.
	case 'J': {
		std::vector<std::string> frame, bold;
		for (unsigned int r = 0; r < rows_; r++) {
			frame.push_back(row(r));
			std::string flags;
			for (const cell& c : cells_[r])
				flags += c.bold ? 'B' : ' ';
			bold.push_back(flags);
		}
		frames_.push_back(frame);
		bold_frames_.push_back(bold);
		clear();
		for (unsigned int r = 0; r < rows_; r++)
			note(r);
		break;
	}
	case 'm':
		for (int v : values) {
			if (v == 0)
				bold_ = false;
			else if (v == 1)
				bold_ = true;
			else if (v == 22)
				bold_ = false;
			else if (v >= 40 && v <= 49)
				bg_ = v - 40;
		}
		break;
	default:
		break;
	}
}

void screen_model::put(char c) {
	// A cursor moved off the screen writes nothing, as on a terminal.
	if (row_ >= rows_ || column_ >= columns_)
		return;
	cells_[row_][column_] = { c, bold_, bg_ };
	dirty_[row_] = true;
	if (++column_ >= columns_) {
		column_ = 0;
		if (row_ + 1 < rows_)
			row_++;
	}
}

std::string screen_model::row(unsigned int r) const {
	std::string text;
	for (const cell& c : cells_[r])
		text += c.ch;
	// For a blank row the search returns npos, and adding 1 wraps to 0, so the whole text is
	// erased.
	text.erase(text.find_last_not_of(' ') + 1);
	return text;
}

std::string screen_model::dump() const {
	std::string all;
	for (unsigned int r = 0; r < rows_; r++)
		all += std::to_string(r) + "|" + row(r) + "\n";
	return all;
}

} // namespace ui_test
