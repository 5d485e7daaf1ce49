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
    if (std::chrono::steady_clock::now() >= end) return false;
    // The callbacks wait for this thread: serve them while waiting.
    InterfaceEvent event;
    station.NextEvent(kSliceMs, event);
  }
}

}  // namespace plxctl
