// The three requests that ask a phone in a storage or media mode to change
// its USB personality: the local switching service's record, the vendor SCSI
// command through the storage stack's pass-through, and the imaging driver's
// control. All little-endian, laid out byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plx {

// The local switching service: TCP on the loopback address, command 3 asks
// it to switch the phone behind a device path.
inline constexpr char kSwitchingServiceAddress[] = "127.0.0.1";
inline constexpr uint16_t kSwitchingServicePort = 12000;
inline constexpr uint32_t kServiceSwitchCommand = 3;
inline constexpr size_t kServiceRecordSize = 300;
inline constexpr size_t kServiceCommandOffset = 4;
inline constexpr size_t kServiceStatusOffset = 8;  // of the reply
inline constexpr size_t kServicePathOffset = 12;
inline constexpr size_t kServicePathSize = 260;
inline constexpr size_t kServiceModeOffset = 272;
using ServiceRecord = std::array<uint8_t, kServiceRecordSize>;

// IOCTL_SCSI_PASS_THROUGH and the 32-bit SCSI_PASS_THROUGH without a data
// buffer, carrying the vendor command 0xD6 with the mode in CDB byte 10.
inline constexpr uint32_t kIoctlScsiPassThrough = 0x4D004;
inline constexpr size_t kScsiPassThroughSize = 44;
inline constexpr size_t kScsiStatusOffset = 2;
inline constexpr size_t kScsiCdbOffset = 28;
inline constexpr size_t kScsiCdbLength = 13;
inline constexpr size_t kScsiCdbModeByte = 10;
inline constexpr uint8_t kScsiSwitchCommand = 0xD6;
inline constexpr uint32_t kScsiTimeoutSeconds = 5;
using ScsiPassThrough = std::array<uint8_t, kScsiPassThroughSize>;

// The imaging driver's switch control (device type 0x8000, function 0x809,
// buffered, any access).
inline constexpr uint32_t kIoctlImagingSwitch = 0x80002024;
inline constexpr size_t kImagingRequestSize = 20;
inline constexpr size_t kImagingModeOffset = 12;
inline constexpr size_t kImagingFlagOffset = 16;
using ImagingRequest = std::array<uint8_t, kImagingRequestSize>;

// Command 3 for `devicePath` (cut to 260 characters, without a terminating
// zero when it fills them) and the full 32-bit mode.
ServiceRecord MakeServiceRequest(const std::string& devicePath, uint32_t mode);
// The status word of a reply of `size` bytes; false when the reply ends
// before it.
bool ServiceReplyStatus(const ServiceRecord& reply, size_t size, uint32_t* status);

// The SCSI status that the driver wrote back into the record it was given
// as output too, of which it returned `returned` bytes; 0 (GOOD) is the only
// one that means the phone took the command. False when the returned bytes
// end before the status: the byte there is still the request's own 0.
bool ScsiReplyStatus(const ScsiPassThrough& reply, uint32_t returned, uint8_t* status);

// The phone's firmware takes 0 for mode 1.
ScsiPassThrough MakeScsiSwitchRequest(uint32_t mode);
ImagingRequest MakeImagingSwitchRequest(uint32_t mode);

}  // namespace plx
