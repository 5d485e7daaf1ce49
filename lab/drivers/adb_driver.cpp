#include "lab/drivers/adb_driver.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "lab/drivers/adb_pipe.h"

namespace plx::lab {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadPipe[] = "BulkRead";
constexpr char kWritePipe[] = "BulkWrite";
constexpr uint32_t kCountSize = 4;

bool ReadBlock(const IoRequest& request, AdbBulkBlock* block) {
  if (request.in == nullptr || request.inSize < sizeof *block) return false;
  std::memcpy(block, request.in, sizeof *block);
  return true;
}

}  // namespace

IoOutcome AdbDriver::IoControl(const IoRequest& request, WaitContext&) {
  if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
  if (request.code != kIoctlGetDeviceDescriptor) return IoOutcome::Fail(os::kErrorInvalidFunction);
  if (request.outSize < deviceDescriptor_.size())
    return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  std::memcpy(request.out, deviceDescriptor_.data(), deviceDescriptor_.size());
  return IoOutcome::Done(static_cast<uint32_t>(deviceDescriptor_.size()));
}

bool AdbDriver::HasPipe(const std::string& name) const {
  for (const std::string& pipe : pipes_)
    if (EqualsNoCase(pipe, name)) return true;
  return false;
}

std::shared_ptr<LabDriver> AdbDriver::OpenChild(const std::string& name) {
  if (!HasPipe(name)) return nullptr;
  if (EqualsNoCase(name, kReadPipe))
    return std::make_shared<AdbPipe>(shared_from_this(), AdbPipe::Direction::kRead);
  if (EqualsNoCase(name, kWritePipe))
    return std::make_shared<AdbPipe>(shared_from_this(), AdbPipe::Direction::kWrite);
  return nullptr;
}

template <typename Ready>
std::optional<IoOutcome> AdbDriver::WaitUntil(uint32_t timeoutMs, WaitContext& wait,
                                              const Ready& ready) {
  std::optional<Clock::time_point> deadline;
  if (timeoutMs != 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Gone()) return IoOutcome::Fail(os::kErrorDeviceNotConnected);
    if (ready()) return std::nullopt;
    if (uint32_t reason = wait.AbortReason()) return IoOutcome::Fail(reason);
    if (deadline && Clock::now() >= *deadline) return IoOutcome::Fail(os::kErrorSemTimeout);
    if (deadline) {
      wait.changed.wait_until(wait.lock, *deadline);
    } else {
      wait.changed.wait(wait.lock);
    }
  }
}

// Waits for the phone's next IN transfer up to the block's time-out; the
// driver fails a read that gets nothing in time with the semaphore
// time-out error. It hands the caller's buffer to the USB stack as it is,
// so a packet larger than the room left at its end overruns the read.
IoOutcome AdbDriver::BulkRead(const IoRequest& request, WaitContext& wait) {
  AdbBulkBlock block;
  if (!ReadBlock(request, &block)) return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (std::optional<IoOutcome> ended =
          WaitUntil(block.timeoutMs, wait, [this] { return function_.HasIn(); })) {
    return *ended;
  }
  const BulkFunction::InRead read =
      function_.ReadIn(request.out, request.outSize, BulkFunction::Excess::kFail);
  if (read.overrun) return IoOutcome::Fail(BulkFunction::kOverrunError);
  return IoOutcome::Done(read.bytes);
}

// Without a time-out the transfer stays pending, as any request the phone
// does not answer.
IoOutcome AdbDriver::UnansweredTransfer(const IoRequest& request, WaitContext& wait) {
  AdbBulkBlock block;
  if (!ReadBlock(request, &block)) return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (block.timeoutMs == 0) return IoOutcome::Pending();
  return *WaitUntil(block.timeoutMs, wait, [] { return false; });
}

// The bytes come from the address in the block; the count written goes to
// the four bytes of output.
IoOutcome AdbDriver::BulkWrite(const IoRequest& request, WaitContext& wait) {
  AdbBulkBlock block;
  if (!ReadBlock(request, &block) || (block.data == nullptr && block.size != 0))
    return IoOutcome::Fail(os::kErrorInvalidParameter);
  if (request.out == nullptr || request.outSize < kCountSize)
    return IoOutcome::Fail(os::kErrorInsufficientBuffer);
  function_.HostSent(static_cast<const uint8_t*>(block.data), block.size);
  wait.changed.notify_all();
  const uint32_t count = block.size;
  std::memcpy(request.out, &count, kCountSize);
  return IoOutcome::Done(kCountSize);
}

}  // namespace plx::lab
