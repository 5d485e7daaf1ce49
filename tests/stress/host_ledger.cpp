#include "host_ledger.h"

#include <sstream>

namespace plx::stress {
namespace {
constexpr size_t kExamples = 8;
}  // namespace

HostLedger::HostLedger(std::function<std::string(int)> describe, std::function<bool(int)> plugged)
    : describe_(std::move(describe)), plugged_(std::move(plugged)) {}

void HostLedger::BeginStart(int start) {
  std::lock_guard<std::mutex> hold(lock_);
  start_ = start;
  running_ = true;
  windowBalance_.clear();
  livePaths_.clear();
  retired_.clear();
}

void HostLedger::Retire(std::map<std::string, LivePath>::iterator path, std::string overlap) {
  retired_.emplace(path->first,
                   RetiredPath{path->second.deviceId, path->second.phone, std::move(overlap)});
  livePaths_.erase(path);
}

bool HostLedger::HeardRetired(const std::string& path, uint16_t deviceId) {
  auto [first, last] = retired_.equal_range(path);
  for (auto it = first; it != last; ++it) {
    if (it->second.deviceId != deviceId) continue;
    broken_[static_cast<int>(Invariant::kOneIdOnePhone)].push_back(it->second.overlap);
    retired_.erase(it);
    return true;
  }
  return false;
}

// The books stay filled, so leftovers can still be checked after the stop.
void HostLedger::EndStart() {
  std::lock_guard<std::mutex> hold(lock_);
  running_ = false;
}

bool HostLedger::Running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

// Callers hold lock_ here, so describe_ must not call a public method of the ledger that locks:
// the mutex is not recursive.
std::string HostLedger::Phone(int phone) const {
  return phone < 0 ? "a phone the record does not name" : describe_(phone);
}

void HostLedger::WindowMark(bool open) {
  std::lock_guard<std::mutex> hold(lock_);
  windowOpen_ = open;
}

void HostLedger::OnWindowMessage(bool arrival, uint16_t deviceId, uint32_t type) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!windowOpen_) {
    std::ostringstream text;
    text << "after the stop of start " << start_ << " the host window got "
         << (arrival ? "an arrival" : "a removal") << " of ID " << deviceId << " type " << type;
    broken_[static_cast<int>(Invariant::kQuietAfterStop)].push_back(text.str());
    // A late message is filed but not counted, so it cannot also upset the balance of the start.
    return;
  }
  // Two arrivals and one removal of the same ID and type leave 1. A removal without an arrival
  // leaves -1, which counts as unbalanced too.
  windowBalance_[{deviceId, type}] += arrival ? 1 : -1;
}

void HostLedger::OnCallback(const NotifyRecord& record, int phone) {
  std::ostringstream text;
  std::lock_guard<std::mutex> hold(lock_);
  const std::string path = record.devicePath;
  if (!running_) {
    text << "after the stop of start " << start_ << " the callback was called for ID "
         << record.deviceId << " path " << path;
    broken_[static_cast<int>(Invariant::kQuietAfterStop)].push_back(text.str());
    return;
  }
  if (record.eventType != PLX_EVENT_ARRIVAL) {
    auto live = livePaths_.find(path);
    const bool ofLive = live != livePaths_.end() && live->second.deviceId == record.deviceId;
    // A removal whose arrival came before the registration is fine.
    if (ofLive || !HeardRetired(path, record.deviceId)) livePaths_.erase(path);
    return;
  }
  // Interfaces without a session carry no ID; only announced IDs are owned.
  if (record.deviceId == PLX_NO_DEVICE_ID) return;
  auto known = livePaths_.find(path);
  if (known != livePaths_.end() && known->second.deviceId != record.deviceId) {
    text << "start " << start_ << ": interface " << path << " announced as ID " << record.deviceId
         << " while still live as ID " << known->second.deviceId;
    broken_[static_cast<int>(Invariant::kOneIdOnePhone)].push_back(text.str());
  }
  // A phone holds one ID at a time, and a pulled phone none: what they
  // still hold lost its removal, which the drain reports.
  for (auto it = livePaths_.begin(); it != livePaths_.end();) {
    const LivePath live = (it++)->second;
    if (phone < 0 || live.phone < 0) continue;
    std::ostringstream overlap;
    overlap << "start " << start_ << ": ";
    if (live.phone == phone && live.deviceId != record.deviceId) {
      overlap << Phone(phone) << " held two IDs at once: " << live.deviceId << " ("
              << std::prev(it)->first << ") and " << record.deviceId << " (" << path
              << "), the first one's removal came after the second one's arrival";
      Retire(std::prev(it), overlap.str());
    } else if (live.phone != phone && live.deviceId == record.deviceId && !plugged_(live.phone)) {
      overlap << "ID " << record.deviceId << " given to " << Phone(phone) << " (" << path
              << ") while pulled " << Phone(live.phone) << " still held it: its removal came later";
      Retire(std::prev(it), overlap.str());
    } else if (live.phone != phone && live.deviceId == record.deviceId) {
      std::ostringstream twice;
      twice << "start " << start_ << ": ID " << record.deviceId << " given to " << Phone(phone)
            << " (" << path << ") while " << Phone(live.phone) << " still holds it";
      broken_[static_cast<int>(Invariant::kOneIdOnePhone)].push_back(twice.str());
      break;
    }
  }
  livePaths_[path] = {record.deviceId, phone};
}

std::map<uint16_t, int> HostLedger::LiveIds() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<uint16_t, int> ids;
  for (const auto& [path, live] : livePaths_) {
    // Several interfaces can share an ID. The first one fills the entry, and a later one replaces
    // its phone only while that is negative: phones -1 and then 3 under ID 7 give 7 -> 3.
    auto& phone = ids.emplace(live.deviceId, live.phone).first->second;
    if (phone < 0) phone = live.phone;
  }
  return ids;
}

bool HostLedger::AnyInterfaceLive() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!livePaths_.empty()) return true;
  for (const auto& [key, balance] : windowBalance_) {
    if (balance != 0) return true;
  }
  return false;
}

void HostLedger::Broke(Invariant invariant, const std::string& what) {
  std::lock_guard<std::mutex> hold(lock_);
  broken_[static_cast<int>(invariant)].push_back("start " + std::to_string(start_) + ": " + what);
}

void HostLedger::CheckRemovalsHeard() {
  std::lock_guard<std::mutex> hold(lock_);
  auto& broken = broken_[static_cast<int>(Invariant::kRemovalHeard)];
  for (const auto& [path, retired] : retired_) {
    std::ostringstream text;
    text << "start " << start_ << ": callback heard the arrival of " << path << " as ID "
         << retired.deviceId << " for " << Phone(retired.phone) << ", never its removal";
    broken.push_back(text.str());
  }
  retired_.clear();
  for (const auto& [path, live] : livePaths_) {
    std::ostringstream text;
    text << "start " << start_ << ": callback heard the arrival of " << path << " as ID "
         << live.deviceId << " for " << Phone(live.phone) << ", never its removal";
    broken.push_back(text.str());
  }
  for (const auto& [key, balance] : windowBalance_) {
    if (balance == 0) continue;
    std::ostringstream text;
    text << "start " << start_ << ": host window heard " << balance
         << " more arrivals than removals of ID " << key.first << " type " << key.second;
    broken.push_back(text.str());
  }
}

std::string HostLedger::Report(Invariant invariant) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto& broken = broken_[static_cast<int>(invariant)];
  if (broken.empty()) return "";
  std::ostringstream text;
  text << Name(invariant) << ": broken " << broken.size() << " times";
  // The count above covers all texts, but at most kExamples are listed: 20 breaks give "broken 20
  // times" and 8 lines.
  for (size_t i = 0; i < broken.size() && i < kExamples; ++i) text << "\n  " << broken[i];
  return text.str();
}

const char* HostLedger::Name(Invariant invariant) {
  // Indexed by the enum value, so the order must follow Invariant.
  static const char* const kNames[] = {"every arrival the host heard has its removal",
                                       "one device ID, one phone at a time",
                                       "every session is reaped",
                                       "a stopped library stays quiet",
                                       "an announced ID answers for its phone",
                                       "a call held on one phone holds up no other phone"};
  return kNames[static_cast<int>(invariant)];
}

}  // namespace plx::stress
