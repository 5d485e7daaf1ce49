// The device stack of the port: the Windows services through which the library
// finds USB devices and talks to their drivers.
//
// Every hook has the meaning of the Windows call named beside it, with the
// same arguments, buffer rules and error codes, and no more, so that the Win32
// implementation is a thin forwarder over user32, cfgmgr32, setupapi, kernel32
// and shell32, and the virtual lab (lab/) answers the same calls byte for byte
// on every build. The library reaches the active stack through Devices().
//
// Conventions (see port.h for the threading words):
//   - Failures return false, null or a CONFIGRET other than kCrSuccess and set
//     the thread's last error (plx::os::SetLastError) as Windows would.
//   - Handles are opaque tokens of the stack that made them; they are never
//     dereferenced and mean nothing to another stack.
//   - Sizes are in bytes unless a hook says characters.
//   - Every hook may be called from any thread unless it says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "os/port.h"

namespace plx::os {

// ---------------------------------------------------------------------------
// Common types.

// GUID. Trivial like the Win32 one, so that it may be copied as bytes; value-
// initialise it ({}) for the nil GUID.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);
static_assert(std::is_trivial_v<Guid>);

// GUID_DEVINTERFACE_USB_HUB {f18a0e88-c30c-11d0-8815-00a0c906bed8}.
constexpr Guid kUsbHubInterfaceClass = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};

// Win32 error codes that these hooks set (port.h has the general ones).
constexpr uint32_t kErrorInvalidFunction = 1;         // ERROR_INVALID_FUNCTION
constexpr uint32_t kErrorAccessDenied = 5;            // ERROR_ACCESS_DENIED
constexpr uint32_t kErrorInvalidData = 13;            // ERROR_INVALID_DATA
constexpr uint32_t kErrorGenFailure = 31;             // ERROR_GEN_FAILURE (a stalled request)
constexpr uint32_t kErrorInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorInsufficientBuffer = 122;    // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kErrorNoMoreItems = 259;           // ERROR_NO_MORE_ITEMS
constexpr uint32_t kErrorOperationAborted = 995;      // ERROR_OPERATION_ABORTED
constexpr uint32_t kErrorIoIncomplete = 996;          // ERROR_IO_INCOMPLETE
constexpr uint32_t kErrorIoPending = 997;             // ERROR_IO_PENDING
constexpr uint32_t kErrorInvalidFlags = 1004;         // ERROR_INVALID_FLAGS
constexpr uint32_t kErrorDeviceNotConnected = 1167;   // ERROR_DEVICE_NOT_CONNECTED
constexpr uint32_t kErrorNotFound = 1168;             // ERROR_NOT_FOUND
constexpr uint32_t kErrorInvalidUserBuffer = 1784;    // ERROR_INVALID_USER_BUFFER
constexpr uint32_t kErrorNoSuchDevinst = 0xE000020B;  // ERROR_NO_SUCH_DEVINST

// ---------------------------------------------------------------------------
// Device-interface notifications (user32 RegisterDeviceNotificationA).

struct NotificationObject;
using NotificationHandle = NotificationObject*;  // HDEVNOTIFY; null is "none"

constexpr uint32_t kDbtDevNodesChanged = 0x0007;          // DBT_DEVNODES_CHANGED
constexpr uint32_t kDbtDeviceArrival = 0x8000;            // DBT_DEVICEARRIVAL
constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004;     // DBT_DEVICEREMOVECOMPLETE
constexpr uint32_t kDbtDevtypDeviceInterface = 5;         // DBT_DEVTYP_DEVICEINTERFACE
constexpr uint32_t kDeviceNotifyWindowHandle = 0;         // DEVICE_NOTIFY_WINDOW_HANDLE
constexpr uint32_t kDeviceNotifyAllInterfaceClasses = 4;  // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES

// DEV_BROADCAST_DEVICEINTERFACE_A. As a registration filter it is exactly
// this 32-byte record; as the lParam of WM_DEVICECHANGE the name runs on past
// the end of the declared array up to its NUL, and `size` covers all of it.
struct DeviceBroadcastInterface {
  uint32_t size = 0;        // dbcc_size
  uint32_t deviceType = 0;  // dbcc_devicetype: kDbtDevtypDeviceInterface
  uint32_t reserved = 0;    // dbcc_reserved
  Guid classGuid{};         // dbcc_classguid
  char name[1] = {};        // dbcc_name: single-byte device path, NUL-terminated
};
static_assert(sizeof(DeviceBroadcastInterface) == 32);
static_assert(offsetof(DeviceBroadcastInterface, classGuid) == 12);
static_assert(offsetof(DeviceBroadcastInterface, name) == 28);

// ---------------------------------------------------------------------------
// The configuration manager (cfgmgr32).

using DevInst = uint32_t;    // DEVINST; 0 is never a node
using ConfigRet = uint32_t;  // CONFIGRET

constexpr ConfigRet kCrSuccess = 0x00;          // CR_SUCCESS
constexpr ConfigRet kCrInvalidPointer = 0x03;   // CR_INVALID_POINTER
constexpr ConfigRet kCrInvalidFlag = 0x04;      // CR_INVALID_FLAG
constexpr ConfigRet kCrInvalidDevnode = 0x05;   // CR_INVALID_DEVNODE
constexpr ConfigRet kCrNoSuchDevnode = 0x0D;    // CR_NO_SUCH_DEVNODE
constexpr ConfigRet kCrFailure = 0x13;          // CR_FAILURE
constexpr ConfigRet kCrBufferSmall = 0x1A;      // CR_BUFFER_SMALL (26)
constexpr ConfigRet kCrInvalidDeviceId = 0x1E;  // CR_INVALID_DEVICE_ID
constexpr ConfigRet kCrNoSuchValue = 0x25;      // CR_NO_SUCH_VALUE
constexpr ConfigRet kCrInvalidProperty = 0x35;  // CR_INVALID_PROPERTY

constexpr uint32_t kCmLocateDevnodeNormal = 0;  // CM_LOCATE_DEVNODE_NORMAL: present nodes only
constexpr uint32_t kMaxDeviceIdLength = 200;    // MAX_DEVICE_ID_LEN, without the NUL

// CM_DRP_* registry properties.
constexpr uint32_t kCmDrpDeviceDesc = 1;
constexpr uint32_t kCmDrpHardwareId = 2;
constexpr uint32_t kCmDrpService = 5;
constexpr uint32_t kCmDrpClass = 8;
constexpr uint32_t kCmDrpClassGuid = 9;
constexpr uint32_t kCmDrpDriver = 10;
constexpr uint32_t kCmDrpMfg = 12;
constexpr uint32_t kCmDrpFriendlyName = 13;
constexpr uint32_t kCmDrpLocationInformation = 14;
constexpr uint32_t kCmDrpUpperFilters = 18;
constexpr uint32_t kCmDrpLowerFilters = 19;

// Registry value types of the properties.
constexpr uint32_t kRegSz = 1;       // REG_SZ: one NUL-terminated string
constexpr uint32_t kRegMultiSz = 7;  // REG_MULTI_SZ: strings each ending in NUL, then a NUL

// ---------------------------------------------------------------------------
// SetupAPI device-interface sets.

struct DeviceInfoSetObject;
using DeviceInfoSet = DeviceInfoSetObject*;  // HDEVINFO; null stands for INVALID_HANDLE_VALUE

constexpr uint32_t kDigcfPresent = 0x02;          // DIGCF_PRESENT
constexpr uint32_t kDigcfDeviceInterface = 0x10;  // DIGCF_DEVICEINTERFACE

constexpr uint32_t kSpintActive = 0x1;  // SPINT_ACTIVE

// SP_DEVICE_INTERFACE_DATA without its cbSize (the forwarder supplies it).
struct DeviceInterfaceData {
  Guid interfaceClass{};        // InterfaceClassGuid
  uint32_t flags = 0;           // SPINT_*
  std::uintptr_t reserved = 0;  // names the member inside its set; do not change
};

// SP_DEVICE_INTERFACE_DETAIL_DATA_A, handled as raw bytes: a 32-bit cbSize
// that the caller sets to kInterfaceDetailCbSize, then the NUL-terminated
// device path from kInterfaceDetailPathOffset.
constexpr uint32_t kInterfaceDetailPathOffset = 4;
constexpr uint32_t kInterfaceDetailCbSize = sizeof(void*) == 4 ? 5 : 8;

// ---------------------------------------------------------------------------
// Device files (kernel32).

struct DeviceObject;
using DeviceHandle = DeviceObject*;  // HANDLE; null stands for INVALID_HANDLE_VALUE

constexpr uint32_t kGenericRead = 0x80000000;         // GENERIC_READ
constexpr uint32_t kGenericWrite = 0x40000000;        // GENERIC_WRITE
constexpr uint32_t kFileShareRead = 0x1;              // FILE_SHARE_READ
constexpr uint32_t kFileShareWrite = 0x2;             // FILE_SHARE_WRITE
constexpr uint32_t kOpenExisting = 3;                 // OPEN_EXISTING
constexpr uint32_t kFileAttributeNormal = 0x80;       // FILE_ATTRIBUTE_NORMAL
constexpr uint32_t kFileFlagOverlapped = 0x40000000;  // FILE_FLAG_OVERLAPPED

// OVERLAPPED, as the caller sees it: the event of the request, and room for
// the stack's own record of it (the request's state in the lab; the Win32
// stack keeps its OVERLAPPED in memory of its own), which only the stack
// touches. The caller owns both, and the request's buffers, and keeps them
// until the request has completed: a driver may hold a request past CancelIo
// and CloseDevice, which then return with it still running (see CancelIo);
// one Overlapped serves one request at a time.
constexpr size_t kOverlappedSystemWords = 8;  // OVERLAPPED: 20 bytes on x86, 32 on x64

struct Overlapped {
  EventHandle event = nullptr;  // reset when a request starts, set when it completes
  std::uintptr_t system[kOverlappedSystemWords] = {};
};

// USB hub I/O controls (usbioctl.h); buffer layouts are the Windows ones.
constexpr uint32_t kIoctlUsbGetNodeInformation = 0x220408;
constexpr uint32_t kIoctlUsbGetNodeConnectionInformation = 0x22040C;
constexpr uint32_t kIoctlUsbGetDescriptorFromNodeConnection = 0x220410;
constexpr uint32_t kIoctlUsbGetNodeConnectionDriverkeyName = 0x220420;
constexpr uint32_t kIoctlUsbGetNodeConnectionInformationEx = 0x220448;

// ---------------------------------------------------------------------------
// Serial ports (kernel32 communications).

// DCB, one member per field (the Win32 bit fields as flags).
struct Dcb {
  uint32_t baudRate = 0;          // BaudRate
  bool binary = true;             // fBinary
  bool parityCheck = false;       // fParity
  bool outxCtsFlow = false;       // fOutxCtsFlow
  bool outxDsrFlow = false;       // fOutxDsrFlow
  uint8_t dtrControl = 0;         // fDtrControl: kDtrControl*
  bool dsrSensitivity = false;    // fDsrSensitivity
  bool txContinueOnXoff = false;  // fTXContinueOnXoff
  bool outX = false;              // fOutX
  bool inX = false;               // fInX
  bool errorCharReplace = false;  // fErrorChar
  bool nullStrip = false;         // fNull
  uint8_t rtsControl = 0;         // fRtsControl: kRtsControl*
  bool abortOnError = false;      // fAbortOnError
  uint16_t xonLim = 0;            // XonLim
  uint16_t xoffLim = 0;           // XoffLim
  uint8_t byteSize = 8;           // ByteSize: 5 to 8
  uint8_t parity = 0;             // Parity: NOPARITY 0 .. SPACEPARITY 4
  uint8_t stopBits = 0;           // StopBits: ONESTOPBIT 0, ONE5STOPBITS 1, TWOSTOPBITS 2
  char xonChar = 0x11;            // XonChar
  char xoffChar = 0x13;           // XoffChar
  char errorChar = 0;             // ErrorChar
  char eofChar = 0;               // EofChar
  char evtChar = 0;               // EvtChar
};

constexpr uint8_t kDtrControlDisable = 0;  // DTR_CONTROL_DISABLE
constexpr uint8_t kDtrControlEnable = 1;   // DTR_CONTROL_ENABLE
constexpr uint8_t kRtsControlDisable = 0;  // RTS_CONTROL_DISABLE
constexpr uint8_t kRtsControlEnable = 1;   // RTS_CONTROL_ENABLE

// COMMTIMEOUTS, milliseconds. Reads: all zero waits until the whole request
// has come; interval kMaxDword with both totals 0 returns at once with what
// is there; interval and multiplier kMaxDword with a constant between them
// returns at once with what is there, else with the first byte(s) to come
// within the constant; otherwise the read ends when the request is complete,
// when the total (multiplier * bytes asked + constant, when either is set)
// runs out, or when the interval passes between two bytes after the first.
// Writes: the total (multiplier * bytes + constant) limits them; 0 is none.
// A time-out is not a failure: the call succeeds with the bytes moved.
struct CommTimeouts {
  uint32_t readIntervalTimeout = 0;
  uint32_t readTotalTimeoutMultiplier = 0;
  uint32_t readTotalTimeoutConstant = 0;
  uint32_t writeTotalTimeoutMultiplier = 0;
  uint32_t writeTotalTimeoutConstant = 0;
};
constexpr uint32_t kMaxDword = 0xFFFFFFFF;  // MAXDWORD

// COMSTAT: the hold flags as one word, then the queue counts.
struct ComStat {
  uint32_t flags = 0;     // fCtsHold .. fTxim, bit 0 upwards
  uint32_t inQueue = 0;   // cbInQue: bytes received and not yet read
  uint32_t outQueue = 0;  // cbOutQue: bytes written and not yet sent
};

constexpr uint32_t kPurgeTxAbort = 0x1;  // PURGE_TXABORT
constexpr uint32_t kPurgeRxAbort = 0x2;  // PURGE_RXABORT
constexpr uint32_t kPurgeTxClear = 0x4;  // PURGE_TXCLEAR
constexpr uint32_t kPurgeRxClear = 0x8;  // PURGE_RXCLEAR

constexpr uint32_t kCeRxOver = 0x1;    // CE_RXOVER: input queue overflowed
constexpr uint32_t kCeOverrun = 0x2;   // CE_OVERRUN
constexpr uint32_t kCeRxParity = 0x4;  // CE_RXPARITY
constexpr uint32_t kCeFrame = 0x8;     // CE_FRAME

// ---------------------------------------------------------------------------
// WinUSB (winusb.dll, loaded at run time) and the modules of the stack.

struct ModuleObject;
using ModuleHandle = ModuleObject*;  // HMODULE; null is "not loaded"
struct WinUsbObject;
using WinUsbHandle = WinUsbObject*;  // WINUSB_INTERFACE_HANDLE; null is "none"

constexpr uint32_t kErrorNotSupported = 50;   // ERROR_NOT_SUPPORTED
constexpr uint32_t kErrorSemTimeout = 121;    // ERROR_SEM_TIMEOUT: a transfer's time-out ran out
constexpr uint32_t kErrorModNotFound = 126;   // ERROR_MOD_NOT_FOUND
constexpr uint32_t kErrorProcNotFound = 127;  // ERROR_PROC_NOT_FOUND

constexpr uint32_t kPipeTransferTimeout = 0x03;  // PIPE_TRANSFER_TIMEOUT, a 4-byte value in ms

// USBD_PIPE_TYPE.
constexpr uint32_t kUsbdPipeTypeControl = 0;
constexpr uint32_t kUsbdPipeTypeIsochronous = 1;
constexpr uint32_t kUsbdPipeTypeBulk = 2;
constexpr uint32_t kUsbdPipeTypeInterrupt = 3;

// USB_INTERFACE_DESCRIPTOR, byte for byte.
struct UsbInterfaceDescriptor {
  uint8_t bLength = 0;
  uint8_t bDescriptorType = 0;
  uint8_t bInterfaceNumber = 0;
  uint8_t bAlternateSetting = 0;
  uint8_t bNumEndpoints = 0;
  uint8_t bInterfaceClass = 0;
  uint8_t bInterfaceSubClass = 0;
  uint8_t bInterfaceProtocol = 0;
  uint8_t iInterface = 0;
};
static_assert(sizeof(UsbInterfaceDescriptor) == 9);

// WINUSB_PIPE_INFORMATION.
struct WinUsbPipeInformation {
  uint32_t pipeType = 0;  // PipeType: kUsbdPipeType*
  uint8_t pipeId = 0;     // PipeId: the endpoint address, bit 7 set for IN
  uint16_t maximumPacketSize = 0;
  uint8_t interval = 0;
};

// The entry points of winusb.dll as the port hands them out (see
// DeviceStack::GetProcedure): the WinUSB function of the same name, with the
// port's handles. Each returns false and sets the last error as WinUSB does.
//   WinUsb_Initialize: binds a device file opened with kFileFlagOverlapped.
//   WinUsb_Free: frees the binding; its transfers still running end.
//   WinUsb_ReadPipe / WinUsb_WritePipe: with an Overlapped, a transfer that
//     does not end at once returns false with kErrorIoPending and ends later
//     through the Overlapped (its event is set then); one that fails at once
//     returns false with its error and sets no event. A transfer that runs
//     into the pipe's kPipeTransferTimeout ends with kErrorSemTimeout. The
//     buffer and the Overlapped stay the caller's, and in use, until it ends.
//   WinUsb_GetOverlappedResult: as DeviceStack::GetOverlappedResult.
using WinUsbInitializeProc = bool (*)(DeviceHandle file, WinUsbHandle* handle);
using WinUsbFreeProc = bool (*)(WinUsbHandle handle);
using WinUsbGetCurrentAlternateSettingProc = bool (*)(WinUsbHandle handle, uint8_t* setting);
using WinUsbQueryInterfaceSettingsProc = bool (*)(WinUsbHandle handle, uint8_t alternateIndex,
                                                  UsbInterfaceDescriptor* descriptor);
using WinUsbQueryPipeProc = bool (*)(WinUsbHandle handle, uint8_t alternateIndex, uint8_t pipeIndex,
                                     WinUsbPipeInformation* information);
using WinUsbSetPipePolicyProc = bool (*)(WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                                         uint32_t length, const void* value);
using WinUsbReadPipeProc = bool (*)(WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer,
                                    uint32_t length, uint32_t* transferred, Overlapped* overlapped);
using WinUsbWritePipeProc = bool (*)(WinUsbHandle handle, uint8_t pipeId, const uint8_t* data,
                                     uint32_t length, uint32_t* transferred,
                                     Overlapped* overlapped);
using WinUsbGetOverlappedResultProc = bool (*)(WinUsbHandle handle, Overlapped* overlapped,
                                               uint32_t* transferred, bool wait);

// What GetProcedure returns: cast it to the entry point's own type.
using Procedure = void (*)();

// ---------------------------------------------------------------------------
// Shell folders.

constexpr int kCsidlProgramFiles = 0x26;  // CSIDL_PROGRAM_FILES
constexpr uint32_t kMaxPath = 260;        // MAX_PATH, NUL included

// ---------------------------------------------------------------------------
// The IP helper's adapter list (iphlpapi GetAdaptersInfo).

constexpr uint32_t kErrorBufferOverflow = 111;        // ERROR_BUFFER_OVERFLOW
constexpr uint32_t kErrorNoData = 232;                // ERROR_NO_DATA
constexpr size_t kMaxAdapterNameLength = 256;         // MAX_ADAPTER_NAME_LENGTH
constexpr size_t kMaxAdapterDescriptionLength = 128;  // MAX_ADAPTER_DESCRIPTION_LENGTH
constexpr size_t kIpAddressTextSize = 16;  // IP_ADDRESS_STRING: "255.255.255.255" and NUL
constexpr size_t kAdapterAddresses = 4;    // addresses of one adapter that the record keeps

// One IP_ADAPTER_INFO, with the fields the library reads: the adapter's name
// (its GUID in braces), its description, its IPv4 addresses in the order of
// its IpAddressList ("0.0.0.0" when it has none yet), whether DHCP is enabled
// and the DHCP server's address. Texts are NUL-terminated.
struct AdapterInfo {
  const AdapterInfo* next = nullptr;  // Next: the following record in the same buffer
  char adapterName[kMaxAdapterNameLength + 4] = {};
  char description[kMaxAdapterDescriptionLength + 4] = {};
  uint32_t index = 0;
  uint32_t addressCount = 0;  // entries of ipAddresses in use, at least 1
  char ipAddresses[kAdapterAddresses][kIpAddressTextSize] = {};
  bool dhcpEnabled = false;
  char dhcpServer[kIpAddressTextSize] = {};
};

// ---------------------------------------------------------------------------
// The stack.

class DeviceStack {
 public:
  virtual ~DeviceStack() = default;

  // --- Notifications -------------------------------------------------------

  // RegisterDeviceNotificationA(recipient, filter, flags). `filter` is a
  // 32-byte record with deviceType kDbtDevtypDeviceInterface; flags are
  // kDeviceNotifyWindowHandle, optionally with kDeviceNotifyAllInterfaceClasses
  // (then the filter's class is ignored). From then on the window is sent
  // WM_DEVICECHANGE with wParam kDbtDeviceArrival or kDbtDeviceRemoveComplete
  // and lParam the address of a DeviceBroadcastInterface that is valid only
  // during the call, for every interface of the class that arrives or is
  // removed (its path has the letter case Windows uses there, upper-case
  // device IDs, which need not be that of GetDeviceInterfaceDetail); and
  // wParam kDbtDevNodesChanged, lParam 0, when the device tree changes. The messages are sent
  // (SendMessage), so the thread that changes the devices waits while the window handles them: the
  // window's owner must run a message loop. Null on failure (last error). Any thread.
  virtual NotificationHandle RegisterNotification(WindowHandle recipient,
                                                  const DeviceBroadcastInterface* filter,
                                                  uint32_t flags) = 0;

  // UnregisterDeviceNotification. False for an unknown handle
  // (kErrorInvalidHandle). No message of the registration starts once it
  // returns; one already being sent may still arrive. Any thread.
  virtual bool UnregisterNotification(NotificationHandle handle) = 0;

  // --- Configuration manager -----------------------------------------------

  // CM_Locate_DevNodeA(node, instanceId, flags): the present node whose
  // instance ID equals `instanceId` without regard to case; null or "" gives
  // the root of the tree. kCrNoSuchDevnode when there is none,
  // kCrInvalidFlag for flags other than kCmLocateDevnodeNormal,
  // kCrInvalidPointer for a null `node`.
  virtual ConfigRet LocateDevNode(DevInst* node, const char* instanceId, uint32_t flags) = 0;

  // CM_Get_Parent, CM_Get_Child, CM_Get_Sibling (flags 0): the node's
  // parent, first child, next sibling. kCrNoSuchDevnode when there is none
  // (the root has no parent) or when `node` no longer exists.
  virtual ConfigRet GetParentNode(DevInst* parent, DevInst node, uint32_t flags) = 0;
  virtual ConfigRet GetChildNode(DevInst* child, DevInst node, uint32_t flags) = 0;
  virtual ConfigRet GetSiblingNode(DevInst* sibling, DevInst node, uint32_t flags) = 0;

  // CM_Get_Device_IDA(node, buffer, length, flags): the instance ID in
  // Windows letter case. `length` is in characters. Shorter than `length`:
  // copied with its NUL. Exactly `length`: copied without a NUL, kCrSuccess
  // (the Windows rule; size buffers with GetDeviceIdSize + 1). Longer: the
  // first `length` characters, kCrBufferSmall. kCrInvalidPointer for a null
  // buffer.
  virtual ConfigRet GetDeviceId(DevInst node, char* buffer, uint32_t length, uint32_t flags) = 0;

  // CM_Get_Device_ID_Size: the instance ID's length without its NUL.
  virtual ConfigRet GetDeviceIdSize(uint32_t* length, DevInst node, uint32_t flags) = 0;

  // CM_Get_DevNode_Registry_PropertyA(node, property, type, buffer, length,
  // flags). `*length` is the buffer's size in; the value's size out (the
  // NUL, or both NULs of a multi-string, included). A null buffer with
  // `*length` 0, or a `*length` below the value's size, copies nothing and
  // gives kCrBufferSmall with the size: the size query. A null buffer with
  // another length is kCrInvalidPointer. kCrNoSuchValue when the node lacks the
  // property, kCrInvalidProperty for a number outside 1..0x25. `type` (may be
  // null) receives kRegSz or kRegMultiSz.
  virtual ConfigRet GetNodeRegistryProperty(DevInst node, uint32_t property, uint32_t* type,
                                            void* buffer, uint32_t* length, uint32_t flags) = 0;

  // --- SetupAPI ------------------------------------------------------------

  // SetupDiGetClassDevsA(classGuid, enumerator, parent, flags) with flags
  // kDigcfPresent | kDigcfDeviceInterface (0x12): a snapshot of the present
  // interfaces of the interface class, in the order the system lists them;
  // with an enumerator (a device instance ID, any letter case) only that
  // node's interfaces. Null on failure: kErrorInvalidFlags for other flags,
  // kErrorInvalidParameter for no class, kErrorNoSuchDevinst for an
  // enumerator that names no present node. The set must be destroyed.
  virtual DeviceInfoSet GetClassDevs(const Guid* classGuid, const char* enumerator,
                                     WindowHandle parent, uint32_t flags) = 0;

  // SetupDiEnumDeviceInterfaces(set, NULL, interfaceClass, index, data):
  // member `index` of the set. False with kErrorNoMoreItems past the last;
  // kErrorInvalidHandle for an unknown set.
  virtual bool EnumDeviceInterfaces(DeviceInfoSet set, const Guid& interfaceClass, uint32_t index,
                                    DeviceInterfaceData* data) = 0;

  // SetupDiGetDeviceInterfaceDetailA(set, data, detail, size, required, NULL).
  // The detail's size is kInterfaceDetailPathOffset + path length + 1;
  // `*required` (may be null) receives it. A null detail with size 0, or a
  // size below it: false, kErrorInsufficientBuffer (the size query). A detail
  // whose cbSize is not kInterfaceDetailCbSize, or a size too small for the
  // record's own header: kErrorInvalidUserBuffer. kErrorInvalidParameter for
  // data that names no member of the set.
  virtual bool GetDeviceInterfaceDetail(DeviceInfoSet set, const DeviceInterfaceData& data,
                                        void* detail, uint32_t size, uint32_t* required) = 0;

  // SetupDiDestroyDeviceInfoList. False for an unknown set.
  virtual bool DestroyDeviceInfoList(DeviceInfoSet set) = 0;

  // --- Device files --------------------------------------------------------

  // CreateFileA(path, access, share, NULL, creation, flags, NULL) for a
  // device path (as a device interface path gives it; any letter case).
  // kFileFlagOverlapped makes the handle asynchronous. Null on failure:
  // kErrorFileNotFound for no such device, kErrorAccessDenied for a second
  // opener of a serial port, kErrorInvalidParameter for a creation other
  // than kOpenExisting. The handle must be closed.
  virtual DeviceHandle OpenDevice(const char* path, uint32_t access, uint32_t share,
                                  uint32_t creation, uint32_t flags) = 0;

  // DeviceIoControl(handle, code, in, inSize, out, outSize, returned,
  // overlapped). Without `overlapped`, or on a handle opened without
  // kFileFlagOverlapped, the call waits for the driver however long it
  // takes (only CloseDevice from another thread and the device's removal end
  // the wait); an Overlapped given there is completed too. On an overlapped
  // handle with `overlapped`, a request that the driver does not finish at
  // once returns false with kErrorIoPending and completes later through the
  // Overlapped. A request that the driver fails at once returns false with
  // the driver's error instead, and then sets no event and completes nothing
  // (the Overlapped may read as still running): the caller must act on the
  // call's own result. A request on an Overlapped resets its event when it
  // starts. `in` and `out` may be the same buffer (buffered I/O). On
  // success `*returned` holds the bytes written to `out`. Failures carry
  // the driver's error (kErrorInvalidFunction for a code it does not know,
  // kErrorDeviceNotConnected once the device is gone). May block.
  virtual bool IoControl(DeviceHandle handle, uint32_t code, const void* in, uint32_t inSize,
                         void* out, uint32_t outSize, uint32_t* returned,
                         Overlapped* overlapped) = 0;

  // ReadFile(handle, buffer, size, read, overlapped) and WriteFile: as
  // IoControl. On a serial port they honour the port's CommTimeouts. May block.
  virtual bool ReadFile(DeviceHandle handle, void* buffer, uint32_t size, uint32_t* read,
                        Overlapped* overlapped) = 0;
  virtual bool WriteFile(DeviceHandle handle, const void* data, uint32_t size, uint32_t* written,
                         Overlapped* overlapped) = 0;

  // GetOverlappedResult(handle, overlapped, transferred, wait): the outcome
  // of a request started with `overlapped`. Still running: waits when
  // `wait`, else false with kErrorIoIncomplete. A request that failed gives
  // false with its error; cancelled ones kErrorOperationAborted. May block.
  virtual bool GetOverlappedResult(DeviceHandle handle, Overlapped* overlapped,
                                   uint32_t* transferred, bool wait) = 0;

  // CancelIo: asks the drivers to end every request that the calling thread
  // started on the handle and waits a bounded while (under a second) for
  // them; those that end complete with kErrorOperationAborted (their events
  // are set). A driver may hold a request past that: the call returns all
  // the same, and the request still runs (GetOverlappedResult without wait
  // gives kErrorIoIncomplete) and completes later, writing its buffers and
  // Overlapped and setting its event then. So the caller frees them only
  // once the request has completed. Never waits without limit.
  virtual bool CancelIo(DeviceHandle handle) = 0;

  // CancelIoEx(handle, overlapped): marks for cancellation the requests on
  // the handle that any thread of the process started, synchronous ones
  // included, or with `overlapped` only the one started on it, and returns
  // without waiting for them. A driver ends a marked request with
  // kErrorOperationAborted, most at once: a waiting synchronous call then
  // returns false with that error, an overlapped request completes (its
  // event is set). One that its driver holds ends later, when the driver
  // lets it go; it is marked all the same. False with kErrorNotFound when
  // there was no such request to mark. Any thread; never blocks.
  // Windows before Vista has no CancelIoEx: there the Win32 stack has each
  // overlapped request cancelled by the thread that started it, in that
  // thread's next wait of the port (WaitForEvent, GetOverlappedResult with
  // wait), a request named alone with that thread's others on the handle;
  // the requests of a synchronous handle run to their end.
  virtual bool CancelIoEx(DeviceHandle handle, Overlapped* overlapped) = 0;

  // CloseHandle on a device handle: cancels its requests (every thread's) as
  // CancelIo does and returns within the same bound. A request a driver
  // still holds outlives the handle: the stack keeps its own record of it
  // and frees that when the request completes. False with
  // kErrorInvalidHandle for an unknown handle.
  virtual bool CloseDevice(DeviceHandle handle) = 0;

  // GetCommState / SetCommState. False with kErrorInvalidFunction on a
  // handle that is not a serial port; SetCommState refuses a byte size
  // outside 5..8, a baud rate of 0 or equal XON and XOFF characters
  // (kErrorInvalidParameter).
  virtual bool GetCommState(DeviceHandle handle, Dcb* dcb) = 0;
  virtual bool SetCommState(DeviceHandle handle, const Dcb& dcb) = 0;

  // GetCommTimeouts / SetCommTimeouts (see CommTimeouts). A port opens with
  // all time-outs 0.
  virtual bool GetCommTimeouts(DeviceHandle handle, CommTimeouts* timeouts) = 0;
  virtual bool SetCommTimeouts(DeviceHandle handle, const CommTimeouts& timeouts) = 0;

  // PurgeComm(handle, kPurge* flags): the abort flags end running reads or
  // writes (kErrorOperationAborted), the clear flags empty the queues.
  virtual bool PurgeComm(DeviceHandle handle, uint32_t flags) = 0;

  // ClearCommError(handle, errors, stat): the kCe* errors since the last
  // call, which it clears, and the queue counts. Either pointer may be null.
  virtual bool ClearCommError(DeviceHandle handle, uint32_t* errors, ComStat* stat) = 0;

  // --- Modules -------------------------------------------------------------

  // GetSystemDirectoryA: the system directory without a trailing separator.
  // False when it and its NUL do not fit `capacity`.
  virtual bool GetSystemDirectory(char* path, uint32_t capacity) = 0;

  // LoadLibraryA(path) of a module of the device stack: winusb.dll is the
  // one the library loads. Loading it again gives the same handle. Null on
  // failure (kErrorModNotFound when there is no such file). The library
  // never frees it. Any thread; may block.
  virtual ModuleHandle LoadModule(const char* path) = 0;

  // GetProcAddress(module, name): for an entry point of winusb.dll that the
  // module has, its forwarder (WinUsbForwarder below), which calls the hook
  // of the same name of the active stack; null when the module has no such
  // entry (kErrorProcNotFound). Any thread.
  virtual Procedure GetProcedure(ModuleHandle module, const char* name) = 0;

  // --- WinUSB ----------------------------------------------------------------
  // The functions of winusb.dll (see the WinUsb*Proc types). The library
  // reaches them only through the entry points GetProcedure gives. Any
  // thread; transfers and the result wait may block.

  virtual bool WinUsbInitialize(DeviceHandle file, WinUsbHandle* handle) = 0;
  virtual bool WinUsbFree(WinUsbHandle handle) = 0;
  virtual bool WinUsbGetCurrentAlternateSetting(WinUsbHandle handle, uint8_t* setting) = 0;
  virtual bool WinUsbQueryInterfaceSettings(WinUsbHandle handle, uint8_t alternateIndex,
                                            UsbInterfaceDescriptor* descriptor) = 0;
  virtual bool WinUsbQueryPipe(WinUsbHandle handle, uint8_t alternateIndex, uint8_t pipeIndex,
                               WinUsbPipeInformation* information) = 0;
  virtual bool WinUsbSetPipePolicy(WinUsbHandle handle, uint8_t pipeId, uint32_t policy,
                                   uint32_t length, const void* value) = 0;
  virtual bool WinUsbReadPipe(WinUsbHandle handle, uint8_t pipeId, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, Overlapped* overlapped) = 0;
  virtual bool WinUsbWritePipe(WinUsbHandle handle, uint8_t pipeId, const uint8_t* data,
                               uint32_t length, uint32_t* transferred, Overlapped* overlapped) = 0;
  virtual bool WinUsbGetOverlappedResult(WinUsbHandle handle, Overlapped* overlapped,
                                         uint32_t* transferred, bool wait) = 0;

  // --- Shell ---------------------------------------------------------------

  // SHGetSpecialFolderPathA(NULL, path, folder, FALSE): the folder's path
  // without a trailing separator. Windows writes up to kMaxPath characters;
  // here false also when the path and its NUL do not fit `capacity`.
  virtual bool GetSpecialFolderPath(int folder, char* path, uint32_t capacity) = 0;

  // --- IP helper -----------------------------------------------------------

  // GetAdaptersInfo(buffer, size): the present adapters as a chain of
  // AdapterInfo records in `buffer`, linked by `next`. 0 on success.
  // kErrorBufferOverflow with the size needed in `*size` when `buffer` is
  // null or `*size` is smaller (the size query; the list may have grown by
  // the next call, which then asks again); kErrorNoData when there is no
  // adapter; kErrorInvalidParameter for a null `size`. An adapter is listed
  // once its network driver has bound it, which can be some time after its
  // device interface arrived.
  virtual uint32_t GetAdaptersInfo(AdapterInfo* buffer, uint32_t* size) = 0;

  // --- System --------------------------------------------------------------

  // GetVersionExA: the system's major and minor version numbers (5.1 for
  // Windows XP, 6.0 for Vista, 6.1 for Windows 7). False when the query
  // fails (last error).
  virtual bool GetSystemVersion(uint32_t* major, uint32_t* minor) = 0;
};

// ---------------------------------------------------------------------------
// The active stack. The library sets it once at load (the Win32 stack, or the
// lab); a test may set its own while no device call is in flight. The stack
// is not owned and must outlive every call made through it.

namespace detail {
inline std::atomic<DeviceStack*> activeDeviceStack{nullptr};
}  // namespace detail

inline void SetDevices(DeviceStack* stack) { detail::activeDeviceStack.store(stack); }

// The active stack, or null before SetDevices.
inline DeviceStack* ActiveDevices() { return detail::activeDeviceStack.load(); }

// The active stack. Calling it before SetDevices is a fault of the program's
// start-up, which it reports by ending the process.
inline DeviceStack& Devices() {
  DeviceStack* stack = detail::activeDeviceStack.load();
  if (stack == nullptr) std::abort();
  return *stack;
}

// ---------------------------------------------------------------------------
// The entry points of winusb.dll as GetProcedure hands them out: each calls
// the active stack's hook of the same name.

namespace detail {
// clang-format off
inline bool ForwardInitialize(DeviceHandle f, WinUsbHandle* h) { return Devices().WinUsbInitialize(f, h); }
inline bool ForwardFree(WinUsbHandle h) { return Devices().WinUsbFree(h); }
inline bool ForwardGetCurrentAlternateSetting(WinUsbHandle h, uint8_t* s) {
  return Devices().WinUsbGetCurrentAlternateSetting(h, s);
}
inline bool ForwardQueryInterfaceSettings(WinUsbHandle h, uint8_t a, UsbInterfaceDescriptor* d) {
  return Devices().WinUsbQueryInterfaceSettings(h, a, d);
}
inline bool ForwardQueryPipe(WinUsbHandle h, uint8_t a, uint8_t p, WinUsbPipeInformation* i) {
  return Devices().WinUsbQueryPipe(h, a, p, i);
}
inline bool ForwardSetPipePolicy(WinUsbHandle h, uint8_t p, uint32_t t, uint32_t n, const void* v) {
  return Devices().WinUsbSetPipePolicy(h, p, t, n, v);
}
inline bool ForwardReadPipe(WinUsbHandle h, uint8_t p, uint8_t* b, uint32_t n, uint32_t* t, Overlapped* o) {
  return Devices().WinUsbReadPipe(h, p, b, n, t, o);
}
inline bool ForwardWritePipe(WinUsbHandle h, uint8_t p, const uint8_t* d, uint32_t n, uint32_t* t,
                             Overlapped* o) {
  return Devices().WinUsbWritePipe(h, p, d, n, t, o);
}
inline bool ForwardGetOverlappedResult(WinUsbHandle h, Overlapped* o, uint32_t* t, bool w) {
  return Devices().WinUsbGetOverlappedResult(h, o, t, w);
}
// clang-format on
}  // namespace detail

// The forwarder of the winusb.dll entry point `name`, or null for a name
// that is not one.
inline Procedure WinUsbForwarder(const char* name) {
  struct Entry {
    const char* name;
    Procedure forwarder;
  };
  static const Entry kEntries[] = {
      {"WinUsb_Initialize", reinterpret_cast<Procedure>(&detail::ForwardInitialize)},
      {"WinUsb_Free", reinterpret_cast<Procedure>(&detail::ForwardFree)},
      {"WinUsb_GetCurrentAlternateSetting",
       reinterpret_cast<Procedure>(&detail::ForwardGetCurrentAlternateSetting)},
      {"WinUsb_QueryInterfaceSettings",
       reinterpret_cast<Procedure>(&detail::ForwardQueryInterfaceSettings)},
      {"WinUsb_QueryPipe", reinterpret_cast<Procedure>(&detail::ForwardQueryPipe)},
      {"WinUsb_SetPipePolicy", reinterpret_cast<Procedure>(&detail::ForwardSetPipePolicy)},
      {"WinUsb_ReadPipe", reinterpret_cast<Procedure>(&detail::ForwardReadPipe)},
      {"WinUsb_WritePipe", reinterpret_cast<Procedure>(&detail::ForwardWritePipe)},
      {"WinUsb_GetOverlappedResult",
       reinterpret_cast<Procedure>(&detail::ForwardGetOverlappedResult)},
  };
  for (const Entry& entry : kEntries) {
    if (name != nullptr && std::strcmp(entry.name, name) == 0) return entry.forwarder;
  }
  return nullptr;
}

}  // namespace plx::os
