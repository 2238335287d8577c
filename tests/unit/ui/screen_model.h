// A small terminal model for the full-screen tests: it takes what the
// text UI sends while it is open and keeps the resulting character grid,
// with the bold flag and the background colour of every cell.
#pragma once

#include <string>
#include <vector>

namespace ui_test {

class screen_model {
public:
	screen_model(unsigned int rows = 25, unsigned int columns = 80) : rows_(rows), columns_(columns) { clear(); }

	void feed(char c);
	// The text of a row, trailing blanks removed.
	std::string row(unsigned int r) const;
	bool bold(unsigned int r, unsigned int c) const { return cells_[r][c].bold; }
	int background(unsigned int r, unsigned int c) const { return cells_[r][c].bg; }
	bool cursor_visible() const { return cursor_visible_; }
	// Every row, for failure messages.
	std::string dump() const;
	// Each new text of the row, taken when the cursor left it.
	const std::vector<std::string>& history(unsigned int r) const { return history_[r]; }
	// The rows as they were just before the last clear of the whole
	// screen: what a closed screen last showed.
	const std::vector<std::string>& last_frame() const { return frames_.back(); }
	// Its bold cells, a "B" each.
	const std::vector<std::string>& last_frame_bold() const { return bold_frames_.back(); }

private:
	struct cell {
		char ch = ' ';
		bool bold = false;
		int bg = 9;
	};
	void clear();
	void csi(const std::string& params, char final);
	void put(char c);
	void note(unsigned int r);

	unsigned int rows_, columns_;
	std::vector<std::vector<cell>> cells_;
	std::vector<std::vector<std::string>> history_;
	std::vector<std::vector<std::string>> frames_;
	std::vector<std::vector<std::string>> bold_frames_;
	std::vector<bool> dirty_;
	unsigned int row_ = 0, column_ = 0;
	bool bold_ = false;
	int bg_ = 9;
	bool cursor_visible_ = true;
	// 0 plain text, 1 after ESC, 2 inside a control sequence.
	int state_ = 0;
	std::string params_;
};

} // namespace ui_test
