/*
 * Keeps the windows registered for device-interface changes and turns each change into messages
 * ready to send. A registration's id is both the source of its handle and a field of its messages,
 * so LabDeviceStack::SendQueued can drop a queued message whose registration has since gone.
 * Nothing here takes a lock: LabDeviceStack holds its mutex_ when it registers, unregisters or
 * looks up an id.
 */
#include "lab/stack/notification_center.h"

#include <cstring>
#include <set>

namespace plx::lab {
namespace {

constexpr size_t kNameOffset = offsetof(os::DeviceBroadcastInterface, name);
constexpr uint64_t kTokenShift = 4;  // tokens look like the handles Windows gives

uint64_t RegistrationOf(os::NotificationHandle handle) {
  return reinterpret_cast<uintptr_t>(handle) >> kTokenShift;
}

}  // namespace

// The result points into this message's own record, so the message must live until the send
// returns.
os::LParam NotificationCenter::Message::LParam() const {
  return record.empty() ? 0 : reinterpret_cast<os::LParam>(record.data());
}

os::NotificationHandle NotificationCenter::Register(os::WindowHandle window,
                                                    const os::DeviceBroadcastInterface* filter,
                                                    uint32_t flags, uint32_t* error) {
  constexpr uint32_t kKnownFlags = os::kDeviceNotifyAllInterfaceClasses;
  if (filter == nullptr || (flags & ~kKnownFlags) != 0) {
    *error = os::kErrorInvalidParameter;
    return nullptr;
  }
  if (filter->size < sizeof(os::DeviceBroadcastInterface) ||
      filter->deviceType != os::kDbtDevtypDeviceInterface) {
    *error = os::kErrorInvalidData;
    return nullptr;
  }
  // Ids start at 1, so no handle is null: id 1 becomes handle 16, and RegistrationOf shifts it
  // back to 1.
  uint64_t id = next_++;
  registrations_[id] =
      Registration{window, filter->classGuid, (flags & os::kDeviceNotifyAllInterfaceClasses) != 0};
  return reinterpret_cast<os::NotificationHandle>(static_cast<uintptr_t>(id << kTokenShift));
}

bool NotificationCenter::Unregister(os::NotificationHandle handle) {
  return registrations_.erase(RegistrationOf(handle)) != 0;
}

std::vector<uint32_t> NotificationCenter::BroadcastRecord(const os::Guid& interfaceClass,
                                                          const std::string& path) {
  size_t size = kNameOffset + path.size() + 1;
  // Rounded up to whole words, with zeros as padding: 45 bytes take 12 words, while header.size
  // still says 45.
  std::vector<uint32_t> words((size + 3) / 4, 0);
  os::DeviceBroadcastInterface header;
  header.size = static_cast<uint32_t>(size);
  header.deviceType = os::kDbtDevtypDeviceInterface;
  header.classGuid = interfaceClass;
  auto* bytes = reinterpret_cast<char*>(words.data());
  // Only the part before the name is copied from the header; the path with its terminator then
  // takes the name's place and runs on past the structure's declared end.
  std::memcpy(bytes, &header, kNameOffset);
  std::memcpy(bytes + kNameOffset, path.c_str(), path.size() + 1);
  return words;
}

std::vector<NotificationCenter::Message> NotificationCenter::MessagesFor(
    const LabChange& change) const {
  std::vector<Message> out;
  if (change.kind == LabChange::Kind::kNodesChanged) {
    std::set<os::WindowHandle> windows;
    for (const auto& [id, r] : registrations_) {
      // The set lets a window through once, under the lowest id it registered with.
      if (windows.insert(r.window).second)
        out.push_back(Message{id, r.window, os::kDbtDevNodesChanged, {}});
    }
    return out;
  }
  uint32_t event = change.kind == LabChange::Kind::kArrival ? os::kDbtDeviceArrival
                                                            : os::kDbtDeviceRemoveComplete;
  for (const auto& [id, r] : registrations_) {
    // Here each matching registration counts, so a window registered twice for a class gets two
    // messages.
    if (r.allClasses || r.interfaceClass == change.interfaceClass)
      out.push_back(
          Message{id, r.window, event, BroadcastRecord(change.interfaceClass, change.path)});
  }
  return out;
}

}  // namespace plx::lab
