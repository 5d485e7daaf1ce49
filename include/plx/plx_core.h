/*
 * plx_core: the public interface of the phone connectivity core.
 *
 * A host loads the library (plx_core.dll on Windows, libplx_core.so on Linux)
 * and drives it through one function, HVXPLX_OnCall(opcode, input, output).
 * Every output record begins with the 32-bit result code of the call.
 *
 * Records are little-endian memory layouts. On 32-bit builds (the Windows
 * product) every offset and size below is fixed and checked by static_assert;
 * a 64-bit build keeps the same field order with native pointer sizes.
 */
#ifndef PLX_PLX_CORE_H
#define PLX_PLX_CORE_H

#include <stdint.h>

#ifdef _WIN32
#define PLX_CDECL __cdecl
#define PLX_STDCALL __stdcall
#ifdef PLX_BUILDING_LIBRARY
#define PLX_API
#else
#define PLX_API __declspec(dllimport)
#endif
#else
#define PLX_CDECL
#define PLX_STDCALL
#define PLX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Operation codes ---------------------------------------------------- */

#define OP_START 0x00000000             /* StartParams -> ResultRecord */
#define OP_STOP 0x00000001              /* (not read)  -> ResultRecord; always 0 */
#define OP_SWITCH 0x10000000            /* SwitchRequest -> ResultRecord */
#define OP_GET_DEVICE_STRINGS 0x10000001 /* DeviceRequest -> DeviceStrings */
#define OP_RUN_COMMAND 0x10000003       /* CommandRequest -> CommandResponse */
#define OP_GET_DEVICE_INFO 0x10000004   /* DeviceRequest -> DeviceInfo */
#define OP_GET_NETWORK_TYPES 0x10000005 /* DeviceRequest -> InterfaceTypeList */
#define OP_WRITE_INTERFACE 0x10000006   /* InterfaceIORequest -> ResultRecord */
#define OP_READ_INTERFACE 0x10000007    /* InterfaceIORequest -> ResultRecord */

/* ---- Result codes of the entry and the start ---------------------------- */
/* Interfaces and commands add their own codes (up to 29); they are passed
 * through unchanged. */

#define PLX_RESULT_OK 0u
#define PLX_RESULT_SOCKETS_FAILED 2u     /* the socket library did not start */
#define PLX_RESULT_UNKNOWN_OPCODE 3u     /* opcode not in the table */
#define PLX_RESULT_NO_DEVICE 4u          /* no live session, ID >= 1000, or no such interface */
#define PLX_RESULT_START_FAILED 5u       /* a worker thread or the device-ID manager failed */
#define PLX_RESULT_NOT_SWITCHED 7u       /* no interface took the mode switch */
#define PLX_RESULT_NO_INTERFACE_TYPE 8u  /* interface type 0 in the request */
#define PLX_RESULT_CAPACITY 19u          /* DeviceInfo capacity below the configuration's length */
#define PLX_RESULT_NULL_INPUT 30u        /* the operation reads an input record and got none */

#define PLX_NO_DEVICE_ID 0xFFFFu
#define PLX_MAX_DEVICE_ID 999u

/* ---- Interface types ---------------------------------------------------- */
/* What an interface carries: the lParam of the host messages, the type of
 * InterfaceIORequest and CommandRequest. The network services of a phone's
 * USB network adapter take the types its service table names (3, 4, 16, 22,
 * 2, 21, 1003, 1004); settings can give an interface any type. */

#define PLX_TYPE_NONE 0u
#define PLX_TYPE_TEST_COMMAND 2u     /* test commands (DADU or R3X framing) */
#define PLX_TYPE_MODEM 3u            /* an AT modem's serial port */
#define PLX_TYPE_DISK 18u            /* mass storage: switches the phone's mode, no reads */
#define PLX_TYPE_STILL_IMAGE 20u     /* an imaging device: switches the phone's mode */
#define PLX_TYPE_QC_DIAG 21u         /* the QC diagnostic port (serial or network) */
#define PLX_TYPE_ADB 23u             /* ADB over the ADB driver */
#define PLX_TYPE_FASTBOOT 28u        /* fastboot over the ADB driver or WinUSB */
#define PLX_TYPE_PORTABLE_DEVICE 29u /* a portable (WPD) device */
#define PLX_TYPE_BOOT_FIRST 1000u    /* boot ports: 1000 to 1005 */
#define PLX_TYPE_BOOT_LAST 1005u

/* ---- Records ------------------------------------------------------------ */

typedef struct PlxGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} PlxGuid;

typedef struct NotifyRecord NotifyRecord;

/* Called on the library's "notification" thread for every interface arrival
 * and removal, with the standard calling convention of the system API. The
 * record is valid only during the call. A callback may call HVXPLX_OnCall for
 * device operations but must never stop the library. */
typedef void(PLX_STDCALL* ClientCallback)(uintptr_t clientObject, const NotifyRecord* record);

typedef struct ResultRecord {
  uint32_t result;
} ResultRecord;

typedef struct StartParams {
  uint8_t reserved[8];
  uintptr_t hostWindow;    /* receives the host messages; 0 for none */
  uintptr_t clientObject;  /* handed back to the callback */
  ClientCallback callback; /* registered only when it and clientObject are non-zero */
} StartParams;

typedef struct DeviceRequest {
  uint16_t deviceId;
} DeviceRequest;

typedef struct SwitchRequest {
  uint16_t deviceId;
  uint8_t reserved[6];
  uint32_t mode; /* 0: run the device's FLASH command; else the USB mode */
} SwitchRequest;

typedef struct InterfaceIORequest {
  uint16_t deviceId;
  uint8_t reserved[6];
  uint8_t* data;          /* bytes to write, or the buffer to read into */
  uint32_t length;        /* write: bytes to write; read: capacity in, bytes read out */
  uint32_t timeoutMs;
  uint32_t interfaceType; /* 0 is refused with 8 */
} InterfaceIORequest;

#define PLX_TEXT_FIELD 256 /* at most 255 characters and the NUL */

typedef struct DeviceStrings {
  uint32_t result;
  char productText[PLX_TEXT_FIELD];
  char pidText[PLX_TEXT_FIELD];
  char pathText[PLX_TEXT_FIELD];
} DeviceStrings;

typedef struct InterfaceEntry {
  uint32_t interfaceNumber; /* bInterfaceNumber, or 0xFFFFFFFF */
  char interfaceString[PLX_TEXT_FIELD];
} InterfaceEntry;

#define PLX_DEVICE_INFO_INTERFACES 10

typedef struct DeviceInfo {
  uint32_t result;
  uint32_t reserved;
  uint32_t* capacity; /* in: the caller's capacity; out: the configuration's total length */
  char serialNumber[PLX_TEXT_FIELD];
  char manufacturer[PLX_TEXT_FIELD];
  char product[PLX_TEXT_FIELD];
  char configuration[PLX_TEXT_FIELD];
  char networkAddress[PLX_TEXT_FIELD];
  uint32_t autoSwitch;
  uint32_t msdConfiguration;
  InterfaceEntry interfaces[PLX_DEVICE_INFO_INTERFACES];
} DeviceInfo;

/* The host provides room for PLX_MAX_NETWORK_TYPES entries. */
#define PLX_MAX_NETWORK_TYPES 32

typedef struct InterfaceTypeList {
  uint32_t result;
  uint32_t count;
  uint32_t types[PLX_MAX_NETWORK_TYPES];
} InterfaceTypeList;

typedef struct CommandRequest {
  uint16_t deviceId;
  uint16_t reserved0;
  uint32_t reserved1;
  char commandName[PLX_TEXT_FIELD];
  int32_t reserved2; /* the flash request sets -1 */
  const uint8_t* data;
  uint32_t dataLength;
  uint32_t interfaceType; /* 0 is refused with 8 */
  int32_t timeoutMs;      /* -1: the command's own time-out */
} CommandRequest;

typedef struct CommandResponse {
  uint32_t result;
  uint8_t* data;
  uint32_t* length; /* in: capacity of data; out: reply bytes stored */
} CommandResponse;

#define PLX_EVENT_ARRIVAL 0x8000u
#define PLX_EVENT_REMOVAL 0x8004u

struct NotifyRecord {
  uint16_t deviceId; /* 0xFFFF when the event has none */
  uint16_t reserved0;
  uint32_t reserved1;
  char devicePath[PLX_TEXT_FIELD]; /* lower case */
  char productText[PLX_TEXT_FIELD];
  char pidText[PLX_TEXT_FIELD];
  PlxGuid interfaceClass;
  uint32_t eventType; /* PLX_EVENT_ARRIVAL or PLX_EVENT_REMOVAL */
  uint32_t firstWord; /* always 0 */
};

/* ---- Extension operations ----------------------------------------------- */
/* Questions a station asks that the operations above do not answer: which
 * physical port a device is on, and what the USB tree looks like. They use a
 * range of their own; every other code of it gives PLX_RESULT_UNKNOWN_OPCODE.
 *
 * A topology ID (TID) names a physical port by its place in the USB tree: the
 * root hub's number in the order the library found the host controllers
 * (from 0), then the hub port on each hub on the way down, joined by dots:
 * "0.4.7.2" is port 2 of the hub on port 7 of the hub on port 4 of root hub 0.
 * A phone plugged into the same port again has the same TID. Hubs have TIDs
 * of the same form (a root hub's is its number alone). */

/* Their records below give their 32-bit layouts; the static_asserts at the
 * end of this header pin them. */
#define OPX_GET_DEVICE_TOPOLOGY 0x20000000 /* DeviceRequest -> DeviceTopology */
#define OPX_GET_HUBS 0x20000001            /* HubListRequest -> HubList */
#define OPX_GET_DEVICES 0x20000002         /* (not read) -> DeviceList */
#define OPX_GET_UNSERVED 0x20000003        /* UnservedListRequest -> UnservedList */

#define PLX_TID_FIELD 64 /* at most 63 characters and the NUL */

/* Where a device is attached. 4 when no live session has the device ID.
 * 32-bit layout, 392 bytes:
 *   0x000  4    result
 *   0x004  4    port
 *   0x008  64   tid
 *   0x048  64   hubTid
 *   0x088  256  hubPath */
typedef struct DeviceTopology {
  uint32_t result;
  uint32_t port;                /* the hub's 1-based connection index of the device */
  char tid[PLX_TID_FIELD];      /* the device's TID */
  char hubTid[PLX_TID_FIELD];   /* the TID of its hub; empty if that hub has left */
  char hubPath[PLX_TEXT_FIELD]; /* the hub's device-interface path, lower case */
} DeviceTopology;

/* One hub with a TID. 32-bit layout, 648 bytes:
 *   0x000  64   tid
 *   0x040  64   parentTid
 *   0x080  256  path
 *   0x180  256  controller
 *   0x280  4    portCount
 *   0x284  4    parentPort */
typedef struct HubEntry {
  char tid[PLX_TID_FIELD];
  char parentTid[PLX_TID_FIELD];   /* the hub it is plugged into; empty for a root hub */
  char path[PLX_TEXT_FIELD];       /* its device-interface path, lower case */
  char controller[PLX_TEXT_FIELD]; /* instance ID of the host controller at the top */
  uint32_t portCount;              /* downstream ports; 0 when the hub did not answer */
  uint32_t parentPort;             /* its port on the parent hub; 0 for a root hub */
} HubEntry;

/* The host gives room for `capacity` entries at `entries` (null when 0);
 * a null `entries` with a capacity gives PLX_RESULT_NULL_INPUT.
 * 32-bit layout, 8 bytes: 0x0 capacity, 0x4 entries. */
typedef struct HubListRequest {
  uint32_t capacity;
  HubEntry* entries;
} HubListRequest;

/* Every hub with a TID, parents before their children, root hubs in TID
 * order. When `count` exceeds the capacity, the first `capacity` entries are
 * filled and the result is PLX_RESULT_CAPACITY.
 * 32-bit layout, 8 bytes: 0x0 result, 0x4 count. */
typedef struct HubList {
  uint32_t result;
  uint32_t count; /* hubs known */
} HubList;

#define PLX_MAX_LISTED_DEVICES 1000
#define PLX_DEVICES_STARTUP_TOLD 0x1u

/* The device IDs of the phones attached now, in ascending order. Right after
 * OP_START the library is still telling the phones it found present (their
 * arrival messages and callbacks); PLX_DEVICES_STARTUP_TOLD in `flags` says
 * it has told them all, so that a host can wait for it instead of guessing.
 * More than PLX_MAX_LISTED_DEVICES phones: the first ones and
 * PLX_RESULT_CAPACITY.
 * 32-bit layout, 2012 bytes: 0x000 result, 0x004 flags, 0x008 count,
 * 0x00C deviceIds (1000 of 2 bytes). */
typedef struct DeviceList {
  uint32_t result;
  uint32_t flags;
  uint32_t count;
  uint16_t deviceIds[PLX_MAX_LISTED_DEVICES];
} DeviceList;

/* Why a device that is present has no session (UnservedEntry.reason). */
#define PLX_UNSERVED_TOPOLOGY 1    /* its hub, its port or its port's TID was not found */
#define PLX_UNSERVED_DESCRIPTORS 2 /* the hub did not read its descriptors */
#define PLX_UNSERVED_VENDOR 3      /* its vendor has no non-zero entry under [VENDOR] */
#define PLX_UNSERVED_NO_ID 4       /* the device-ID mode gave it no ID */
#define PLX_UNSERVED_NO_MEMORY 5   /* no memory for its session */

/* A device present without a session, as its last refused arrival left it.
 * 32-bit layout, 592 bytes:
 *   0x000  64   tid
 *   0x040  256  hubPath
 *   0x140  256  path
 *   0x240  4    port
 *   0x244  4    reason
 *   0x248  2    vendorId
 *   0x24A  2    productId
 *   0x24C  4    interfaces */
typedef struct UnservedEntry {
  char tid[PLX_TID_FIELD];      /* its port's TID; empty when not found */
  char hubPath[PLX_TEXT_FIELD]; /* its hub's device-interface path; empty when not found */
  char path[PLX_TEXT_FIELD];    /* the device-interface path of its first interface, lower case */
  uint32_t port;                /* its hub's 1-based connection index; 0 when not found */
  uint32_t reason;              /* PLX_UNSERVED_* */
  uint16_t vendorId;            /* from its device descriptor; 0 when not read */
  uint16_t productId;
  uint32_t interfaces; /* its interfaces present */
} UnservedEntry;

/* As HubListRequest: room for `capacity` entries at `entries`.
 * 32-bit layout, 8 bytes: 0x0 capacity, 0x4 entries. */
typedef struct UnservedListRequest {
  uint32_t capacity;
  UnservedEntry* entries;
} UnservedListRequest;

/* The devices present without a session, in the order they arrived. When
 * `count` exceeds the capacity, the first `capacity` entries are filled and
 * the result is PLX_RESULT_CAPACITY.
 * 32-bit layout, 8 bytes: 0x0 result, 0x4 count. */
typedef struct UnservedList {
  uint32_t result;
  uint32_t count;
} UnservedList;

/* ---- Registered message names ------------------------------------------- */
/* Register these names to learn the message numbers. The first two reach the
 * host window (wParam = device ID, lParam = interface type); PROGRESS and
 * STATUS are registered and never sent; the CORE ones are internal. */

#define PLX_MSG_INTERFACE_ARRIVAL "WM_HVXPLX_INTERFACE_ARRIVAL"
#define PLX_MSG_INTERFACE_REMOVAL "WM_HVXPLX_INTERFACE_REMOVAL"
#define PLX_MSG_PROGRESS "WM_HVXPLX_PROGRESS"
#define PLX_MSG_STATUS "WM_HVXPLX_STATUS"
#define PLX_MSG_CORE_NOTIFICATION "WM_HVXPLXCORE_NOTIFICATION"
#define PLX_MSG_CORE_REGCALLBACK "WM_HVXPLXCORE_REGCALLBACK"
#define PLX_MSG_CORE_POSTPONE "WM_HVXPLXCORE_POSTPONE"
#define PLX_MSG_CORE_GC "WM_HVXPLXCORE_GC"

/* ---- The entry ---------------------------------------------------------- */

/* The only export of the Windows DLL (by name, ordinal 1). `output` may be
 * null; the result is then only returned. Operations that read an input
 * record give PLX_RESULT_NULL_INPUT for a null one, and so do interface reads
 * and writes whose data pointer is null with a non-zero length. */
PLX_API uint32_t PLX_CDECL HVXPLX_OnCall(int32_t opcode, void* input, void* output);

/* ---- Host messages without a window system (Linux builds only) ---------- */
#ifndef _WIN32

typedef struct PlxHostMessage {
  uintptr_t window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
} PlxHostMessage;

/* A message window owned by the calling thread; give it as hostWindow of
 * StartParams. Only the creating thread may wait on or destroy it. 0 on
 * failure. */
PLX_API uintptr_t PLX_CreateHostWindow(void);
PLX_API void PLX_DestroyHostWindow(uintptr_t window);

/* The process-wide number of a registered message name (as
 * RegisterWindowMessageA); 0 on failure. */
PLX_API uint32_t PLX_RegisterMessage(const char* name);

/* Waits up to timeoutMs for the next message of the window. Returns 1 with
 * the message, 0 on time-out, -1 when the window is not the calling thread's. */
PLX_API int PLX_WaitHostMessage(uintptr_t window, uint32_t timeoutMs, PlxHostMessage* message);

#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks for the 32-bit ABI ------------------------------------ */
/* C++ and C11 compilers check them; an older C compiler does not. */
#if UINTPTR_MAX == 0xFFFFFFFFu && \
    (defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L))
#ifdef __cplusplus
#include <cstddef>
#define PLX_STATIC_ASSERT(check, text) static_assert(check, text)
#else
#include <stddef.h>
#define PLX_STATIC_ASSERT(check, text) _Static_assert(check, text)
#endif
#define PLX_PIN(type, field, offset) \
  PLX_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field)
#define PLX_SIZE(type, size) PLX_STATIC_ASSERT(sizeof(type) == (size), "sizeof " #type)
PLX_SIZE(PlxGuid, 16);
PLX_PIN(StartParams, hostWindow, 0x08);
PLX_PIN(StartParams, clientObject, 0x0C);
PLX_PIN(StartParams, callback, 0x10);
PLX_SIZE(StartParams, 20);
PLX_PIN(DeviceRequest, deviceId, 0x00);
PLX_PIN(SwitchRequest, mode, 0x08);
PLX_SIZE(SwitchRequest, 12);
PLX_PIN(InterfaceIORequest, data, 0x08);
PLX_PIN(InterfaceIORequest, length, 0x0C);
PLX_PIN(InterfaceIORequest, timeoutMs, 0x10);
PLX_PIN(InterfaceIORequest, interfaceType, 0x14);
PLX_SIZE(InterfaceIORequest, 24);
PLX_PIN(DeviceStrings, productText, 0x004);
PLX_PIN(DeviceStrings, pidText, 0x104);
PLX_PIN(DeviceStrings, pathText, 0x204);
PLX_SIZE(DeviceStrings, 772);
PLX_PIN(InterfaceEntry, interfaceString, 0x04);
PLX_SIZE(InterfaceEntry, 260);
PLX_PIN(DeviceInfo, capacity, 0x008);
PLX_PIN(DeviceInfo, serialNumber, 0x00C);
PLX_PIN(DeviceInfo, manufacturer, 0x10C);
PLX_PIN(DeviceInfo, product, 0x20C);
PLX_PIN(DeviceInfo, configuration, 0x30C);
PLX_PIN(DeviceInfo, networkAddress, 0x40C);
PLX_PIN(DeviceInfo, autoSwitch, 0x50C);
PLX_PIN(DeviceInfo, msdConfiguration, 0x510);
PLX_PIN(DeviceInfo, interfaces, 0x514);
PLX_SIZE(DeviceInfo, 3900);
PLX_PIN(InterfaceTypeList, count, 0x004);
PLX_PIN(InterfaceTypeList, types, 0x008);
PLX_PIN(CommandRequest, commandName, 0x008);
PLX_PIN(CommandRequest, reserved2, 0x108);
PLX_PIN(CommandRequest, data, 0x10C);
PLX_PIN(CommandRequest, dataLength, 0x110);
PLX_PIN(CommandRequest, interfaceType, 0x114);
PLX_PIN(CommandRequest, timeoutMs, 0x118);
PLX_SIZE(CommandRequest, 284);
PLX_PIN(CommandResponse, data, 0x4);
PLX_PIN(CommandResponse, length, 0x8);
PLX_SIZE(CommandResponse, 12);
PLX_PIN(NotifyRecord, devicePath, 0x008);
PLX_PIN(NotifyRecord, productText, 0x108);
PLX_PIN(NotifyRecord, pidText, 0x208);
PLX_PIN(NotifyRecord, interfaceClass, 0x308);
PLX_PIN(NotifyRecord, eventType, 0x318);
PLX_PIN(NotifyRecord, firstWord, 0x31C);
PLX_SIZE(NotifyRecord, 800);
PLX_PIN(DeviceTopology, result, 0x000);
PLX_PIN(DeviceTopology, port, 0x004);
PLX_PIN(DeviceTopology, tid, 0x008);
PLX_PIN(DeviceTopology, hubTid, 0x048);
PLX_PIN(DeviceTopology, hubPath, 0x088);
PLX_SIZE(DeviceTopology, 392);
PLX_PIN(HubEntry, tid, 0x000);
PLX_PIN(HubEntry, parentTid, 0x040);
PLX_PIN(HubEntry, path, 0x080);
PLX_PIN(HubEntry, controller, 0x180);
PLX_PIN(HubEntry, portCount, 0x280);
PLX_PIN(HubEntry, parentPort, 0x284);
PLX_SIZE(HubEntry, 648);
PLX_PIN(HubListRequest, capacity, 0x0);
PLX_PIN(HubListRequest, entries, 0x4);
PLX_SIZE(HubListRequest, 8);
PLX_PIN(HubList, result, 0x0);
PLX_PIN(HubList, count, 0x4);
PLX_SIZE(HubList, 8);
PLX_PIN(DeviceList, result, 0x0);
PLX_PIN(DeviceList, flags, 0x4);
PLX_PIN(DeviceList, count, 0x8);
PLX_PIN(DeviceList, deviceIds, 0xC);
PLX_SIZE(DeviceList, 2012);
PLX_PIN(UnservedEntry, tid, 0x000);
PLX_PIN(UnservedEntry, hubPath, 0x040);
PLX_PIN(UnservedEntry, path, 0x140);
PLX_PIN(UnservedEntry, port, 0x240);
PLX_PIN(UnservedEntry, reason, 0x244);
PLX_PIN(UnservedEntry, vendorId, 0x248);
PLX_PIN(UnservedEntry, productId, 0x24A);
PLX_PIN(UnservedEntry, interfaces, 0x24C);
PLX_SIZE(UnservedEntry, 592);
PLX_PIN(UnservedListRequest, capacity, 0x0);
PLX_PIN(UnservedListRequest, entries, 0x4);
PLX_SIZE(UnservedListRequest, 8);
PLX_PIN(UnservedList, result, 0x0);
PLX_PIN(UnservedList, count, 0x4);
PLX_SIZE(UnservedList, 8);
#undef PLX_PIN
#undef PLX_SIZE
#endif

#endif /* PLX_PLX_CORE_H */
