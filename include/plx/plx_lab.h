/*
 * plx_lab: the virtual phone lab of plx_core.
 *
 * The library can run on a simulated machine instead of the system's USB
 * stack: PCI host controllers with root hubs, external hubs, and phones whose
 * drivers and firmware answer like real ones. These functions let a host or a
 * test load such a machine into the running library and play with it: plug a
 * phone model into a port, pull it, switch its USB mode, break things, and
 * play the phone's side of any of its functions byte for byte (see "Playing
 * the phone" below).
 *
 * Ports are named by paths of decimal numbers joined by dots: the root hub's
 * number (the order of the controllers in the lab file, from 0), then the
 * port on each hub on the way down: "0.3" is port 3 of root hub 0, "0.2.4"
 * port 4 of the hub plugged into port 2 of root hub 0.
 *
 * A phone's function is named by the bInterfaceNumber of its USB interface
 * (for a phone with a single interface, that interface's number), or by
 * PLX_LAB_DEVICE_FUNCTION for the driver bound to the whole device.
 *
 * Every function returns a PLX_LAB_* result code and may be called from any
 * thread. Plugging, unplugging, switching and loading send the device-change
 * messages before they return (a mode switch sends its arrivals later, from
 * the lab's own thread; plx_lab_wait_idle waits for them), holding no lock of
 * the lab while they are sent. Every window hears the changes in the order
 * they happened, as on Windows: one thread sends at a time, and a call made
 * while another thread sends (a client callback of the library that plugs
 * or pulls another phone while the library handles an arrival) leaves its
 * messages to that thread and returns before they have gone out; they go
 * once the message being handled has been.
 *
 * A lab file is JSON; see examples/labs/ for complete ones. Its parts:
 *   "programFiles": the program-files folder the lab reports;
 *   "systemDirectory": the system directory it reports ("C:\\Windows\\system32"
 *       unless given), where winusb.dll is loaded from;
 *   "winUsb": false when winusb.dll is not installed (see plx_lab_set_winusb);
 *   "hubService": the service (CM_DRP_SERVICE) of every hub, "usbhub" unless
 *       given; current Windows names it "USBHUB3", in upper case;
 *   "tickStepMs": the step of the millisecond tick (see
 *       plx_lab_set_tick_step), 0 unless given;
 *   "controllers": PCI host controllers in root-hub order, each with
 *       "vendorId", "deviceId", "subsystem", "revision" (hex texts), "bus",
 *       "slot", "function", "service" ("usbehci" is high speed), "ports", and
 *       "hubs": external hubs, each with "port", "ports" and its own "hubs";
 *   "models": phone models, each with "name", "vendorId", "manufacturer",
 *       "product", "serial", "leaveDelayMs" (how long it stays after a switch
 *       request), "switchDelayMs" (how long it is away), "leavesBeforeStatus"
 *       (true: it leaves before the status phase of the switch request it
 *       obeys, which then ends with the device's removal), and "modes": each
 *       with "mode", "productId" and "interfaces": each with "number",
 *       "class", "subclass", "protocol", "text", "endpoints" ("address",
 *       "type", "maxPacket", "interval"), and the Windows function bound to
 *       it: "driver", "service", "lowerFilters", "friendlyName" and "classes"
 *       (device-interface classes by name, such as "modem", "comport",
 *       "disk", "switch", "adb", or as GUIDs); a mode's "deviceFunction"
 *       (the same keys) binds a driver to the whole device, where the
 *       switch driver sits;
 *   "plugged": what is plugged at start: "port", "model", "mode", "serial".
 * Without "controllers" the machine is the default one: one high-speed host
 * controller with a four-port root hub. Drivers: "generic", "serial" (an AT
 * modem that answers "AT+MODE=n" and re-enumerates in mode n), "diag" (records
 * what it gets and answers scripts), "qcdiag" (the phone's QC diagnostic
 * firmware: it answers framed requests with framed replies: 00 version, 01
 * serial number, 0C status, 26 and 27 NV item read and write (writes after
 * the security code "000000" by 41), 29 mode change (a reset only from an
 * offline mode), 4B 12 34 00 loopback; anything else, a wrong length or a
 * wrong CRC it rejects with 13, 14, 15, 18 or 42 before the request; scripts,
 * when given, answer first), "switch" (the mode switch driver),
 * "disk" (mass storage with a disk node; the storage stack's SCSI pass-through
 * reaches the phone's firmware, which answers the vendor command 0xD6 by
 * re-enumerating in the mode of CDB byte 10, 0 standing for mode 1 and 1
 * refused as reserved), "image"
 * (a still-image function whose imaging driver answers the switch control
 * 0x80002024 by re-enumerating the phone), "boot" (a boot loader that takes
 * frames of STX, a command name, optionally RS and data, and ETX, and answers
 * each with such a frame, or with the name "ERR", RS and an error code: 01
 * for an unknown command, 02 for data it does not take). A boot function's
 * "bootCommands" list the commands its loader knows, each with "name",
 * "reply" (the answer's name), "data" (hex bytes) or "text" for the answer's
 * data, "takes" (the data bytes the command takes, or "*" for data up to the
 * first ETX; none unless given) and "echo" (true: the answer's data is the
 * request's); without the list the loader knows PING, GETVER, GETID, ECHO,
 * SETBAUD (4 bytes), ERASE (8 bytes), WRITE and REBOOT. "r3x" is the
 * maker's R3X driver, with the phone's test-command firmware behind it (see
 * below). Then "adb" (the ADB
 * driver: the device path answers its get-device-descriptor request, "<path>\\BulkRead" and
 * "<path>\\BulkWrite" take its bulk read and write controls, and a read that
 * gets nothing within the time-out of its transfer block fails with
 * ERROR_SEM_TIMEOUT; "pipes" names the pipe files it has, both unless
 * given), "winusb" (WinUSB: the pipes of the interface's
 * "endpoints" through the lab's winusb.dll, with the pipe policies
 * PIPE_TRANSFER_TIMEOUT, ALLOW_PARTIAL_READS and AUTO_FLUSH).
 * The phone's answers come in packets of its bulk IN endpoint's "maxPacket"
 * (512 unless given), each answer ended by a short packet or a zero-length
 * one. A read ends at a short packet or when its buffer is full, leaving the
 * rest for the next read; a packet larger than the room left in the read
 * overruns an ADB driver read (ERROR_GEN_FAILURE, the packet lost), and over
 * WinUSB is kept for the next read, dropped with AUTO_FLUSH, or fails the
 * read without ALLOW_PARTIAL_READS.
 * An "adb" or "winusb" interface's "firmware" says what answers on its
 * pipes: "adb" (the ADB daemon answers a connection request with its own
 * and closes every stream), "fastboot" (the boot loader answers
 * "getvar:version", "getvar:product" and "getvar:serialno" with "OKAY" and
 * the value, anything else with "FAIL" and a reason), "echo" (each write
 * comes back as one IN transfer of the same bytes, of any length, in
 * packets of the IN endpoint's size; the IN endpoint holds up to 16 MiB not
 * yet read), "none" or "host" (nothing but the player answers). A serial function whose
 * "lowerFilters" name the modem filter driver also answers its switch request.
 * An "r3x" function moves test-command frames over its interface's bulk pipes
 * (when it has endpoints) or as vendor control transfers on the default pipe
 * (a status that lists the replies waiting and their sizes, then a read of
 * their records). Its firmware speaks the interface's "framing", "dadu" or
 * "r3x"; without one, DADU when bInterfaceProtocol is 1, else R3X. It answers
 * every request with the request's sequence number, from its "testCommands":
 * each with "opcode" (hex), "reply" (hex bytes, at most 4096) or "echo": true
 * (the request's own payload), "status" (hex: the DADU status byte or the R3X
 * response code; 8 with data, 6 without unless given), "error": true (the
 * DADU error flag), "polls" (on the control path the reply arrives only after
 * that many status polls have found nothing), "announcedSize" (the size
 * the status gives for the reply, for a firmware that gets it wrong) and
 * "silent": true (the phone takes the request and never answers it). An
 * unknown opcode gets a failure (DADU status 0x81, R3X response code 3), a
 * frame it cannot read an error (DADU error flag, R3X response code 4).
 * An "r3x" function with "firmware": "host" has no firmware: only the
 * player answers.
 * A "network" function is a network adapter (classes ["ndis"]; its
 * "service" names the driver: one containing "rndis", or the maker's
 * "Halvex_NA" and the like) with the phone's TCP services behind it. Its
 * "network" gives: "dhcp" (DHCP enabled on the adapter, true unless given),
 * "hostOctet" (the last octet of the adapter's address, 1 unless given),
 * "adapterDelayMs" (the adapter is in the IP helper's adapter list only this
 * long after its device interface arrived), "leaseDelayMs" (until this long
 * after the arrival the adapter is listed with the address 0.0.0.0 and, with
 * DHCP, the server 255.255.255.255, as one still waiting for its lease),
 * "services" (each with "port" and
 * "answers": "test" the test-command firmware of the function's
 * "testCommands", DADU framing unless "framing" says otherwise; "boot" the
 * boot loader of its "bootCommands"; "qc" the QC diagnostic firmware;
 * "echo"; "silent" takes and never answers; "refuse" nothing listens;
 * "host" only the player answers; "unaccepted" a hung service: it listens
 * and never accepts, its queue is full, and connection requests go
 * unanswered until the connecting side gives up; "echo-once" sends back what
 * it first gets, then closes the connection), and the service table on port
 * 8000: "tableText" ("#port" for each service unless given),
 * "announcedLength" (the length word, the text's length unless given),
 * "table" ("whole", "split" (the length word in two pieces), "short" (two
 * bytes, then it closes), "close", "silent", or "none": nothing listens) and
 * "tableDelayMs" (the table service starts this long after the phone is
 * plugged; until then connections to it are refused). The adapter and the
 * phone get two addresses of
 * a 127.a.b.0/24 block of their own: an RNDIS phone at .200 as the
 * adapter's DHCP server, any other at the adapter's address plus one in the
 * last octet. Listeners are real sockets; they close, with every
 * connection, when the phone leaves.
 * Raw descriptors ("deviceDescriptor", "configDescriptor", "rawStrings" by
 * index) replace the built ones, to model broken devices.
 */
#ifndef PLX_PLX_LAB_H
#define PLX_PLX_LAB_H

#include <stdint.h>

#include "plx/plx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------- */

#define PLX_LAB_OK 0
#define PLX_LAB_E_ARGUMENT 1      /* a null pointer or a value out of range */
#define PLX_LAB_E_LAB_FILE 2      /* the lab text or file is refused; see plx_lab_last_error */
#define PLX_LAB_E_NO_PORT 3       /* no such port path */
#define PLX_LAB_E_PORT_BUSY 4     /* something is plugged there already */
#define PLX_LAB_E_PORT_EMPTY 5    /* no phone on that port */
#define PLX_LAB_E_NO_MODEL 6      /* the loaded lab has no model of that name */
#define PLX_LAB_E_NO_MODE 7       /* the model has no such mode */
#define PLX_LAB_E_NO_INTERFACE 8  /* the phone has no such function (or service) there now */
#define PLX_LAB_E_BUFFER 9        /* the buffer is too small; *size tells what is needed */
#define PLX_LAB_E_NOT_ACTIVE 10   /* the library runs on another device stack */
#define PLX_LAB_E_TIMEOUT 11      /* plx_lab_wait_idle: still busy; a wait for bytes: too few came */
#define PLX_LAB_E_NOTHING_HELD 12 /* plx_lab_release: the driver held no request */
#define PLX_LAB_E_PORT_IN_USE 13  /* another program listens on the service's port */

/* The coarsest tick step plx_lab_set_tick_step and "tickStepMs" accept. */
#define PLX_LAB_MAX_TICK_STEP_MS 1000

/* The function bound to the whole USB device (the switch driver). */
#define PLX_LAB_DEVICE_FUNCTION 256

/* ---- Faults (plx_lab_set_fault) ----------------------------------------- */

/* The hub fails a request with `error`: `path` names a port ("0.3") for the
 * connection requests about it, or a hub ("0", "0.2") for its node
 * information; `arg` is the I/O control code, or 0 for every request. */
#define PLX_LAB_FAULT_HUB_REQUEST 1
/* The phone on port `path` stalls string descriptor `arg`. */
#define PLX_LAB_FAULT_MISSING_STRING 2
/* The driver of USB interface `arg` (-1 all) of the phone on `path` never
 * completes: I/O controls stay pending (the ADB driver's bulk transfers until
 * the time-out of their block, WinUSB transfers until the pipe's), serial
 * writes stall until their time-outs. */
#define PLX_LAB_FAULT_NEVER_COMPLETE 3
/* Reads and writes on USB interface `arg` (-1 all) fail with `error`. */
#define PLX_LAB_FAULT_IO_ERROR 4
/* The phone is pulled out when a read or write on USB interface `arg` (-1
 * all) starts (a bulk control of the ADB driver, a WinUSB pipe transfer);
 * the transfer fails as the phone goes. Fires once. */
#define PLX_LAB_FAULT_PULL_ON_TRANSFER 5
/* The driver of USB interface `arg` (-1 all) ignores cancellation: a request
 * it keeps (see PLX_LAB_FAULT_NEVER_COMPLETE) outlives CancelIo and the
 * handle's close, and ends only when plx_lab_release lets it go or the phone
 * leaves. CancelIo and CloseHandle wait a while for it, then return with the
 * request still running; it ends later into the caller's OVERLAPPED. */
#define PLX_LAB_FAULT_IGNORE_CANCEL 6
/* Serial writes on USB interface `arg` (-1 all) time out: the phone takes
 * the first `error` bytes (0: none), and the write succeeds with that count
 * once the port's write time-outs have run out, as a timed-out write does. */
#define PLX_LAB_FAULT_WRITE_TIMEOUT 7
/* Opening a device file of USB interface `arg` (-1 all), an ADB driver's
 * pipes included, fails with `error`. */
#define PLX_LAB_FAULT_OPEN_ERROR 8
/* The QC diagnostic firmware ("qcdiag") of USB interface `arg` (-1 all)
 * answers wrongly: `error` is a mask of the PLX_LAB_DIAG_* below. Faults set
 * one by one add up. Requests still arrive and are carried out. */
#define PLX_LAB_FAULT_DIAG_REPLY 9
/* The hub `path` ("0", "0.2") answers each of its requests `arg` ms late (at
 * most PLX_LAB_MAX_HUB_DELAY_MS), as a hub on a busy bus does. */
#define PLX_LAB_FAULT_HUB_SLOW 10
#define PLX_LAB_MAX_HUB_DELAY_MS 1000

#define PLX_LAB_DIAG_BAD_CRC 0x01    /* one bit of each reply's CRC is flipped */
#define PLX_LAB_DIAG_NO_FLAG 0x02    /* replies lack their closing 0x7E */
#define PLX_LAB_DIAG_SPLIT 0x04      /* the second half of a reply comes 300 ms later */
#define PLX_LAB_DIAG_TWO_FRAMES 0x08 /* an event report frame follows each reply at once */
#define PLX_LAB_DIAG_SILENT 0x10     /* no reply at all */
/* An NV write that the phone carries out takes 2500 ms, longer than the port's
 * read time-out: its reply comes then, and the replies to requests sent
 * meanwhile 200 ms after it. */
#define PLX_LAB_DIAG_SLOW_NV_WRITE 0x20
#define PLX_LAB_DIAG_ALL 0x3F

/* ---- The local switching service (plx_lab_start_switching_service) ------ */

/* Command 3 switches the phone whose device interface has the request's
 * path to the request's mode: status 0, or 1 when there is no such phone or
 * mode. Other commands get status 2. */
#define PLX_LAB_SERVICE_SWITCH 0
/* Every request is answered with the given status; nothing is switched. */
#define PLX_LAB_SERVICE_STATUS 1
/* Every connection is closed once its request is in, without an answer. */
#define PLX_LAB_SERVICE_CLOSE 2
/* Requests are taken and never answered; the connection stays open until
 * the client closes it. */
#define PLX_LAB_SERVICE_SILENT 3

/* ---- Functions ----------------------------------------------------------- */

/* Replace the lab's machine with the one described by the file or the text:
 * everything present leaves (removal messages), faults are cleared, then the
 * new machine and its phones arrive. Before the library runs on the lab, the
 * first load makes it the library's device stack. A refused lab leaves the
 * machine as it was; plx_lab_last_error names the problem and its place. */
PLX_API int plx_lab_load_file(const char* path);
PLX_API int plx_lab_load_text(const char* json);
/* Load the default machine: one high-speed controller, a 4-port root hub. */
PLX_API int plx_lab_load_default(void);

/* The message of the calling thread's last PLX_LAB_E_LAB_FILE, cut to fit
 * `size` bytes with its NUL; returns its full length. */
PLX_API uint32_t plx_lab_last_error(char* buffer, uint32_t size);

/* Plug a phone of `model` into `port` in `mode` (-1: the model's first mode),
 * with `serial` as its serial number (null or "": the model's). */
PLX_API int plx_lab_plug(const char* port, const char* model, int mode, const char* serial);
/* Pull the phone out of `port`. */
PLX_API int plx_lab_unplug(const char* port);
/* The phone leaves the bus now and comes back in `mode` after its model's
 * switch delay, as after a switch request. */
PLX_API int plx_lab_switch_mode(const char* port, int mode);
/* Wait until every delayed re-enumeration has happened. */
PLX_API int plx_lab_wait_idle(uint32_t timeout_ms);

/* Whether winusb.dll is installed in the lab's system directory (as the lab
 * file's "winUsb"; every load sets it anew). A library that loaded it keeps
 * it loaded. */
PLX_API int plx_lab_set_winusb(int installed);

/* Set a fault (PLX_LAB_FAULT_*); clear those at `path` ("" or null: all). */
PLX_API int plx_lab_set_fault(int kind, const char* path, int64_t arg, uint32_t error);
PLX_API int plx_lab_clear_faults(const char* path);
/* The driver of `usb_interface` (-1 all) of the phone on `port` lets go of
 * the requests it holds: each ends with ERROR_OPERATION_ABORTED.
 * PLX_LAB_E_NOTHING_HELD when it held none. */
PLX_API int plx_lab_release(const char* port, int usb_interface);

/* The millisecond tick (GetTickCount, timeGetTime) moves in steps of
 * `step_ms` (16 as a default Windows timer does; 0 or 1: every millisecond),
 * as "tickStepMs" in a lab file sets it. Every load sets it anew. */
PLX_API int plx_lab_set_tick_step(uint32_t step_ms);

/* When the lab last began to send a device-interface arrival to a window:
 * the monotonic clock (CLOCK_MONOTONIC, std::chrono::steady_clock) in
 * nanoseconds; 0 before the first, or when the lab is not active. For
 * benchmarks that time the library's part of an arrival alone. */
PLX_API int64_t plx_lab_last_arrival_sent_ns(void);

/* The system's version that the lab reports (GetVersionExA): 6.1 unless set;
 * every load sets it back. */
PLX_API int plx_lab_set_windows_version(uint32_t major, uint32_t minor);

/* Start the local switching service: a real TCP server on 127.0.0.1 port
 * 12000 that takes the 300-byte requests and answers as `behaviour`
 * (PLX_LAB_SERVICE_*) says, with `status` for PLX_LAB_SERVICE_STATUS.
 * PLX_LAB_E_PORT_IN_USE when the port is taken. A running service is
 * restarted; a load stops it. */
PLX_API int plx_lab_start_switching_service(int behaviour, uint32_t status);
PLX_API int plx_lab_stop_switching_service(void);
/* The requests the service has received whole since its start. */
PLX_API int plx_lab_switching_service_requests(uint32_t* count);

/* ---- Playing the phone ----------------------------------------------------
 *
 * A test or a host can play the phone's side of every kind of function, byte
 * for byte on the function's wire: serial functions, the R3X driver's bulk
 * pipes and control transfers, the ADB driver's pipes, WinUSB pipes, and a
 * network function's TCP services (plx_lab_service_*, by TCP port). The
 * host's units and the phone's answers are the wire's:
 *   serial: the bytes of each write; an answer is bytes on the line;
 *   ADB and WinUSB pipes: the data of each OUT transfer; an answer is one IN
 *     transfer, in packets of the IN endpoint's size, ended by a short or a
 *     zero-length packet, read as the firmware's are;
 *   R3X: the data of each bulk OUT transfer, and each control transfer's
 *     8-byte setup packet followed by its OUT data; an answer goes to the
 *     next IN transfer: a bulk read takes its bytes front first (the rest
 *     stays for the next read), and ends with the answer, as a transfer
 *     ends with its short packet, an IN control transfer (the status read, the
 *     record read) takes one answer whole as its data stage, cut to wLength.
 *     A read that finds nothing waits at the device until an answer comes
 *     or it is cancelled;
 *   network services: the stream's bytes as each receive brings them; an
 *     answer is bytes the phone sends on the service's open connection (on
 *     the next one the host opens, when none is open).
 * Answers the player gives come before the function's firmware's; a
 * function whose lab file says "host" (or a "diag" serial port) has no
 * firmware, so the player alone answers. PLX_LAB_E_NO_INTERFACE when there is
 * no such function (or service) on the phone now. */

/* The phone sends `size` bytes now, as one answer of the function's wire;
 * a request waiting for the phone's answer takes it. */
PLX_API int plx_lab_respond(const char* port, int usb_interface, const uint8_t* data,
                            uint32_t size);
/* When the host next sends a unit that begins with `expect` (any unit when
 * `expect_size` is 0), the phone answers `reply` (and the firmware does not
 * see the unit). Entries are used once, in the order they were added. */
PLX_API int plx_lab_script(const char* port, int usb_interface, const uint8_t* expect,
                           uint32_t expect_size, const uint8_t* reply, uint32_t reply_size);
/* The bytes the host sent to the function since the last call (the newest
 * 1 MiB): `*size` is the buffer's capacity in, the bytes copied out. A buffer
 * too small keeps the bytes and sets *size to what is needed. */
PLX_API int plx_lab_received(const char* port, int usb_interface, uint8_t* buffer, uint32_t* size);
/* Waits until the host has sent at least `size` bytes not yet taken by
 * plx_lab_received; PLX_LAB_E_TIMEOUT when `timeout_ms` passed first. */
PLX_API int plx_lab_wait_received(const char* port, int usb_interface, uint32_t size,
                                  uint32_t timeout_ms);

/* The same four on the TCP service on port `service` (1 to 65535) of the
 * network function on `usb_interface`. */
PLX_API int plx_lab_service_respond(const char* port, int usb_interface, uint32_t service,
                                    const uint8_t* data, uint32_t size);
PLX_API int plx_lab_service_script(const char* port, int usb_interface, uint32_t service,
                                   const uint8_t* expect, uint32_t expect_size,
                                   const uint8_t* reply, uint32_t reply_size);
PLX_API int plx_lab_service_received(const char* port, int usb_interface, uint32_t service,
                                     uint8_t* buffer, uint32_t* size);
PLX_API int plx_lab_service_wait_received(const char* port, int usb_interface, uint32_t service,
                                          uint32_t size, uint32_t timeout_ms);

/* How many device files of the driver of `usb_interface` (-1 all) of the
 * phone on `port` are open now (an ADB driver's pipes count as files of
 * their own). */
PLX_API int plx_lab_open_files(const char* port, int usb_interface, uint32_t* count);

/* The loopback addresses of the network function on `usb_interface` of the
 * phone on `port`: its Windows adapter's (`host`) and the phone's
 * (`device`), each in a buffer of `size` bytes. PLX_LAB_E_NO_INTERFACE when
 * that function is no network function. */
PLX_API int plx_lab_network_addresses(const char* port, int usb_interface, char* host, char* device,
                                      uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* PLX_PLX_LAB_H */
