// The station of a service: the library started once, a host thread that
// takes every event into the history, and plxctl's commands run on it from
// any thread, many at once, with the same output as plxctl's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_history.h"
#include "shared_station.h"
#include "station.h"
#include "station_backend.h"

namespace plxctl {

class ServiceStation : public StationBackend, public SharedStation {
 public:
  // How long Stop lets running commands end before it stops the library.
  static constexpr auto kDefaultStopGrace = std::chrono::seconds(10);

  explicit ServiceStation(size_t historyCapacity = EventHistory::kDefaultCapacity);
  ~ServiceStation() override;
  ServiceStation(const ServiceStation&) = delete;
  ServiceStation& operator=(const ServiceStation&) = delete;

  // Loads and starts the library as plxctl's --dir, --lib and --lab choose
  // it, and returns once the phones present have been told (their
  // arrivals are the history's first records).
  std::optional<Failure> Start(const std::string& dir, const std::string& lib,
                               const std::string& lab);
  // Takes no more commands, lets those running end (up to `grace`), stops
  // the library, closes the history; returns once every command has ended.
  void Stop(std::chrono::milliseconds grace = kDefaultStopGrace);
  // The commands running now.
  size_t Running() const;
  // The library's directory, once started.
  std::string Directory() const;

  int Run(const std::vector<std::string>& args, CommandOutput& output) override;
  EventHistory& History() override { return history_; }

  Station& GetStation() override { return station_; }
  std::vector<nlohmann::json> Present(uint64_t& last) override;
  void Activity(uint16_t id, const std::string& state, const std::string& command,
                uint32_t code) override;

 private:
  enum class State { kNew, kStarting, kServing, kStopping, kStopped };

  void HostThread(std::string dir, std::string lib, std::string lab);
  // A told event into the history and the phones present.
  void Keep(const nlohmann::json& record);
  // Ends the host thread, which stops the library.
  void EndHost();
  bool Enter();
  void Leave();

  Station station_;
  EventHistory history_;
  std::thread host_;
  std::atomic<bool> hostEnds_{false};
  std::atomic<bool> stopping_{false};  // ends the watches

  mutable std::mutex lock_;  // guards the four below
  std::condition_variable changed_;
  State state_ = State::kNew;
  std::optional<Failure> startFailure_;
  size_t running_ = 0;  // commands running

  std::mutex presentLock_;  // guards present_ and the order of the history's records
  // The arrival records of the interfaces present, by sequence number.
  std::map<uint64_t, nlohmann::json> present_;
};

}  // namespace plxctl
