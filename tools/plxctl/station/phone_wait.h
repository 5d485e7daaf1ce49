// Waiting for phones, as a script waits before its first command: for a
// number of phones of a selection (a port, a type, a product, any) to be
// present, their interfaces of the selected type told.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "selection.h"
#include "station.h"

namespace plxctl {

class PhoneWait {
 public:
  // True once at least `count` phones of `selection` are present (they are
  // in `present`), taking the library's messages meanwhile; false when
  // `end` came first, with those there were in `present`.
  static bool Until(Station& station, const Selection& selection, size_t count,
                    std::chrono::steady_clock::time_point end, std::vector<DeviceView>& present);
};

}  // namespace plxctl
