#include "command/test_command_sequence.h"

#include <random>

#include "os/port.h"

namespace plx {

uint8_t FirstTestCommandSequence(const void* object) {
  const auto seed =
      static_cast<uint32_t>(os::TickCount() ^ reinterpret_cast<std::uintptr_t>(object));
  std::minstd_rand generator(seed);
  return static_cast<uint8_t>(generator());
}

}  // namespace plx
