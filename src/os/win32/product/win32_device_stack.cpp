#include "os/win32/product/win32_device_stack.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "os/win32/product/comm_structs.h"
#include "os/win32/product/device_object.h"
#include "os/win32/product/device_stack_objects.h"
#include "os/win32/product/orphan_requests.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {

// The window is handed the system's own record as lParam of WM_DEVICECHANGE.
static_assert(sizeof(DeviceBroadcastInterface) == sizeof(DEV_BROADCAST_DEVICEINTERFACE_A));
static_assert(offsetof(DeviceBroadcastInterface, classGuid) ==
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid));
static_assert(offsetof(DeviceBroadcastInterface, name) ==
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
// The caller fills the detail record as raw bytes.
static_assert(kInterfaceDetailCbSize == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(kInterfaceDetailPathOffset ==
              offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(DeviceInterfaceData::reserved) == sizeof(ULONG_PTR));
static_assert(kMaxPath == MAX_PATH);
// Flags and codes pass through unchanged.
static_assert(kDbtDevtypDeviceInterface == DBT_DEVTYP_DEVICEINTERFACE);
static_assert(kDeviceNotifyAllInterfaceClasses == DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
static_assert(kCrNoSuchDevnode == CR_NO_SUCH_DEVNODE && kCrBufferSmall == CR_BUFFER_SMALL);
static_assert(kCmDrpLowerFilters == CM_DRP_LOWERFILTERS);
static_assert((kDigcfPresent | kDigcfDeviceInterface) == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
static_assert(kFileFlagOverlapped == FILE_FLAG_OVERLAPPED);
static_assert(kErrorNoSuchDevinst == ERROR_NO_SUCH_DEVINST);
static_assert(kPurgeRxClear == PURGE_RXCLEAR && kCeFrame == CE_FRAME);

namespace {

GUID ToWin32(const Guid& guid) {
  GUID win32;
  std::memcpy(&win32, &guid, sizeof win32);
  return win32;
}

Guid FromWin32(const GUID& win32) {
  Guid guid;
  std::memcpy(&guid, &win32, sizeof guid);
  return guid;
}

HWND ToHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }

bool RefuseHandle() {
  ::SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

template <typename Handle>
Handle OutOfMemory() {
  ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// The system reads dbcc_size bytes of the filter; the copy holds no more.
DEV_BROADCAST_DEVICEINTERFACE_A ToWin32(const DeviceBroadcastInterface& filter) {
  DEV_BROADCAST_DEVICEINTERFACE_A record{};
  record.dbcc_size = std::min<DWORD>(filter.size, sizeof record);
  record.dbcc_devicetype = filter.deviceType;
  record.dbcc_reserved = filter.reserved;
  record.dbcc_classguid = ToWin32(filter.classGuid);
  record.dbcc_name[0] = filter.name[0];
  return record;
}

// A node the configuration manager names, written on success.
ConfigRet StoreNode(DevInst* target, CONFIGRET result, DEVINST found) {
  if (target != nullptr && result == CR_SUCCESS) *target = found;
  return result;
}

SP_DEVICE_INTERFACE_DATA ToWin32(const DeviceInterfaceData& data) {
  SP_DEVICE_INTERFACE_DATA win32{};
  win32.cbSize = sizeof win32;
  win32.InterfaceClassGuid = ToWin32(data.interfaceClass);
  win32.Flags = data.flags;
  win32.Reserved = data.reserved;
  return win32;
}

}  // namespace

// --- Notifications -----------------------------------------------------------

// Real devices: the system sends WM_DEVICECHANGE with its ANSI record, laid out as the port's.
NotificationHandle Win32DeviceStack::RegisterNotification(WindowHandle recipient,
                                                          const DeviceBroadcastInterface* filter,
                                                          uint32_t flags) {
  DEV_BROADCAST_DEVICEINTERFACE_A record{};
  if (filter != nullptr) record = ToWin32(*filter);
  UniqueDeviceNotification registration(::RegisterDeviceNotificationA(
      ToHwnd(recipient), filter != nullptr ? &record : nullptr, flags));
  if (!registration) return nullptr;
  NotificationObject* object = notifications_.Make(std::move(registration));
  return object != nullptr ? object : OutOfMemory<NotificationHandle>();
}

// Relies on the system starting no message of the registration once this returns.
bool Win32DeviceStack::UnregisterNotification(NotificationHandle handle) {
  const std::shared_ptr<NotificationObject> object = notifications_.Take(handle);
  if (!object) return RefuseHandle();
  return object->registration.Close();
}

// --- Configuration manager ---------------------------------------------------

// Relies on instance IDs matching without regard to case (Wine 8 stubs the call).
ConfigRet Win32DeviceStack::LocateDevNode(DevInst* node, const char* instanceId, uint32_t flags) {
  DEVINST found = 0;
  const CONFIGRET result = ::CM_Locate_DevNodeA(node != nullptr ? &found : nullptr,
                                                const_cast<char*>(instanceId), flags);
  return StoreNode(node, result, found);
}

// Relies on CR_NO_SUCH_DEVNODE at the tree's ends and for nodes that have left.
ConfigRet Win32DeviceStack::GetParentNode(DevInst* parent, DevInst node, uint32_t flags) {
  DEVINST found = 0;
  const CONFIGRET result = ::CM_Get_Parent(parent != nullptr ? &found : nullptr, node, flags);
  return StoreNode(parent, result, found);
}

// Relies on CR_NO_SUCH_DEVNODE at the tree's ends and for nodes that have left.
ConfigRet Win32DeviceStack::GetChildNode(DevInst* child, DevInst node, uint32_t flags) {
  DEVINST found = 0;
  const CONFIGRET result = ::CM_Get_Child(child != nullptr ? &found : nullptr, node, flags);
  return StoreNode(child, result, found);
}

// Relies on CR_NO_SUCH_DEVNODE at the tree's ends and for nodes that have left.
ConfigRet Win32DeviceStack::GetSiblingNode(DevInst* sibling, DevInst node, uint32_t flags) {
  DEVINST found = 0;
  const CONFIGRET result = ::CM_Get_Sibling(sibling != nullptr ? &found : nullptr, node, flags);
  return StoreNode(sibling, result, found);
}

// Relies on the system's rule that an ID exactly filling the buffer gets no NUL.
ConfigRet Win32DeviceStack::GetDeviceId(DevInst node, char* buffer, uint32_t length,
                                        uint32_t flags) {
  return ::CM_Get_Device_IDA(node, buffer, length, flags);
}

// Relies on the size leaving out the NUL.
ConfigRet Win32DeviceStack::GetDeviceIdSize(uint32_t* length, DevInst node, uint32_t flags) {
  ULONG size = 0;
  const CONFIGRET result =
      ::CM_Get_Device_ID_Size(length != nullptr ? &size : nullptr, node, flags);
  if (length != nullptr && result == CR_SUCCESS) *length = size;
  return result;
}

// Relies on the size query (too small a length) giving CR_BUFFER_SMALL and the size.
ConfigRet Win32DeviceStack::GetNodeRegistryProperty(DevInst node, uint32_t property, uint32_t* type,
                                                    void* buffer, uint32_t* length,
                                                    uint32_t flags) {
  ULONG valueType = type != nullptr ? *type : 0;
  ULONG size = length != nullptr ? *length : 0;
  const CONFIGRET result =
      ::CM_Get_DevNode_Registry_PropertyA(node, property, type != nullptr ? &valueType : nullptr,
                                          buffer, length != nullptr ? &size : nullptr, flags);
  if (type != nullptr) *type = valueType;
  if (length != nullptr) *length = size;
  return result;
}

// --- SetupAPI ----------------------------------------------------------------

DeviceInfoSet Win32DeviceStack::GetClassDevs(const Guid* classGuid, const char* enumerator,
                                             WindowHandle parent, uint32_t flags) {
  GUID win32{};
  if (classGuid != nullptr) win32 = ToWin32(*classGuid);
  UniqueDeviceInfoSet set(::SetupDiGetClassDevsA(classGuid != nullptr ? &win32 : nullptr,
                                                 enumerator, ToHwnd(parent), flags));
  if (!set) return nullptr;
  DeviceInfoSetObject* object = sets_.Make(std::move(set));
  return object != nullptr ? object : OutOfMemory<DeviceInfoSet>();
}

// Relies on the set keeping the order in which the system lists its members.
bool Win32DeviceStack::EnumDeviceInterfaces(DeviceInfoSet set, const Guid& interfaceClass,
                                            uint32_t index, DeviceInterfaceData* data) {
  const std::shared_ptr<DeviceInfoSetObject> object = sets_.Find(set);
  if (!object) return RefuseHandle();
  const GUID win32 = ToWin32(interfaceClass);
  SP_DEVICE_INTERFACE_DATA member{};
  member.cbSize = sizeof member;
  if (!::SetupDiEnumDeviceInterfaces(object->set.get(), nullptr, &win32, index, &member)) {
    return false;
  }
  if (data != nullptr) {
    data->interfaceClass = FromWin32(member.InterfaceClassGuid);
    data->flags = member.Flags;
    data->reserved = member.Reserved;
  }
  return true;
}

// Relies on SetupAPI checking cbSize and the size as the port documents.
bool Win32DeviceStack::GetDeviceInterfaceDetail(DeviceInfoSet set, const DeviceInterfaceData& data,
                                                void* detail, uint32_t size, uint32_t* required) {
  const std::shared_ptr<DeviceInfoSetObject> object = sets_.Find(set);
  if (!object) return RefuseHandle();
  SP_DEVICE_INTERFACE_DATA member = ToWin32(data);
  DWORD needed = required != nullptr ? *required : 0;
  const BOOL ok = ::SetupDiGetDeviceInterfaceDetailA(
      object->set.get(), &member, static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail), size,
      required != nullptr ? &needed : nullptr, nullptr);
  if (required != nullptr) *required = needed;
  return ok != FALSE;
}

// The set goes when the last call that uses it has returned.
bool Win32DeviceStack::DestroyDeviceInfoList(DeviceInfoSet set) {
  return sets_.Take(set) ? true : RefuseHandle();
}

// --- Device files ------------------------------------------------------------

DeviceHandle Win32DeviceStack::OpenDevice(const char* path, uint32_t access, uint32_t share,
                                          uint32_t creation, uint32_t flags) {
  OrphanRequests::Instance().Prune();
  UniqueHandle file(::CreateFileA(path, access, share, nullptr, creation, flags, nullptr));
  if (!file) return nullptr;
  DeviceObject* object = devices_.Make(std::move(file), (flags & FILE_FLAG_OVERLAPPED) != 0);
  return object != nullptr ? object : OutOfMemory<DeviceHandle>();
}

// Relies on the hub driver's buffered I/O: one buffer may be both, writes bounded by outSize.
// Every control passes through unchanged, the storage ones among them: the
// SCSI pass-through (IOCTL_SCSI_PASS_THROUGH) relies on the port driver
// taking a 32-bit caller's SCSI_PASS_THROUGH of 44 bytes, with the record
// itself as output to carry ScsiStatus back, and on a handle opened for
// reading and writing; the imaging switch (0x80002024) relies on the imaging
// driver completing it on the OVERLAPPED. Wine has neither driver.
// The ADB driver's bulk read is direct output (the system locks the caller's buffer for the
// driver) and its write reads the bytes at the address in its transfer block in the caller's
// context, so both run on the calling thread's synchronous handle.
bool Win32DeviceStack::IoControl(DeviceHandle handle, uint32_t code, const void* in,
                                 uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned,
                                 Overlapped* overlapped) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return device->Issue(overlapped, returned, [&](OVERLAPPED* request, DWORD* done) {
    return ::DeviceIoControl(device->File(), code, const_cast<void*>(in), inSize, out, outSize,
                             done, request);
  });
}

bool Win32DeviceStack::ReadFile(DeviceHandle handle, void* buffer, uint32_t size, uint32_t* read,
                                Overlapped* overlapped) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return device->Issue(overlapped, read, [&](OVERLAPPED* request, DWORD* done) {
    return ::ReadFile(device->File(), buffer, size, done, request);
  });
}

bool Win32DeviceStack::WriteFile(DeviceHandle handle, const void* data, uint32_t size,
                                 uint32_t* written, Overlapped* overlapped) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return device->Issue(overlapped, written, [&](OVERLAPPED* request, DWORD* done) {
    return ::WriteFile(device->File(), data, size, done, request);
  });
}

bool Win32DeviceStack::GetOverlappedResult(DeviceHandle handle, Overlapped* overlapped,
                                           uint32_t* transferred, bool wait) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return device->Result(overlapped, transferred, wait);
}

bool Win32DeviceStack::CancelIo(DeviceHandle handle) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return device->CancelOwn();
}

bool Win32DeviceStack::CancelIoEx(DeviceHandle handle, Overlapped* overlapped) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return device->CancelMarked(overlapped);
}

// The file closes when the last call still using it returns.
bool Win32DeviceStack::CloseDevice(DeviceHandle handle) {
  const std::shared_ptr<DeviceObject> device = devices_.Take(handle);
  if (!device) return RefuseHandle();
  device->CancelAll();
  return true;
}

// --- Serial ports ------------------------------------------------------------

// Relies on the serial driver failing it on other devices (ERROR_INVALID_FUNCTION).
bool Win32DeviceStack::GetCommState(DeviceHandle handle, Dcb* dcb) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  DCB win32{};
  win32.DCBlength = sizeof win32;
  if (!::GetCommState(device->File(), &win32)) return false;
  if (dcb != nullptr) *dcb = FromWin32(win32);
  return true;
}

// Relies on the system refusing byte sizes outside 5..8, a zero rate and XON == XOFF.
bool Win32DeviceStack::SetCommState(DeviceHandle handle, const Dcb& dcb) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  DCB win32 = ToWin32(dcb);
  return ::SetCommState(device->File(), &win32) != FALSE;
}

// Relies on a port opening with all time-outs 0.
bool Win32DeviceStack::GetCommTimeouts(DeviceHandle handle, CommTimeouts* timeouts) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  COMMTIMEOUTS win32{};
  if (!::GetCommTimeouts(device->File(), &win32)) return false;
  if (timeouts != nullptr) *timeouts = FromWin32(win32);
  return true;
}

// Relies on the serial driver applying them to every later read and write.
bool Win32DeviceStack::SetCommTimeouts(DeviceHandle handle, const CommTimeouts& timeouts) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  COMMTIMEOUTS win32 = ToWin32(timeouts);
  return ::SetCommTimeouts(device->File(), &win32) != FALSE;
}

// Relies on the abort flags ending running requests with ERROR_OPERATION_ABORTED.
bool Win32DeviceStack::PurgeComm(DeviceHandle handle, uint32_t flags) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  return ::PurgeComm(device->File(), flags) != FALSE;
}

// Relies on the CE_* bits being the port's kCe* values and on the call clearing them.
bool Win32DeviceStack::ClearCommError(DeviceHandle handle, uint32_t* errors, ComStat* stat) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(handle);
  if (!device) return RefuseHandle();
  DWORD found = 0;
  COMSTAT win32{};
  if (!::ClearCommError(device->File(), &found, &win32)) return false;
  if (errors != nullptr) *errors = found;
  if (stat != nullptr) *stat = FromWin32(win32);
  return true;
}

// --- Shell -------------------------------------------------------------------

bool Win32DeviceStack::GetSpecialFolderPath(int folder, char* path, uint32_t capacity) {
  char found[MAX_PATH] = {};
  if (!::SHGetSpecialFolderPathA(nullptr, found, folder, FALSE)) return false;
  const size_t length = strnlen(found, sizeof found);
  if (path == nullptr || length == sizeof found || length >= capacity) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(path, found, length + 1);
  return true;
}

// --- System ------------------------------------------------------------------

// GetVersionExA answers what the process is shimmed to see: without a
// compatibility manifest Windows 8.1 and later report 6.2, and a program
// run in a compatibility mode gets that mode's numbers. The library only asks
// whether the system is Vista (6) or later, which every such answer keeps.
bool Win32DeviceStack::GetSystemVersion(uint32_t* major, uint32_t* minor) {
  if (major == nullptr || minor == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExA(&info)) return false;
#pragma GCC diagnostic pop
  *major = info.dwMajorVersion;
  *minor = info.dwMinorVersion;
  return true;
}

}  // namespace plx::os::win32
