#pragma once
// An nvidia-smi look-up for tests: answers with `answer` and counts the questions.

#include <string>
#include <utility>

#include "platform/nvidia_smi.h"

namespace zelqora::platform {

struct FakeNvidiaSMILocator final : NvidiaSMILocator {
  std::pair<std::string, bool> answer{"", false};
  mutable int calls = 0;
  std::pair<std::string, bool> Locate() const override {
    ++calls;
    return answer;
  }
};

}  // namespace zelqora::platform
