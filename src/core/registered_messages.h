#pragma once

#include <cstdint>

namespace plx {

// The eight registered messages, registered by name once per process so that
// the host and every part of the library agree on their numbers.
struct RegisteredMessages {
  uint32_t interfaceArrival;
  uint32_t interfaceRemoval;
  uint32_t progress;
  uint32_t status;
  uint32_t notification;
  uint32_t regCallback;
  uint32_t postpone;
  uint32_t gc;

  static const RegisteredMessages& Get();
};

}  // namespace plx
