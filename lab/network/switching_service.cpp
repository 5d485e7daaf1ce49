#include "lab/network/switching_service.h"

#include <algorithm>
#include <cstring>

namespace plx::lab {
namespace {

constexpr size_t kCommandOffset = 4;
constexpr size_t kStatusOffset = 8;
constexpr size_t kPathOffset = 12;
constexpr size_t kPathSize = 260;
constexpr size_t kModeOffset = 272;
// A client that sends part of a request and stalls is dropped after this.
constexpr uint32_t kRequestWaitMs = 2000;

uint32_t Word(const uint8_t* bytes, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

bool SwitchingService::Start(ServiceAnswer answer, uint32_t status) {
  Stop();
  if (!listener_.Listen(kAddress, kPort)) return false;
  answer_ = answer;
  status_ = status;
  requests_ = 0;
  stopping_ = false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void SwitchingService::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  listener_.Close();
}

void SwitchingService::Serve() {
  while (!stopping_) {
    LoopbackConnection connection = listener_.Accept(kPollMs);
    if (connection) Answer(connection);
  }
}

void SwitchingService::Answer(LoopbackConnection& connection) {
  uint8_t record[kRecordSize] = {};
  if (!ReadRequest(connection, record)) return;
  if (knowsPath_(PathOf(record))) ++requests_;
  if (answer_ == ServiceAnswer::kClose) return;
  if (answer_ == ServiceAnswer::kSilent) {
    WaitForClose(connection);
    return;
  }
  const uint32_t status = StatusFor(record);
  std::memcpy(record + kStatusOffset, &status, sizeof status);
  connection.SendAll(record, sizeof record);
}

bool SwitchingService::ReadRequest(LoopbackConnection& connection, uint8_t* record) {
  size_t received = 0;
  while (received < kRecordSize && !stopping_) {
    const int now = connection.Receive(record + received, kRecordSize - received, kRequestWaitMs);
    if (now <= 0) return false;
    received += static_cast<size_t>(now);
  }
  return received == kRecordSize;
}

uint32_t SwitchingService::StatusFor(const uint8_t* record) {
  if (answer_ == ServiceAnswer::kStatus) return status_;
  if (Word(record, kCommandOffset) != kSwitchCommand) return kStatusUnknownCommand;
  return switchPhone_(PathOf(record), Word(record, kModeOffset)) ? 0 : kStatusNoPhone;
}

std::string SwitchingService::PathOf(const uint8_t* record) {
  const char* path = reinterpret_cast<const char*>(record + kPathOffset);
  return std::string(path, std::find(path, path + kPathSize, '\0'));
}

// Holds the connection until the client gives up on it, or the service stops.
void SwitchingService::WaitForClose(LoopbackConnection& connection) {
  uint8_t scrap[64];
  while (!stopping_) {
    const int now = connection.Receive(scrap, sizeof scrap, kPollMs);
    if (now == 0 || now == -1) return;  // closed or reset; a time-out goes on waiting
  }
}

}  // namespace plx::lab
