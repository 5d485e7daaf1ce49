// Small text helpers of the lab: letter case, GUID text, UTF-16, hex bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/device_stack.h"

namespace plx::lab {

using Bytes = std::vector<uint8_t>;

std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool ContainsNoCase(std::string_view text, std::string_view word);

// "{f18a0e88-c30c-11d0-8815-00a0c906bed8}": braces, lower case.
std::string FormatGuid(const os::Guid& guid);
// Accepts the braced or the bare form, any letter case.
std::optional<os::Guid> ParseGuid(std::string_view text);

// UTF-8 to UTF-16 code units; malformed sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// "12 01 00 02" or "12010002": pairs of hex digits, blanks allowed between
// pairs. Nothing on any other character.
std::optional<Bytes> ParseHexBytes(std::string_view text);

void PutLe16(uint8_t* at, uint16_t value);
void PutLe32(uint8_t* at, uint32_t value);
uint16_t GetLe16(const uint8_t* at);
uint32_t GetLe32(const uint8_t* at);

}  // namespace plx::lab
