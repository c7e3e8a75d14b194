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

}  // namespace tolvane::port_contract
