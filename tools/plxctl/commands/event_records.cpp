#include "event_records.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "device_record.h"

namespace plxctl {

// A watch of hours spans days, and logs of other machines compare with it.
std::string EventRecords::Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc = {};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms));
  return text;
}

// The phone of an event: looked up at its arrival, remembered for its
// removal (its session has gone by then).
DeviceView EventRecords::PhoneOf(const InterfaceEvent& event) {
  if (event.arrival) {
    if (std::optional<DeviceView> view = station_.Device(event.deviceId)) {
      seen_[event.deviceId] = *view;
    }
  }
  const auto known = seen_.find(event.deviceId);
  DeviceView phone = known != seen_.end() ? known->second : DeviceView{};
  phone.id = event.deviceId;
  if (phone.product.empty()) phone.product = event.product;
  if (phone.pid.empty()) phone.pid = event.pid;
  return phone;
}

nlohmann::json EventRecords::Record(const InterfaceEvent& event) {
  const std::string when = Now();
  nlohmann::json record = DeviceRecord::Json(PhoneOf(event));
  record["time"] = when;
  record["event"] = event.arrival ? "arrival" : "removal";
  record["types"] = event.types;
  record["interfacePath"] = event.path;
  return record;
}

}  // namespace plxctl
