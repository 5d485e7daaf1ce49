#include "phone_jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace plxctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReplyCapacity = 5000;  // the command layer's working buffer
constexpr uint32_t kDefaultIoTimeoutMs = 1000;
constexpr uint32_t kSwitchWaitMs = 30000;
constexpr auto kSettle = std::chrono::milliseconds(500);  // no arrival: the phone is all back

uint32_t IoTimeout(const JobParams& params) {
  return params.timeoutMs >= 0 ? static_cast<uint32_t>(params.timeoutMs) : kDefaultIoTimeoutMs;
}

// Back when a phone arrives on the same port after the device has left.
// Its interfaces arrive one by one, and nothing says which is the last:
// it is all there once none has come for a while.
void WaitBack(Station& station, uint16_t id, const std::string& tid, uint64_t seen,
              Clock::time_point end, PhoneResult& result) {
  bool left = false;
  Clock::time_point lastArrival;
  for (;;) {
    if (result.backId && Clock::now() - lastArrival >= kSettle) return;
    const Clock::time_point until = result.backId ? std::min(end, lastArrival + kSettle) : end;
    const std::optional<StationEvent> event = station.WaitEvent(seen, until);
    if (!event) {
      if (Clock::now() < end && !station.Ending()) continue;
      if (!result.backId) {
        result.detail =
            left ? "the phone did not come back in time" : "the phone did not leave in time";
      }
      return;
    }
    seen = event->sequence;
    if (!event->arrival && event->deviceId == id) left = true;
    if (!event->arrival || !left) continue;
    if (result.backId) {
      if (event->deviceId == *result.backId) lastArrival = event->taken;
      continue;
    }
    DeviceRequest request = {event->deviceId};
    DeviceTopology topology = {};
    if (station.Call(OPX_GET_DEVICE_TOPOLOGY, &request, &topology) != PLX_RESULT_OK) continue;
    if (topology.tid != tid) continue;
    result.backId = event->deviceId;
    lastArrival = event->taken;
  }
}

}  // namespace

Batch::Job PhoneJobs::Run(Station& station, const JobParams& params) {
  return [&station, params](const DeviceView& phone, PhoneResult& result) {
    CommandRequest request = {};
    request.deviceId = phone.id;
    std::snprintf(request.commandName, sizeof request.commandName, "%s", params.command.c_str());
    request.reserved2 = -1;
    request.data = params.data.empty() ? nullptr : params.data.data();
    request.dataLength = static_cast<uint32_t>(params.data.size());
    request.interfaceType = params.type;
    request.timeoutMs = params.timeoutMs;
    std::vector<uint8_t> reply(kReplyCapacity);
    uint32_t length = kReplyCapacity;
    CommandResponse response = {0, reply.data(), &length};
    result.operation = Operation::kCommand;
    result.code = station.Call(OP_RUN_COMMAND, &request, &response);
    if (result.code != PLX_RESULT_OK) return;
    reply.resize(std::min(length, kReplyCapacity));
    result.bytes = std::move(reply);
  };
}

Batch::Job PhoneJobs::Read(Station& station, const JobParams& params) {
  return [&station, params](const DeviceView& phone, PhoneResult& result) {
    std::vector<uint8_t> buffer(params.max);
    InterfaceIORequest request = {};
    request.deviceId = phone.id;
    request.data = buffer.empty() ? nullptr : buffer.data();
    request.length = params.max;
    request.timeoutMs = IoTimeout(params);
    request.interfaceType = params.type;
    result.operation = Operation::kTransfer;
    result.code = station.Call(OP_READ_INTERFACE, &request, nullptr);
    if (result.code != PLX_RESULT_OK) return;
    // A failed read leaves the capacity as its length: only now is it a count.
    buffer.resize(std::min(request.length, params.max));
    result.bytes = std::move(buffer);
  };
}

Batch::Job PhoneJobs::Write(Station& station, const JobParams& params) {
  return [&station, params](const DeviceView& phone, PhoneResult& result) {
    std::vector<uint8_t> bytes = params.data;
    InterfaceIORequest request = {};
    request.deviceId = phone.id;
    request.data = bytes.empty() ? nullptr : bytes.data();
    request.length = static_cast<uint32_t>(bytes.size());
    request.timeoutMs = IoTimeout(params);
    request.interfaceType = params.type;
    result.operation = Operation::kTransfer;
    result.code = station.Call(OP_WRITE_INTERFACE, &request, nullptr);
    if (result.code == PLX_RESULT_OK) result.length = request.length;
  };
}

namespace {

// Which interfaces the phone has: none took the switch (none switches, or
// the phone left as it began).
std::string NoSwitchDetail(const DeviceView& phone) {
  std::string types;
  for (uint32_t type : phone.types) types += (types.empty() ? "" : ", ") + std::to_string(type);
  return "no interface of the phone took the switch (its types: " +
         (types.empty() ? std::string("none") : types) + ")";
}

}  // namespace

Batch::Job PhoneJobs::Switch(Station& station, const JobParams& params) {
  return [&station, params](const DeviceView& phone, PhoneResult& result) {
    result.operation = Operation::kSwitch;
    DeviceRequest request = {phone.id};
    DeviceTopology before = {};
    result.code = station.Call(OPX_GET_DEVICE_TOPOLOGY, &request, &before);
    if (result.code != PLX_RESULT_OK) return;
    SwitchRequest switchRequest = {};
    switchRequest.deviceId = phone.id;
    switchRequest.mode = params.mode;
    // Events from here on: the phone's removal cannot come before.
    const uint64_t seen = station.LastEvent();
    result.code = station.Call(OP_SWITCH, &switchRequest, nullptr);
    if (result.code == PLX_RESULT_UNKNOWN_OPCODE) result.detail = NoSwitchDetail(phone);
    if (result.code != PLX_RESULT_OK) return;
    const uint32_t waitMs =
        params.timeoutMs > 0 ? static_cast<uint32_t>(params.timeoutMs) : kSwitchWaitMs;
    WaitBack(station, phone.id, before.tid, seen, Clock::now() + std::chrono::milliseconds(waitMs),
             result);
  };
}

}  // namespace plxctl
