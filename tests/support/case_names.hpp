// Names for the cases of parameterised tests. Without one, a case is listed by its index and CTest by
// the parameter's raw bytes, which say nothing and change from build to build.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace flagseal::test_support {

// Names each case after its `name` member.
struct ByName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace flagseal::test_support
