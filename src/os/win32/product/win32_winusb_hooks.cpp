// The Win32 stack's module and WinUSB hooks: winusb.dll is loaded at run
// time, and every WinUSB call goes through the entry GetProcedure found.
// Wine has no WinUSB devices, so these run only on Windows; each says which
// contract of WinUSB it relies on.
#include <cstring>

#include "os/win32/product/device_object.h"
#include "os/win32/product/device_stack_objects.h"
#include "os/win32/product/win32_device_stack.h"
#include "os/win32/product/winusb_entries.h"
#include "os/win32/windows_api.h"

namespace plx::os::win32 {

static_assert(kPipeTransferTimeout == PIPE_TRANSFER_TIMEOUT);
static_assert(kUsbdPipeTypeBulk == UsbdPipeTypeBulk);
static_assert(sizeof(UsbInterfaceDescriptor) == sizeof(USB_INTERFACE_DESCRIPTOR));
static_assert(kErrorSemTimeout == ERROR_SEM_TIMEOUT && kErrorModNotFound == ERROR_MOD_NOT_FOUND);

namespace {

const WinUsbEntries& Entries() { return WinUsbEntries::Instance(); }

bool Refuse(DWORD error) {
  ::SetLastError(error);
  return false;
}

UsbInterfaceDescriptor FromWin32(const USB_INTERFACE_DESCRIPTOR& found) {
  UsbInterfaceDescriptor descriptor;
  descriptor.bLength = found.bLength;
  descriptor.bDescriptorType = found.bDescriptorType;
  descriptor.bInterfaceNumber = found.bInterfaceNumber;
  descriptor.bAlternateSetting = found.bAlternateSetting;
  descriptor.bNumEndpoints = found.bNumEndpoints;
  descriptor.bInterfaceClass = found.bInterfaceClass;
  descriptor.bInterfaceSubClass = found.bInterfaceSubClass;
  descriptor.bInterfaceProtocol = found.bInterfaceProtocol;
  descriptor.iInterface = found.iInterface;
  return descriptor;
}

}  // namespace

bool Win32DeviceStack::GetSystemDirectory(char* path, uint32_t capacity) {
  char found[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryA(found, sizeof found);
  if (length == 0) return false;
  if (path == nullptr || length >= sizeof found || length >= capacity)
    return Refuse(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(path, found, length + 1);
  return true;
}

// Relies on LoadLibraryA counting loads of one module and giving the same handle.
ModuleHandle Win32DeviceStack::LoadModule(const char* path) {
  return reinterpret_cast<ModuleHandle>(::LoadLibraryA(path));
}

Procedure Win32DeviceStack::GetProcedure(ModuleHandle module, const char* name) {
  const FARPROC address = ::GetProcAddress(reinterpret_cast<HMODULE>(module), name);
  if (address == nullptr) return nullptr;
  if (!WinUsbEntries::Instance().Keep(name, address)) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return WinUsbForwarder(name);
}

// Relies on WinUsb_Initialize taking a file opened with FILE_FLAG_OVERLAPPED
// and refusing a device that WinUSB does not drive.
bool Win32DeviceStack::WinUsbInitialize(DeviceHandle file, WinUsbHandle* handle) {
  const std::shared_ptr<DeviceObject> device = devices_.Find(file);
  if (!device) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().initialize == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  WINUSB_INTERFACE_HANDLE bound = nullptr;
  if (!Entries().initialize(device->File(), &bound)) return false;
  WinUsbObject* object = winUsb_.Make(bound, device);
  if (object == nullptr) {
    if (Entries().free != nullptr) Entries().free(bound);
    return Refuse(ERROR_NOT_ENOUGH_MEMORY);
  }
  *handle = object;
  return true;
}

// Relies on WinUsb_Free ending the binding's transfers still running.
bool Win32DeviceStack::WinUsbFree(WinUsbHandle handle) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Take(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().free == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  return Entries().free(object->handle) != FALSE;
}

// Relies on the alternate setting being the interface's current one, as a control request answers.
bool Win32DeviceStack::WinUsbGetCurrentAlternateSetting(WinUsbHandle handle, uint8_t* setting) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().getCurrentAlternateSetting == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  UCHAR found = 0;
  if (!Entries().getCurrentAlternateSetting(object->handle, &found)) return false;
  *setting = found;
  return true;
}

// Relies on USB_INTERFACE_DESCRIPTOR being the 9 bytes of the standard descriptor.
bool Win32DeviceStack::WinUsbQueryInterfaceSettings(WinUsbHandle handle, uint8_t alternateIndex,
                                                    UsbInterfaceDescriptor* descriptor) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().queryInterfaceSettings == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  USB_INTERFACE_DESCRIPTOR found{};
  if (!Entries().queryInterfaceSettings(object->handle, alternateIndex, &found)) return false;
  *descriptor = FromWin32(found);
  return true;
}

// Relies on ERROR_NO_MORE_ITEMS past the setting's last endpoint.
bool Win32DeviceStack::WinUsbQueryPipe(WinUsbHandle handle, uint8_t alternateIndex,
                                       uint8_t pipeIndex, WinUsbPipeInformation* information) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().queryPipe == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  WINUSB_PIPE_INFORMATION found{};
  if (!Entries().queryPipe(object->handle, alternateIndex, pipeIndex, &found)) return false;
  information->pipeType = static_cast<uint32_t>(found.PipeType);
  information->pipeId = found.PipeId;
  information->maximumPacketSize = found.MaximumPacketSize;
  information->interval = found.Interval;
  return true;
}

// Relies on PIPE_TRANSFER_TIMEOUT ending a later transfer with ERROR_SEM_TIMEOUT.
bool Win32DeviceStack::WinUsbSetPipePolicy(WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                                           uint32_t length, const void* value) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().setPipePolicy == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  return Entries().setPipePolicy(object->handle, pipeId, policy, length,
                                 const_cast<void*>(value)) != FALSE;
}

// Relies on WinUSB completing the OVERLAPPED as the system completes a file
// request: the request's record lives with the device file's others.
bool Win32DeviceStack::WinUsbReadPipe(WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer,
                                      uint32_t length, uint32_t* transferred,
                                      Overlapped* overlapped) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().readPipe == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  return object->device->Issue(overlapped, transferred, [&](OVERLAPPED* request, DWORD* done) {
    ULONG moved = 0;
    const BOOL ok = Entries().readPipe(object->handle, pipeId, buffer, length, &moved, request);
    *done = moved;
    return ok;
  });
}

bool Win32DeviceStack::WinUsbWritePipe(WinUsbHandle handle, uint8_t pipeId, const uint8_t* data,
                                       uint32_t length, uint32_t* transferred,
                                       Overlapped* overlapped) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  if (Entries().writePipe == nullptr) return Refuse(ERROR_PROC_NOT_FOUND);
  return object->device->Issue(overlapped, transferred, [&](OVERLAPPED* request, DWORD* done) {
    ULONG moved = 0;
    const BOOL ok = Entries().writePipe(object->handle, pipeId, const_cast<uint8_t*>(data), length,
                                        &moved, request);
    *done = moved;
    return ok;
  });
}

// Relies on WinUsb_GetOverlappedResult being GetOverlappedResult on the
// device file, which the file's request records answer.
bool Win32DeviceStack::WinUsbGetOverlappedResult(WinUsbHandle handle, Overlapped* overlapped,
                                                 uint32_t* transferred, bool wait) {
  const std::shared_ptr<WinUsbObject> object = winUsb_.Find(handle);
  if (!object) return Refuse(ERROR_INVALID_HANDLE);
  return object->device->Result(overlapped, transferred, wait);
}

}  // namespace plx::os::win32
