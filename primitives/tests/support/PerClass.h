// A fixture that runs each case once per processor class 0 to 7, with the class forced through
// the dispatch index; classes this processor cannot execute are skipped.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/Testing.h"

namespace zpk::test {

class PerClassTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    if (!testing::hardwareRunsClass(cls())) GTEST_SKIP() << "this processor cannot run class " << cls();
    testing::forceDispatchIndex(cls());
  }
  void TearDown() override { testing::forceDispatchIndex(-1); }
  int32_t cls() const { return GetParam(); }
};

inline std::string classParamName(const ::testing::TestParamInfo<int32_t>& info) {
  return "cpu" + std::to_string(info.param);
}

}  // namespace zpk::test

// Runs every TEST_P of `suite` (derived from PerClassTest) for classes 0 to 7.
#define ZPK_INSTANTIATE_PER_CLASS(suite) \
  INSTANTIATE_TEST_SUITE_P(Classes, suite, ::testing::Range(0, 8), ::zpk::test::classParamName)
