// Shared by the settings tests: a leak check around every test, blocks the
// tests own, and helpers that read values back as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/setting_types.h"

namespace settings_test {

// A reference-counted stored block as a component would own one.
struct owned_block {
	nimb::refcount refcnt;
	nimb::stored_settings stored;
	bool released = false;

	explicit owned_block(int order = 0) {
		refcnt = REFCOUNT_INIT(release);
		nimb::stored_settings_init(&stored, &refcnt);
		stored.settings.order = order;
	}
	~owned_block() { nimb::settings_clear(block()); }
	nimb::settings_block* block() { return &stored.settings; }

	static void release(nimb::refcount* r) {
		auto* self = reinterpret_cast<owned_block*>(reinterpret_cast<char*>(r) - offsetof(owned_block, refcnt));
		self->released = true;
	}
};

class fixture : public ::testing::Test {
protected:
	size_t free_before = 0;
	size_t children_before = 0;

	void SetUp() override {
		free_before = nimb::heap_free_bytes();
		children_before = child_names(nullptr).size();
	}
	void TearDown() override {
		EXPECT_EQ(child_names(nullptr).size(), children_before) << "a test left a block registered";
		nimb::settings_clear(nullptr);
		EXPECT_EQ(nimb::heap_free_bytes(), free_before) << "heap leak";
	}

	static std::vector<std::string> child_names(nimb::settings_block* parent) {
		std::vector<std::string> names;
		parent = nimb::settings_resolve_target(parent);
		list_for_each_entry(child, &parent->children, nimb::settings_block, siblings)
			names.emplace_back(child->name);
		return names;
	}

	// Stores text under a name such as "blk/priority:int8" (block looked
	// up, never created).
	static int store_text(const char* name, const char* text) {
		std::string copy(name);
		nimb::settings_block* block;
		nimb::setting s;
		int rc = nimb::setting_name_parse(copy.data(), nimb::settings_find_child, &block, &s);
		if (rc < 0)
			return rc;
		if (!s.type)
			s.type = &nimb::setting_type_string;
		return nimb::settings_store_formatted(block, &s, text);
	}

	// The formatted value of a name, or "<error>".
	static std::string show(const char* name) {
		std::string copy(name);
		nimb::settings_block* block;
		nimb::setting s;
		if (nimb::setting_name_parse(copy.data(), nimb::settings_find_child, &block, &s) < 0)
			return "<bad name>";
		char* value;
		if (nimb::settings_fetch_formatted_copy(block, &s, nullptr, nullptr, &value) < 0)
			return "<error>";
		std::string out(value);
		nimb::free(value);
		return out;
	}

	static nimb::setting named(const char* name, const nimb::setting_type* type = &nimb::setting_type_string) {
		return { name, nullptr, type, 0, nullptr };
	}
};

} // namespace settings_test
