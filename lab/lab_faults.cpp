#include "lab_faults.h"

#include <algorithm>

namespace plx::lab {

void LabFaults::Add(Fault fault) {
  std::lock_guard hold(mutex_);
  faults_.push_back(std::move(fault));
  Changed();
}

void LabFaults::Clear(const std::string& path) {
  std::lock_guard hold(mutex_);
  if (path.empty()) {
    faults_.clear();
  } else {
    std::erase_if(faults_, [&](const Fault& f) { return f.path == path; });
  }
  Changed();
}

const Fault* LabFaults::Find(FaultKind kind, const std::string& path, int usbInterface) const {
  for (const auto& f : faults_) {
    if (f.kind == kind && f.path == path && (f.arg == kAnyInterface || f.arg == usbInterface))
      return &f;
  }
  return nullptr;
}

std::optional<uint32_t> LabFaults::ErrorOf(FaultKind kind, const std::string& path,
                                           int usbInterface) const {
  if (!any_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard hold(mutex_);
  const Fault* f = Find(kind, path, usbInterface);
  if (f == nullptr) return std::nullopt;
  return f->error;
}

uint32_t LabFaults::HubRequestError(const std::string& hubPath, int port, uint32_t code) const {
  if (!any_.load(std::memory_order_acquire)) return 0;
  std::string path = port == 0 ? hubPath : hubPath + "." + std::to_string(port);
  std::lock_guard hold(mutex_);
  for (const auto& f : faults_) {
    if (f.kind == FaultKind::kHubRequest && f.path == path && (f.arg == 0 || f.arg == code))
      return f.error;
  }
  return 0;
}

uint32_t LabFaults::HubDelayMs(const std::string& hubPath) const {
  if (!any_.load(std::memory_order_acquire)) return 0;
  std::lock_guard hold(mutex_);
  for (const auto& f : faults_) {
    if (f.kind == FaultKind::kHubSlow && f.path == hubPath) return static_cast<uint32_t>(f.arg);
  }
  return 0;
}

bool LabFaults::StringMissing(const std::string& port, uint8_t index) const {
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard hold(mutex_);
  return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.kind == FaultKind::kMissingString && f.path == port && f.arg == index;
  });
}

bool LabFaults::NeverCompletes(const std::string& port, int usbInterface) const {
  return ErrorOf(FaultKind::kNeverComplete, port, usbInterface).has_value();
}

uint32_t LabFaults::IoError(const std::string& port, int usbInterface) const {
  return ErrorOf(FaultKind::kIoError, port, usbInterface).value_or(0);
}

uint32_t LabFaults::OpenError(const std::string& port, int usbInterface) const {
  return ErrorOf(FaultKind::kOpenError, port, usbInterface).value_or(0);
}

bool LabFaults::IgnoresCancel(const std::string& port, int usbInterface) const {
  return ErrorOf(FaultKind::kIgnoreCancel, port, usbInterface).has_value();
}

std::optional<uint32_t> LabFaults::WriteTimeoutAfter(const std::string& port,
                                                     int usbInterface) const {
  return ErrorOf(FaultKind::kWriteTimeout, port, usbInterface);
}

uint32_t LabFaults::DiagReplyFaults(const std::string& port, int usbInterface) const {
  if (!any_.load(std::memory_order_acquire)) return 0;
  std::lock_guard hold(mutex_);
  uint32_t mask = 0;
  for (const auto& f : faults_) {
    if (f.kind == FaultKind::kDiagReply && f.path == port &&
        (f.arg == kAnyInterface || f.arg == usbInterface))
      mask |= f.error;
  }
  return mask;
}

bool LabFaults::TakePullOnTransfer(const std::string& port, int usbInterface) {
  if (!any_.load(std::memory_order_acquire)) return false;
  std::lock_guard hold(mutex_);
  const Fault* f = Find(FaultKind::kPullOnTransfer, port, usbInterface);
  if (f == nullptr) return false;
  faults_.erase(faults_.begin() + (f - faults_.data()));
  Changed();
  return true;
}

}  // namespace plx::lab
