// Reports, as test failures, what a device model found written unlike the
// documented words (its `wrong` list), and clears the list.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace hw_test {

template <typename Model> void report_wrong(Model* model, const std::string& where = {}) {
	if (!model)
		return;
	for (const std::string& w : model->wrong)
		ADD_FAILURE() << where << w;
	model->wrong.clear();
}

} // namespace hw_test
