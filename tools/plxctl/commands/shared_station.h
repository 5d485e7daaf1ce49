// A station a service keeps for the commands of its clients: started once,
// its events taken by the service's own host thread into its history, so a
// command running there waits on the history rather than taking events.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_history.h"
#include "station.h"

namespace plxctl {

class SharedStation {
 public:
  virtual ~SharedStation() = default;
  virtual Station& GetStation() = 0;
  virtual EventHistory& History() = 0;
  // The arrival records of the phones present now, in the order they came,
  // and in `last` the history's sequence number they reach to.
  virtual std::vector<nlohmann::json> Present(uint64_t& last) = 0;
  // A phone's activity ("running", "switching", "done", "failed" with the
  // result code) under the command line's first words.
  virtual void Activity(uint16_t id, const std::string& state, const std::string& command,
                        uint32_t code) = 0;
};

}  // namespace plxctl
