#pragma once

#include <string>

namespace testing_support {

// Names the cases of a parameterised test by their place in its table.  The
// default names print each case's bytes, the pointers inside its strings
// included, so they would change from one build to the next.
struct CaseIndexName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return "Case" + std::to_string(info.index);
  }
};

}  // namespace testing_support
