// The phone's QC diagnostic firmware behind its diagnostic serial port. It
// takes frames closed by 0x7E, checks their CRC, runs the commands it knows
// and answers each with one framed reply; a request it cannot take gets the
// rejection packet of its fault, the rejection code followed by the request:
//   0x13 unknown command or a frame whose CRC is wrong,
//   0x14 a parameter out of range,
//   0x15 a request of the wrong length,
//   0x18 a command the phone's mode does not allow (a reset while online),
//   0x42 a command that needs the security code first (NV writes).
// Test-set faults change how replies go out (PLX_LAB_DIAG_* of plx_lab.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "lab/serial_port.h"
#include "plx/plx_lab.h"

namespace plx::lab {

// How the firmware's replies go wrong, as a mask.
enum DiagReplyFault : uint32_t {
  kDiagBadCrc = PLX_LAB_DIAG_BAD_CRC,             // one bit of the CRC flipped
  kDiagNoFlag = PLX_LAB_DIAG_NO_FLAG,             // the closing flag left off
  kDiagSplit = PLX_LAB_DIAG_SPLIT,                // the second half comes after a pause
  kDiagTwoFrames = PLX_LAB_DIAG_TWO_FRAMES,       // an event report follows in the same burst
  kDiagSilent = PLX_LAB_DIAG_SILENT,              // requests are taken and never answered
  kDiagSlowNvWrite = PLX_LAB_DIAG_SLOW_NV_WRITE,  // an NV write's reply comes late
};

class QcDiagResponder : public SerialResponder {
 public:
  static constexpr size_t kFrameLimit = 4096;  // longest request body taken
  static constexpr uint32_t kSplitPauseMs = 300;
  // A slow NV write: the phone is busy this long, and answers what came
  // meanwhile this long after that write's reply.
  static constexpr uint32_t kSlowNvWriteMs = 2500;
  static constexpr uint32_t kAfterBusyMs = 200;
  static constexpr uint8_t kBadCommand = 0x13;
  static constexpr uint8_t kBadParameter = 0x14;
  static constexpr uint8_t kBadLength = 0x15;
  static constexpr uint8_t kBadMode = 0x18;
  static constexpr uint8_t kBadSecurityMode = 0x42;
  static constexpr char kSecurityCode[] = "000000";

  Bytes OnHostBytes(const uint8_t* data, size_t size) override;
  void SetReplyFaults(uint32_t faults) override { faults_ = faults; }
  std::optional<LaterBytes> TakeLater() override;

 private:
  struct Command;

  using Clock = std::chrono::steady_clock;

  // The reply packet to one frame body; none for an empty frame.
  std::optional<Bytes> Answer(const Bytes& body);
  // What the phone sends now of `framed`, the answers to one write: nothing
  // while a slow NV write keeps it busy.
  Bytes SendWhenFree(Bytes framed, bool slowWrite);
  Bytes Execute(const Bytes& packet);
  Bytes Send(const Bytes& reply);

  Bytes Version(const Bytes& request);
  Bytes Esn(const Bytes& request);
  Bytes Status(const Bytes& request);
  Bytes ModeChange(const Bytes& request);
  Bytes SecurityCode(const Bytes& request);
  Bytes NvRead(const Bytes& request);
  Bytes NvWrite(const Bytes& request);
  Bytes Subsystem(const Bytes& request);

  static const Command kCommands[];

  Bytes body_;             // the frame being received
  bool overlong_ = false;  // the frame being received passed kFrameLimit
  uint32_t faults_ = 0;
  Bytes later_;  // the rest of a split reply, or what a busy phone holds
  uint32_t laterPauseMs_ = kSplitPauseMs;
  Clock::time_point busyUntil_{};  // the end of a slow NV write
  bool offline_ = false;
  bool unlocked_ = false;
  std::map<uint16_t, Bytes> nv_;  // NV items written, by item number
};

}  // namespace plx::lab
