// Registrations of windows for device-interface notifications, and the
// WM_DEVICECHANGE messages that a change of the lab causes for them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lab/lab_machine.h"
#include "os/device_stack.h"

namespace plx::lab {

class NotificationCenter {
 public:
  struct Message {
    uint64_t registration = 0;
    os::WindowHandle window = 0;
    uint32_t event = 0;
    std::vector<uint32_t> record;  // the broadcast record, word-aligned; empty for lParam 0

    os::LParam LParam() const;
  };

  // Null when the filter or flags are refused (the error in *error).
  os::NotificationHandle Register(os::WindowHandle window,
                                  const os::DeviceBroadcastInterface* filter, uint32_t flags,
                                  uint32_t* error);
  bool Unregister(os::NotificationHandle handle);
  bool Registered(uint64_t registration) const { return registrations_.count(registration) != 0; }

  // The messages of one change, in order of registration. The nodes-changed
  // message goes once to every registered window.
  std::vector<Message> MessagesFor(const LabChange& change) const;

  static std::vector<uint32_t> BroadcastRecord(const os::Guid& interfaceClass,
                                               const std::string& path);

 private:
  struct Registration {
    os::WindowHandle window = 0;
    os::Guid interfaceClass{};
    bool allClasses = false;
  };

  std::map<uint64_t, Registration> registrations_;
  uint64_t next_ = 1;
};

}  // namespace plx::lab
