#include "service_station.h"

#include <algorithm>

#include "command_line.h"
#include "commands.h"
#include "event_records.h"

namespace plxctl {
namespace {

constexpr uint32_t kSliceMs = 10;
constexpr auto kStartupWait = std::chrono::seconds(15);

// The command line's first words, as the phones' activity names a command:
// its name and words up to its first option (`run 7 2 VERSION`, `switch`).
std::string FirstWords(const std::vector<std::string>& args) {
  std::string words;
  size_t at = 0;
  while (at < args.size() && args[at] == "--json") ++at;
  for (; at < args.size() && args[at].rfind("--", 0) != 0; ++at) {
    words += (words.empty() ? "" : " ") + args[at];
  }
  return words;
}

int Refuse(const std::string& message, bool json, CommandOutput& output) {
  CommandLine::UsageError(message, json, output);
  output.Err("plxctl: error: " + message + "\n");
  return kExitUsage;
}

}  // namespace

ServiceStation::ServiceStation(size_t historyCapacity) : history_(historyCapacity) {}

ServiceStation::~ServiceStation() { Stop(); }

std::optional<Failure> ServiceStation::Start(const std::string& dir, const std::string& lib,
                                             const std::string& lab) {
  std::unique_lock<std::mutex> hold(lock_);
  if (state_ != State::kNew) {
    return Failure{PLX_RESULT_START_FAILED, Operation::kStart, "start", "started already"};
  }
  state_ = State::kStarting;
  host_ = std::thread(&ServiceStation::HostThread, this, dir, lib, lab);
  changed_.wait(hold, [this] { return state_ != State::kStarting; });
  if (!startFailure_) return std::nullopt;
  const Failure failure = *startFailure_;
  hold.unlock();
  EndHost();
  return failure;
}

// The thread that started the library takes its events, as plxctl's own
// commands do: the library's callbacks wait for it.
void ServiceStation::HostThread(std::string dir, std::string lib, std::string lab) {
  std::optional<Failure> failure = station_.Start(dir, lib, lab);
  EventRecords records(station_);
  const auto startEnd = std::chrono::steady_clock::now() + kStartupWait;
  bool told = false;
  while (!failure && !hostEnds_) {
    InterfaceEvent event;
    if (station_.NextEvent(kSliceMs, event)) Keep(records.Record(event));
    if (told) continue;
    if (station_.StartupTold()) {
      for (const InterfaceEvent& drained : station_.DrainEvents()) Keep(records.Record(drained));
      told = true;
      std::lock_guard<std::mutex> hold(lock_);
      state_ = State::kServing;
      changed_.notify_all();
    } else if (std::chrono::steady_clock::now() >= startEnd) {
      failure = Failure{PLX_RESULT_START_FAILED, Operation::kStart, "start",
                        "the library did not finish telling the phones present"};
    }
  }
  station_.Stop();
  if (!failure) return;
  std::lock_guard<std::mutex> hold(lock_);
  startFailure_ = failure;
  state_ = State::kStopped;
  changed_.notify_all();
}

void ServiceStation::Keep(const nlohmann::json& record) {
  std::lock_guard<std::mutex> hold(presentLock_);
  const uint64_t sequence = history_.Add(record);
  const uint16_t id = record["id"].get<uint16_t>();
  if (record["event"] == "arrival") {
    present_[sequence] = record;
    present_[sequence]["sequence"] = sequence;
    return;
  }
  // The interface's arrival goes with its removal; all of the phone's once
  // it has no session left.
  const bool phoneGone = !station_.Device(id);
  for (auto it = present_.begin(); it != present_.end();) {
    const bool same = it->second["id"] == id &&
                      (phoneGone || it->second["interfacePath"] == record["interfacePath"]);
    it = same ? present_.erase(it) : std::next(it);
  }
}

std::vector<nlohmann::json> ServiceStation::Present(uint64_t& last) {
  std::lock_guard<std::mutex> hold(presentLock_);
  last = history_.Last();
  std::vector<nlohmann::json> records;
  records.reserve(present_.size());
  for (const auto& [sequence, record] : present_) records.push_back(record);
  return records;
}

void ServiceStation::Activity(uint16_t id, const std::string& state, const std::string& command,
                              uint32_t code) {
  nlohmann::json record = {{"event", "activity"},
                           {"deviceId", id},
                           {"state", state},
                           {"command", command},
                           {"time", EventRecords::Now()}};
  if (state == "failed") record["code"] = code;
  history_.Add(std::move(record));
}

bool ServiceStation::Enter() {
  std::lock_guard<std::mutex> hold(lock_);
  if (state_ != State::kServing) return false;
  ++running_;
  return true;
}

void ServiceStation::Leave() {
  std::lock_guard<std::mutex> hold(lock_);
  --running_;
  changed_.notify_all();
}

int ServiceStation::Run(const std::vector<std::string>& args, CommandOutput& output) {
  if (!Enter()) {
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    if (json) {
      output.Out(nlohmann::json({{"error",
                                  {{"what", "service"},
                                   {"message", "service: the service is not serving (stopping)"}}}})
                     .dump() +
                 "\n");
    }
    output.Err("plxctl: error: service: the service is not serving (stopping)\n");
    return kExitFailed;
  }
  struct Running {
    ServiceStation& service;
    ~Running() { service.Leave(); }
  } running{*this};
  const ParsedLine line = CommandLine::Parse(args, output);
  if (line.ended) return *line.ended;
  if (line.choosesLibrary) {
    return Refuse(
        "--dir, --lib and --lab are the service's own: a command sent to it cannot "
        "choose them",
        line.options.json, output);
  }
  if (line.command == CommandName::kServe) {
    return Refuse("serve: this directory's service runs already", line.options.json, output);
  }
  Commands commands(line.options, output, *this, FirstWords(args));
  return CommandLine::Run(line, commands, stopping_);
}

void ServiceStation::Stop(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> hold(lock_);
  if (state_ == State::kNew || state_ == State::kStopped) {
    state_ = State::kStopped;
    return;
  }
  if (state_ == State::kStopping) {
    changed_.wait(hold, [this] { return state_ == State::kStopped; });
    return;
  }
  state_ = State::kStopping;
  stopping_ = true;
  changed_.wait_for(hold, grace, [this] { return running_ == 0; });
  hold.unlock();
  // The commands still running see their waits end and the library's
  // calls fail once it has stopped; the station outlives them.
  station_.EndWaits();
  history_.Close();
  EndHost();
  hold.lock();
  changed_.wait(hold, [this] { return running_ == 0; });
  state_ = State::kStopped;
  changed_.notify_all();
}

void ServiceStation::EndHost() {
  hostEnds_ = true;
  if (host_.joinable()) host_.join();
}

size_t ServiceStation::Running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

std::string ServiceStation::Directory() const { return station_.GetLibrary().Directory(); }

}  // namespace plxctl
