#include "lab_faults.h"

#include <algorithm>

namespace plx::lab {

void LabFaults::Clear(const std::string& path) {
  if (path.empty()) {
    faults_.clear();
    return;
  }
  std::erase_if(faults_, [&](const Fault& f) { return f.path == path; });
}

const Fault* LabFaults::Find(FaultKind kind, const std::string& path, int usbInterface) const {
  for (const auto& f : faults_) {
    if (f.kind == kind && f.path == path && (f.arg == kAnyInterface || f.arg == usbInterface))
      return &f;
  }
  return nullptr;
}

uint32_t LabFaults::HubRequestError(const std::string& hubPath, int port, uint32_t code) const {
  std::string path = port == 0 ? hubPath : hubPath + "." + std::to_string(port);
  for (const auto& f : faults_) {
    if (f.kind == FaultKind::kHubRequest && f.path == path && (f.arg == 0 || f.arg == code))
      return f.error;
  }
  return 0;
}

bool LabFaults::StringMissing(const std::string& port, uint8_t index) const {
  return std::any_of(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.kind == FaultKind::kMissingString && f.path == port && f.arg == index;
  });
}

bool LabFaults::NeverCompletes(const std::string& port, int usbInterface) const {
  return Find(FaultKind::kNeverComplete, port, usbInterface) != nullptr;
}

uint32_t LabFaults::IoError(const std::string& port, int usbInterface) const {
  const Fault* f = Find(FaultKind::kIoError, port, usbInterface);
  return f ? f->error : 0;
}

uint32_t LabFaults::OpenError(const std::string& port, int usbInterface) const {
  const Fault* f = Find(FaultKind::kOpenError, port, usbInterface);
  return f ? f->error : 0;
}

bool LabFaults::IgnoresCancel(const std::string& port, int usbInterface) const {
  return Find(FaultKind::kIgnoreCancel, port, usbInterface) != nullptr;
}

std::optional<uint32_t> LabFaults::WriteTimeoutAfter(const std::string& port,
                                                     int usbInterface) const {
  const Fault* f = Find(FaultKind::kWriteTimeout, port, usbInterface);
  if (f == nullptr) return std::nullopt;
  return f->error;
}

uint32_t LabFaults::DiagReplyFaults(const std::string& port, int usbInterface) const {
  uint32_t mask = 0;
  for (const auto& f : faults_) {
    if (f.kind == FaultKind::kDiagReply && f.path == port &&
        (f.arg == kAnyInterface || f.arg == usbInterface))
      mask |= f.error;
  }
  return mask;
}

bool LabFaults::TakePullOnTransfer(const std::string& port, int usbInterface) {
  const Fault* f = Find(FaultKind::kPullOnTransfer, port, usbInterface);
  if (f == nullptr) return false;
  faults_.erase(faults_.begin() + (f - faults_.data()));
  return true;
}

}  // namespace plx::lab
