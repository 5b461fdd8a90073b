#pragma once

// A table of cases prints each case by its name: in failure messages and, with
// ::testing::PrintToStringParamName, in the names of parameterised tests. A test file brings it
// in beside its cases, where gtest's lookup finds it:
//
//   namespace {
//   using pellion::testing::PrintTo;
//   struct Case { std::string name; … };
//   }

#include <ostream>

namespace pellion::testing {

template <class Case>
requires requires(const Case& c, std::ostream& os) {
    os << c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace pellion::testing
