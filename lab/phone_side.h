// The phone's side of one function, as a test or a host plays it byte for
// byte on the function's wire. Every kind of function has one (serial
// ports, the R3X driver's bulk pipes and control transfers, the ADB
// driver's and WinUSB's pipes, network services) and says what one unit of
// its wire is: what the host sends (serial bytes, one bulk OUT transfer, one
// control transfer's setup packet and OUT data, bytes of a TCP stream), and
// how one answer of the phone travels (bytes on the line, one IN transfer,
// the data stage of the next IN transfer, bytes on the connection).
//
// What the host sends is recorded for Received. A script entry answers the
// next unit that begins with its bytes; when none does, the function's own
// firmware (if any) answers. Respond sends an answer at once.
//
// Locking: the function's own lock (its driver's) guards what Send touches;
// the side's mutex, innermost, guards the record and the script, and is the
// only lock a waiter for the host's bytes holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "lab/text_util.h"

namespace plx::lab {

class PhoneSide {
 public:
  // What the record keeps at most: the newest bytes.
  static constexpr size_t kRecordLimit = 1024 * 1024;

  virtual ~PhoneSide() = default;

  // --- The player's calls, with the function's lock held ---------------------
  // The phone sends `answer` now, as one answer of its wire.
  void Respond(const Bytes& answer);
  // When the host next sends a unit that begins with `expect` (any unit when
  // it is empty), the phone answers `reply`; entries are used once, in order.
  void AddScript(Bytes expect, Bytes reply);
  // The bytes the host has sent since the last take, when they fit
  // `capacity`; else false, and they stay. `*needed` says how many there are.
  bool TakeReceived(size_t capacity, Bytes* data, size_t* needed);
  // With no lock of the lab held: waits until at least `size` bytes are
  // recorded; false when `deadline` came first.
  bool WaitReceived(size_t size, std::chrono::steady_clock::time_point deadline);

  // --- The function's call, with its lock held ------------------------------
  // The host sent one unit: it is recorded, and true when a script entry
  // answered it (its reply has been sent); false leaves it to the firmware.
  bool FromHost(const uint8_t* data, size_t size);

 protected:
  // How one answer travels on the function's wire; the side's mutex is held.
  virtual void Send(const Bytes& answer) = 0;

  // Guards the record and the script, and what a side's Send keeps of its
  // own (a network service's bytes on their way).
  mutable std::mutex mutex_;

 private:
  // Drops all but the newest kRecordLimit bytes once the record holds more
  // than `limit` (mutex_ held).
  void KeepNewest(size_t limit);
  struct ScriptEntry {
    Bytes expect;
    Bytes reply;
  };

  std::condition_variable received_;
  Bytes record_;
  std::deque<ScriptEntry> script_;
};

}  // namespace plx::lab
