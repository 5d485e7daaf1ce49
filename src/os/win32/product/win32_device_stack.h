// The device stack of the product: the system's own device services.
//
// Handles: a DevInst is the system's DEVINST itself. A NotificationHandle,
// DeviceInfoSet and DeviceHandle is the address of a heap object of this
// stack that owns the HDEVNOTIFY, HDEVINFO or HANDLE; the stack keeps the
// live ones, so that an unknown or closed handle is refused with
// ERROR_INVALID_HANDLE, and a close on one thread never frees an object that
// a call on another thread still uses.
#pragma once

#include "os/device_stack.h"
#include "os/win32/product/device_object.h"
#include "os/win32/product/device_stack_objects.h"
#include "os/win32/product/live_objects.h"

namespace plx::os::win32 {

class Win32DeviceStack : public DeviceStack {
 public:
  NotificationHandle RegisterNotification(WindowHandle recipient,
                                          const DeviceBroadcastInterface* filter,
                                          uint32_t flags) override;
  bool UnregisterNotification(NotificationHandle handle) override;

  ConfigRet LocateDevNode(DevInst* node, const char* instanceId, uint32_t flags) override;
  ConfigRet GetParentNode(DevInst* parent, DevInst node, uint32_t flags) override;
  ConfigRet GetChildNode(DevInst* child, DevInst node, uint32_t flags) override;
  ConfigRet GetSiblingNode(DevInst* sibling, DevInst node, uint32_t flags) override;
  ConfigRet GetDeviceId(DevInst node, char* buffer, uint32_t length, uint32_t flags) override;
  ConfigRet GetDeviceIdSize(uint32_t* length, DevInst node, uint32_t flags) override;
  ConfigRet GetNodeRegistryProperty(DevInst node, uint32_t property, uint32_t* type, void* buffer,
                                    uint32_t* length, uint32_t flags) override;

  DeviceInfoSet GetClassDevs(const Guid* classGuid, const char* enumerator, WindowHandle parent,
                             uint32_t flags) override;
  bool EnumDeviceInterfaces(DeviceInfoSet set, const Guid& interfaceClass, uint32_t index,
                            DeviceInterfaceData* data) override;
  bool GetDeviceInterfaceDetail(DeviceInfoSet set, const DeviceInterfaceData& data, void* detail,
                                uint32_t size, uint32_t* required) override;
  bool DestroyDeviceInfoList(DeviceInfoSet set) override;

  DeviceHandle OpenDevice(const char* path, uint32_t access, uint32_t share, uint32_t creation,
                          uint32_t flags) override;
  bool IoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned, Overlapped* overlapped) override;
  bool ReadFile(DeviceHandle handle, void* buffer, uint32_t size, uint32_t* read,
                Overlapped* overlapped) override;
  bool WriteFile(DeviceHandle handle, const void* data, uint32_t size, uint32_t* written,
                 Overlapped* overlapped) override;
  bool GetOverlappedResult(DeviceHandle handle, Overlapped* overlapped, uint32_t* transferred,
                           bool wait) override;
  bool CancelIo(DeviceHandle handle) override;
  bool CancelIoEx(DeviceHandle handle, Overlapped* overlapped) override;
  bool CloseDevice(DeviceHandle handle) override;

  bool GetCommState(DeviceHandle handle, Dcb* dcb) override;
  bool SetCommState(DeviceHandle handle, const Dcb& dcb) override;
  bool GetCommTimeouts(DeviceHandle handle, CommTimeouts* timeouts) override;
  bool SetCommTimeouts(DeviceHandle handle, const CommTimeouts& timeouts) override;
  bool PurgeComm(DeviceHandle handle, uint32_t flags) override;
  bool ClearCommError(DeviceHandle handle, uint32_t* errors, ComStat* stat) override;

  bool GetSpecialFolderPath(int folder, char* path, uint32_t capacity) override;

  bool GetSystemVersion(uint32_t* major, uint32_t* minor) override;
  uint32_t GetAdaptersInfo(AdapterInfo* buffer, uint32_t* size) override;
  bool GetSystemDirectory(char* path, uint32_t capacity) override;
  ModuleHandle LoadModule(const char* path) override;
  Procedure GetProcedure(ModuleHandle module, const char* name) override;
  bool WinUsbInitialize(DeviceHandle file, WinUsbHandle* handle) override;
  bool WinUsbFree(WinUsbHandle handle) override;
  bool WinUsbGetCurrentAlternateSetting(WinUsbHandle handle, uint8_t* setting) override;
  bool WinUsbQueryInterfaceSettings(WinUsbHandle handle, uint8_t alternateIndex,
                                    UsbInterfaceDescriptor* descriptor) override;
  bool WinUsbQueryPipe(WinUsbHandle handle, uint8_t alternateIndex, uint8_t pipeIndex,
                       WinUsbPipeInformation* information) override;
  bool WinUsbSetPipePolicy(WinUsbHandle handle, uint8_t pipeId, uint32_t policy, uint32_t length,
                           const void* value) override;
  bool WinUsbReadPipe(WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                      uint32_t* transferred, Overlapped* overlapped) override;
  bool WinUsbWritePipe(WinUsbHandle handle, uint8_t pipeId, const uint8_t* data, uint32_t length,
                       uint32_t* transferred, Overlapped* overlapped) override;
  bool WinUsbGetOverlappedResult(WinUsbHandle handle, Overlapped* overlapped, uint32_t* transferred,
                                 bool wait) override;

 private:
  LiveObjects<NotificationObject> notifications_;
  LiveObjects<DeviceInfoSetObject> sets_;
  LiveObjects<DeviceObject> devices_;
  LiveObjects<WinUsbObject> winUsb_;
};

}  // namespace plx::os::win32
