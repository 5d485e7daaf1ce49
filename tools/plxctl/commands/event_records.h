// The records of arrivals and removals as `watch --json` prints them, for
// plxctl's own watch and for a service's history.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "station.h"

namespace plxctl {

class EventRecords {
 public:
  explicit EventRecords(Station& station) : station_(station) {}

  // The record of `event`, taken now: the phone with its port and serial
  // number, "time", "event", "types" and "interfacePath". Called on the
  // thread that takes the events.
  nlohmann::json Record(const InterfaceEvent& event);
  // An ISO 8601 date and time in UTC, to the millisecond.
  static std::string Now();
  // A phone present before the events are taken, for its removal.
  void Know(const DeviceView& phone) { seen_[phone.id] = phone; }

 private:
  DeviceView PhoneOf(const InterfaceEvent& event);

  Station& station_;
  std::map<uint16_t, DeviceView> seen_;  // the phones as they arrived
};

}  // namespace plxctl
