// A service's backend made of the built plxctl: each command line runs as
// its own plxctl process on a lab station (its library started and stopped
// each time; on one lab the device IDs come out the same), with the
// activity records a service keeps about the runs and switches it makes.
#pragma once

#include <string>

#include "station_backend.h"

namespace plxctl::test {

class PlxctlProcessBackend : public StationBackend {
 public:
  PlxctlProcessBackend(std::string dir, std::string lab);
  int Run(const std::vector<std::string>& args, CommandOutput& output) override;
  EventHistory& History() override { return history_; }
  // The arrivals of the phones present, as `watch --json` tells them.
  bool TellArrivals(std::string& error);

 private:
  std::vector<std::string> Station(std::vector<std::string> args) const;

  const std::string dir_;
  const std::string lab_;
  EventHistory history_;
};

}  // namespace plxctl::test
