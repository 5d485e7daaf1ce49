#include "phone_wait.h"

namespace plxctl {
namespace {

constexpr uint32_t kSliceMs = 50;

}  // namespace

bool PhoneWait::Until(Station& station, const Selection& selection, size_t count,
                      std::chrono::steady_clock::time_point end, std::vector<DeviceView>& present) {
  for (;;) {
    present = selection.Present(station);
    if (present.size() >= count) return true;
    if (std::chrono::steady_clock::now() >= end || station.Ending()) return false;
    // The callbacks wait for the thread that takes the events: on it, serve them.
    station.PassTime(kSliceMs);
  }
}

}  // namespace plxctl
