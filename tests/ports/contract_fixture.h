#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/ports/platform_driver.h"

namespace tolvane::port_contract {

// A contract case, run once for each implementation this build has.
class PortContract : public ::testing::TestWithParam<PlatformKind> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  PlatformDriver& platform() { return *driver_; }

 private:
  std::unique_ptr<PlatformDriver> driver_;
};

inline std::string KindName(const ::testing::TestParamInfo<PlatformKind>& info) {
  return info.param.name;
}

// Skips the case where the implementation is known to lack the behaviour.
#define SKIP_WHERE_LACKING(gap)                                             \
  if (const auto lacking = platform().KnownGap(gap); lacking.has_value()) { \
    GTEST_SKIP() << *lacking;                                               \
  }

}  // namespace tolvane::port_contract
