#include "qc_diag_responder.h"

#include <algorithm>
#include <cstring>

#include "diag_frame.h"

namespace plx::lab {
namespace {

constexpr uint8_t kVersionCode = 0x00;
constexpr uint8_t kEsnCode = 0x01;
constexpr uint8_t kStatusCode = 0x0C;
constexpr uint8_t kNvReadCode = 0x26;
constexpr uint8_t kNvWriteCode = 0x27;
constexpr uint8_t kModeChangeCode = 0x29;
constexpr uint8_t kSecurityCodeCode = 0x41;
constexpr uint8_t kSubsystemCode = 0x4B;
constexpr uint8_t kEventReportCode = 0x60;

constexpr int kAnyLength = -1;
constexpr size_t kSubsystemHeader = 4;
constexpr uint8_t kLoopbackSubsystem = 0x12;
constexpr uint16_t kLoopbackCommand = 0x0034;

// Mode change: 0 offline analog, 1 offline digital, 2 reset, 3 factory test,
// 4 online, 5 low power, 6 power off.
constexpr uint16_t kModeReset = 2;
constexpr uint16_t kModeFactoryTest = 3;
constexpr uint16_t kModeOnline = 4;
constexpr uint16_t kLastMode = 6;

// NV request: code, item (2), item data (128), status (2).
constexpr size_t kNvDataSize = 128;
constexpr size_t kNvRequestSize = 1 + 2 + kNvDataSize + 2;
constexpr size_t kNvStatusOffset = 1 + 2 + kNvDataSize;
constexpr uint16_t kNvDone = 0;
constexpr uint16_t kNvInactive = 5;

const char kVersionText[] = "Dec 01 202612:00:00Nov 20 202609:30:00LABDIAG1";
const uint8_t kStatusWord[] = {0x01, 0x00, 0x3C, 0x00};
const uint8_t kEsn[] = {0x78, 0x56, 0x34, 0x12};  // 0x12345678, low byte first

// A code followed by bytes.
Bytes Packet(uint8_t code, const uint8_t* data, size_t size) {
  Bytes packet(1 + size);
  packet[0] = code;
  if (size != 0) std::memcpy(packet.data() + 1, data, size);
  return packet;
}

Bytes Reject(uint8_t code, const Bytes& request) {
  return Packet(code, request.data(), request.size());
}

}  // namespace

struct QcDiagResponder::Command {
  uint8_t code;
  int length;  // the request's length with its code, or kAnyLength
  Bytes (QcDiagResponder::*run)(const Bytes& request);
};

const QcDiagResponder::Command QcDiagResponder::kCommands[] = {
    {kVersionCode, 1, &QcDiagResponder::Version},
    {kEsnCode, 1, &QcDiagResponder::Esn},
    {kStatusCode, 1, &QcDiagResponder::Status},
    {kNvReadCode, kNvRequestSize, &QcDiagResponder::NvRead},
    {kNvWriteCode, kNvRequestSize, &QcDiagResponder::NvWrite},
    {kModeChangeCode, 3, &QcDiagResponder::ModeChange},
    {kSecurityCodeCode, 7, &QcDiagResponder::SecurityCode},
    {kSubsystemCode, kAnyLength, &QcDiagResponder::Subsystem},
};

Bytes QcDiagResponder::OnHostBytes(const uint8_t* data, size_t size) {
  Bytes out;
  bool slowWrite = false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != kDiagFlag) {
      if (body_.size() < kFrameLimit) {
        body_.push_back(data[i]);
      } else {
        overlong_ = true;
      }
      continue;
    }
    std::optional<Bytes> reply = overlong_ ? Bytes{kBadLength} : Answer(body_);
    body_.clear();
    overlong_ = false;
    if (reply) {
      // Only a write carried out goes to the flash; a refused one is answered at once.
      slowWrite |= (faults_ & kDiagSlowNvWrite) != 0 && (*reply)[0] == kNvWriteCode;
      Bytes framed = Send(*reply);
      out.insert(out.end(), framed.begin(), framed.end());
    }
  }
  return SendWhenFree(std::move(out), slowWrite);
}

// The phone runs one request at a time: while an NV write is being stored,
// the answers to it and to what came after it wait, and go out in order.
Bytes QcDiagResponder::SendWhenFree(Bytes framed, bool slowWrite) {
  const Clock::time_point now = Clock::now();
  if (framed.empty() || (!slowWrite && now >= busyUntil_)) return framed;
  const bool busy = now < busyUntil_;
  const Clock::time_point due = busy ? busyUntil_ + std::chrono::milliseconds(kAfterBusyMs) : now;
  if (slowWrite) busyUntil_ = due + std::chrono::milliseconds(kSlowNvWriteMs);
  const Clock::time_point sent = slowWrite ? busyUntil_ : due;
  later_.insert(later_.begin(), framed.begin(), framed.end());
  laterPauseMs_ =
      static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(sent - now).count());
  return {};
}

std::optional<Bytes> QcDiagResponder::Answer(const Bytes& body) {
  // Hosts may open a frame with a flag: an empty frame is no request.
  if (body.empty()) return std::nullopt;
  bool crcFailed = false;
  std::optional<Bytes> packet = DiagUnframe(body, &crcFailed);
  if (!packet) return Reject(crcFailed ? kBadCommand : kBadLength, {});
  if (packet->empty()) return Reject(kBadLength, {});
  return Execute(*packet);
}

Bytes QcDiagResponder::Execute(const Bytes& packet) {
  for (const Command& command : kCommands) {
    if (command.code != packet[0]) continue;
    if (command.length != kAnyLength && packet.size() != static_cast<size_t>(command.length))
      return Reject(kBadLength, packet);
    return (this->*command.run)(packet);
  }
  return Reject(kBadCommand, packet);
}

Bytes QcDiagResponder::Send(const Bytes& reply) {
  if (faults_ & kDiagSilent) return {};
  Bytes framed = DiagFrame(reply, {.corruptCrc = (faults_ & kDiagBadCrc) != 0,
                                   .closingFlag = (faults_ & kDiagNoFlag) == 0});
  if (faults_ & kDiagTwoFrames) {
    Bytes event = DiagFrame({kEventReportCode, 0x00, 0x01, 0x00});
    framed.insert(framed.end(), event.begin(), event.end());
  }
  if (faults_ & kDiagSplit) {
    const size_t half = framed.size() / 2;
    later_.insert(later_.end(), framed.begin() + half, framed.end());
    laterPauseMs_ = kSplitPauseMs;
    framed.resize(half);
  }
  return framed;
}

std::optional<LaterBytes> QcDiagResponder::TakeLater() {
  if (later_.empty()) return std::nullopt;
  LaterBytes later{laterPauseMs_, std::move(later_)};
  later_.clear();
  laterPauseMs_ = kSplitPauseMs;
  return later;
}

Bytes QcDiagResponder::Version(const Bytes& request) {
  return Packet(kVersionCode, reinterpret_cast<const uint8_t*>(kVersionText),
                std::strlen(kVersionText));
}

Bytes QcDiagResponder::Esn(const Bytes& request) { return Packet(kEsnCode, kEsn, sizeof kEsn); }

Bytes QcDiagResponder::Status(const Bytes& request) {
  Bytes reply = Packet(kStatusCode, kStatusWord, sizeof kStatusWord);
  reply.push_back(offline_ ? 1 : 0);
  return reply;
}

Bytes QcDiagResponder::ModeChange(const Bytes& request) {
  const uint16_t mode = GetLe16(&request[1]);
  if (mode > kLastMode) return Reject(kBadParameter, request);
  // The phone resets only from an offline mode.
  if (mode == kModeReset && !offline_) return Reject(kBadMode, request);
  if (mode == kModeReset || mode == kModeOnline) {
    offline_ = false;
  } else if (mode < kModeReset || mode == kModeFactoryTest) {
    offline_ = true;
  }
  return request;
}

Bytes QcDiagResponder::SecurityCode(const Bytes& request) {
  const bool digits = std::all_of(request.begin() + 1, request.end(),
                                  [](uint8_t c) { return c >= '0' && c <= '9'; });
  if (!digits) return Reject(kBadParameter, request);
  unlocked_ = std::equal(request.begin() + 1, request.end(), kSecurityCode);
  return Bytes{kSecurityCodeCode, static_cast<uint8_t>(unlocked_ ? 1 : 0)};
}

Bytes QcDiagResponder::NvRead(const Bytes& request) {
  Bytes reply = request;
  const uint16_t item = GetLe16(&request[1]);
  auto it = nv_.find(item);
  std::fill(reply.begin() + 3, reply.begin() + kNvStatusOffset, 0);
  if (it != nv_.end()) std::copy(it->second.begin(), it->second.end(), reply.begin() + 3);
  PutLe16(&reply[kNvStatusOffset], it != nv_.end() ? kNvDone : kNvInactive);
  return reply;
}

Bytes QcDiagResponder::NvWrite(const Bytes& request) {
  if (!unlocked_) return Reject(kBadSecurityMode, request);
  const uint16_t item = GetLe16(&request[1]);
  nv_[item] = Bytes(request.begin() + 3, request.begin() + kNvStatusOffset);
  Bytes reply = request;
  PutLe16(&reply[kNvStatusOffset], kNvDone);
  return reply;
}

Bytes QcDiagResponder::Subsystem(const Bytes& request) {
  if (request.size() < kSubsystemHeader) return Reject(kBadLength, request);
  const uint16_t command = GetLe16(&request[2]);
  if (request[1] != kLoopbackSubsystem || command != kLoopbackCommand)
    return Reject(kBadCommand, request);
  return request;
}

}  // namespace plx::lab
