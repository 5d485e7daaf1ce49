// The configuration manager's and SetupAPI's view of the lab's device tree.
#include <cstring>

#include "lab/stack/handle_tokens.h"
#include "lab/stack/lab_device_stack.h"
#include "os/port.h"

namespace plx::lab {
namespace {

// Bounds GetNodeRegistryProperty's range check: codes 1 to 0x25 pass, and 0 or 0x26 is
// kCrInvalidProperty.
constexpr uint32_t kLastProperty = 0x25;  // CM_DRP_MAX
// GetClassDevs takes exactly this pair or kDigcfDeviceInterface alone, and both lead to the same
// lookup.
constexpr uint32_t kPresentInterfaces = os::kDigcfPresent | os::kDigcfDeviceInterface;

}  // namespace

// --- Configuration manager -----------------------------------------------------

os::ConfigRet LabDeviceStack::LocateDevNode(os::DevInst* node, const char* instanceId,
                                            uint32_t flags) {
  // Once the pointer is known to be good the result is cleared, so a caller that ignores a later
  // error reads 0 and not a stale handle.
  if (node == nullptr) return os::kCrInvalidPointer;
  *node = 0;
  if (flags != os::kCmLocateDevnodeNormal) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  // A null or empty id names the root of the tree, so a walk can start without knowing any id.
  if (instanceId == nullptr || *instanceId == '\0') {
    *node = tree_.Root();
    return os::kCrSuccess;
  }
  if (std::strlen(instanceId) > os::kMaxDeviceIdLength) return os::kCrInvalidDeviceId;
  const DeviceNode* found = tree_.FindByInstanceId(instanceId);
  if (found == nullptr) return os::kCrNoSuchDevnode;
  *node = found->handle;
  return os::kCrSuccess;
}

// The one body behind the parent, child and sibling calls, which pass `which` as 0, 1 or 2 in the
// order of the enum below. The result starts at 0 and is set only when a relative is found, so the
// last line can read 0 as "no such node".
os::ConfigRet LabDeviceStack::Relative(os::DevInst* out, os::DevInst node, uint32_t flags,
                                       int which) {
  enum { kParent, kChild, kSibling };
  if (out == nullptr) return os::kCrInvalidPointer;
  *out = 0;
  if (flags != 0) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  if (which == kParent) {
    *out = self->parent;
  } else if (which == kChild) {
    *out = self->children.empty() ? 0 : self->children.front();
  } else if (const DeviceNode* parent = tree_.Find(self->parent)) {
    // Siblings follow the order of the parent's child list, forward only: with children 5, 7, 9
    // the sibling of 7 is 9, and 9 has none. A caller therefore sees all children by taking the
    // first child and then sibling after sibling. The test against end() must come before the
    // increment, as end() can't be advanced.
    auto it = std::find(parent->children.begin(), parent->children.end(), node);
    if (it != parent->children.end() && ++it != parent->children.end()) *out = *it;
  }
  return *out != 0 ? os::kCrSuccess : os::kCrNoSuchDevnode;
}

os::ConfigRet LabDeviceStack::GetParentNode(os::DevInst* parent, os::DevInst node, uint32_t flags) {
  return Relative(parent, node, flags, 0);
}

os::ConfigRet LabDeviceStack::GetChildNode(os::DevInst* child, os::DevInst node, uint32_t flags) {
  return Relative(child, node, flags, 1);
}

os::ConfigRet LabDeviceStack::GetSiblingNode(os::DevInst* sibling, os::DevInst node,
                                             uint32_t flags) {
  return Relative(sibling, node, flags, 2);
}

os::ConfigRet LabDeviceStack::GetDeviceId(os::DevInst node, char* buffer, uint32_t length,
                                          uint32_t flags) {
  if (buffer == nullptr) return os::kCrInvalidPointer;
  if (flags != 0) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  const std::string& id = self->instanceId;
  // The id is cut to the buffer, and the terminator is written only if there is room left. For an
  // id of 20 characters, a length of 21 gives the id and its terminator, 20 gives the bare
  // characters and still succeeds, and 19 gives the first 19 with kCrBufferSmall.
  size_t copied = std::min<size_t>(id.size(), length);
  std::memcpy(buffer, id.data(), copied);
  if (id.size() > length) return os::kCrBufferSmall;
  if (id.size() < length) buffer[id.size()] = '\0';
  return os::kCrSuccess;
}

// The size told leaves out the terminator, so a caller adds one to it for a GetDeviceId buffer
// that ends in a zero.
os::ConfigRet LabDeviceStack::GetDeviceIdSize(uint32_t* length, os::DevInst node, uint32_t flags) {
  if (length == nullptr) return os::kCrInvalidPointer;
  *length = 0;
  if (flags != 0) return os::kCrInvalidFlag;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  *length = static_cast<uint32_t>(self->instanceId.size());
  return os::kCrSuccess;
}

os::ConfigRet LabDeviceStack::GetNodeRegistryProperty(os::DevInst node, uint32_t property,
                                                      uint32_t* type, void* buffer,
                                                      uint32_t* length, uint32_t flags) {
  // `length` is the buffer's size on the way in and the value's size on the way out. A null buffer
  // is accepted only with a length of 0, which asks for the size.
  if (length == nullptr || (buffer == nullptr && *length != 0)) return os::kCrInvalidPointer;
  if (flags != 0) return os::kCrInvalidFlag;
  if (property < 1 || property > kLastProperty) return os::kCrInvalidProperty;
  std::lock_guard lock(mutex_);
  const DeviceNode* self = tree_.Find(node);
  if (self == nullptr) return os::kCrNoSuchDevnode;
  auto it = self->properties.find(property);
  // A code within the range that this node has no value for is told apart from a code out of the
  // range.
  if (it == self->properties.end()) return os::kCrNoSuchValue;
  const RegistryValue& value = it->second;
  auto size = static_cast<uint32_t>(value.data.size());
  if (type != nullptr) *type = value.type;
  // The type has been given by now, so a size query learns both type and size. A null buffer ends
  // here even for an empty value, which keeps it from reaching the memcpy.
  if (buffer == nullptr || *length < size) {
    *length = size;
    return os::kCrBufferSmall;
  }
  std::memcpy(buffer, value.data.data(), size);
  *length = size;
  return os::kCrSuccess;
}

// --- SetupAPI ---------------------------------------------------------------------

os::DeviceInfoSet LabDeviceStack::GetClassDevs(const os::Guid* classGuid, const char* enumerator,
                                               os::WindowHandle, uint32_t flags) {
  if (flags != kPresentInterfaces && flags != os::kDigcfDeviceInterface) {
    os::SetLastError(os::kErrorInvalidFlags);
    return nullptr;
  }
  if (classGuid == nullptr) {
    os::SetLastError(os::kErrorInvalidParameter);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  os::DevInst only = 0;
  // The enumerator is taken as a full instance id and narrows the list to that node's interfaces;
  // without one `only` stays 0.
  if (enumerator != nullptr && *enumerator != '\0') {
    const DeviceNode* node = tree_.FindByInstanceId(enumerator);
    if (node == nullptr) {
      os::SetLastError(os::kErrorNoSuchDevinst);
      return nullptr;
    }
    only = node->handle;
  }
  const std::vector<const DeviceInterfaceEntry*> entries = tree_.InterfacesOf(*classGuid, only);
  std::vector<SetMember> members;
  members.reserve(entries.size());
  for (const auto* entry : entries)
    members.push_back(SetMember{entry->path, entry->interfaceClass});
  // A class with no interfaces still gets a set, an empty one, and its first enumeration answers
  // kErrorNoMoreItems. Enumeration reads this stored list, not the tree, so its indexes hold while
  // the tree changes. The entry stays in sets_ until DestroyDeviceInfoList erases it.
  uintptr_t id = nextSet_++;
  sets_[id] = std::move(members);
  return MakeToken<os::DeviceInfoSet>(id, kSetTag);
}

bool LabDeviceStack::EnumDeviceInterfaces(os::DeviceInfoSet set, const os::Guid& interfaceClass,
                                          uint32_t index, os::DeviceInterfaceData* data) {
  if (data == nullptr) return Fail(os::kErrorInvalidParameter);
  std::lock_guard lock(mutex_);
  auto it = sets_.find(SetNumber(set));
  if (it == sets_.end()) return Fail(os::kErrorInvalidHandle);
  // A set holds the interfaces of one class, so member `index` of that class
  // is the set's member `index`: no walk from the start for each index.
  const std::vector<SetMember>& members = it->second;
  // Asking for another class than the set was made for looks the same as running past its end.
  if (index >= members.size() || !(members[index].interfaceClass == interfaceClass))
    return Fail(os::kErrorNoMoreItems);
  data->interfaceClass = interfaceClass;
  data->flags = os::kSpintActive;
  // The member's place counted from 1, which GetDeviceInterfaceDetail uses to find the path again.
  // Index 0 is stored as 1, so a zeroed structure that was never filled in is refused there.
  data->reserved = index + 1;
  return true;
}

bool LabDeviceStack::GetDeviceInterfaceDetail(os::DeviceInfoSet set,
                                              const os::DeviceInterfaceData& data, void* detail,
                                              uint32_t size, uint32_t* required) {
  std::lock_guard lock(mutex_);
  auto it = sets_.find(SetNumber(set));
  if (it == sets_.end()) return Fail(os::kErrorInvalidHandle);
  if (data.reserved < 1 || data.reserved > it->second.size())
    return Fail(os::kErrorInvalidParameter);
  const std::string& path = it->second[data.reserved - 1].path;
  auto needed = static_cast<uint32_t>(os::kInterfaceDetailPathOffset + path.size() + 1);
  // Told before the buffer is looked at, so a call with a null buffer and size 0 fails with
  // kErrorInsufficientBuffer but still learns the size to allocate.
  if (required != nullptr) *required = needed;
  if (detail == nullptr)
    return Fail(size == 0 ? os::kErrorInsufficientBuffer : os::kErrorInvalidUserBuffer);
  // The caller puts the structure's size in the first four bytes of the buffer. A buffer too short
  // to hold them leaves 0 here, and memcpy asks no alignment of it.
  uint32_t cbSize = 0;
  if (size >= sizeof(cbSize)) std::memcpy(&cbSize, detail, sizeof(cbSize));
  // The buffer's form is judged before its room: one that can't hold even an empty path, or has
  // the wrong cbSize, is an invalid buffer, and only a well-formed one is told it is too small.
  if (size < os::kInterfaceDetailPathOffset + 1 || cbSize != os::kInterfaceDetailCbSize)
    return Fail(os::kErrorInvalidUserBuffer);
  if (size < needed) return Fail(os::kErrorInsufficientBuffer);
  std::memcpy(static_cast<char*>(detail) + os::kInterfaceDetailPathOffset, path.c_str(),
              path.size() + 1);
  return true;
}

// A second destroy of the same set finds nothing to erase and fails with kErrorInvalidHandle.
bool LabDeviceStack::DestroyDeviceInfoList(os::DeviceInfoSet set) {
  std::lock_guard lock(mutex_);
  return sets_.erase(SetNumber(set)) != 0 || Fail(os::kErrorInvalidHandle);
}

}  // namespace plx::lab
