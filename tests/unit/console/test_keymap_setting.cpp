// The "keymap" setting chooses the keyboard map through its applicator.
#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/keymap.h"
#include "core/settings.h"

using namespace nimb;

TEST(keymap_setting, selects_keeps_and_restores_the_map) {
	size_t heap_before = heap_free_bytes();
	const setting* keymap = setting_find_by_name("keymap");
	ASSERT_NE(keymap, nullptr);

	ASSERT_EQ(settings_store_formatted(nullptr, keymap, "de"), 0);
	EXPECT_STREQ(keyboard_map_selected()->name, "de");
	EXPECT_EQ(keyboard_map_translate('y'), 'z');

	// An unknown name leaves the map in place.
	ASSERT_EQ(settings_store_formatted(nullptr, keymap, "xx"), 0);
	EXPECT_STREQ(keyboard_map_selected()->name, "de");

	// Deleting the setting brings back the default.
	ASSERT_EQ(settings_store(nullptr, keymap, nullptr, 0), 0);
	EXPECT_STREQ(keyboard_map_selected()->name, "us");
	EXPECT_EQ(keyboard_map_translate('y'), 'y');
	EXPECT_EQ(heap_free_bytes(), heap_before);
}
