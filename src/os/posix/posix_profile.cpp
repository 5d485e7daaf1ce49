// The private-profile reads over ProfileFile, with the Windows buffer rules.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/port.h"
#include "os/posix/profile_cache.h"
#include "os/posix/profile_file.h"

namespace plx::os {
namespace {

using posix::ProfileFile;

// Every read goes through here, so that an edit is seen by the next read.
std::shared_ptr<const ProfileFile> ReadFile(const std::string& path) {
  // Never destroyed: a thread may still read settings while the process exits.
  static auto* cache = new posix::ProfileCache;
  return cache->Read(path);
}

// A value cut to size - 1 characters and NUL-terminated; the characters copied.
uint32_t CopyString(std::string_view text, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return static_cast<uint32_t>(count);
}

// Strings each ending with NUL and a second NUL after the last. When they do
// not fit with a byte to spare (Windows counts an exact fit as too small),
// the last one is cut and followed by two NULs, and the result is size - 2.
uint32_t CopyMultiString(const std::vector<std::string>& strings, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (size == 1) {
    buffer[0] = '\0';
    return 0;
  }
  std::size_t used = 0;
  for (const std::string& text : strings) {
    if (used + text.size() + 1 > size - 2) {
      const std::size_t room = size - 2 - std::min<std::size_t>(used, size - 2);
      std::memcpy(buffer + used, text.data(), room);
      buffer[size - 2] = '\0';
      buffer[size - 1] = '\0';
      return size - 2;
    }
    std::memcpy(buffer + used, text.data(), text.size());
    used += text.size();
    buffer[used++] = '\0';
  }
  if (used == 0) buffer[used++] = '\0';  // an empty list still ends with two NULs
  buffer[used] = '\0';
  return static_cast<uint32_t>(strings.empty() ? 0 : used);
}

std::vector<std::string> SectionNames(const ProfileFile& file) {
  std::vector<std::string> names;
  for (const auto& section : file.sections()) {
    if (!section.name.empty()) names.push_back(section.name);
  }
  return names;
}

std::vector<std::string> KeyNames(const ProfileFile::Section* section) {
  std::vector<std::string> keys;
  if (section == nullptr) return keys;
  // A line without '=' is no key to Windows.
  for (const auto& entry : section->entries) {
    if (entry.value) keys.push_back(entry.key);
  }
  return keys;
}

std::string_view WithoutQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Windows cuts trailing blanks off the default.
std::string_view DefaultText(const char* defaultValue) {
  std::string_view text = defaultValue == nullptr ? "" : defaultValue;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const std::string& path) {
  if (buffer == nullptr || size == 0) return 0;
  const std::shared_ptr<const ProfileFile> file = ReadFile(path);
  if (section == nullptr) return CopyMultiString(SectionNames(*file), buffer, size);
  const ProfileFile::Section* found = file->FindSection(section);
  if (key == nullptr) return CopyMultiString(KeyNames(found), buffer, size);
  const ProfileFile::Entry* entry = found ? ProfileFile::FindEntry(*found, key) : nullptr;
  if (entry == nullptr || !entry->value) return CopyString(DefaultText(defaultValue), buffer, size);
  return CopyString(WithoutQuotes(*entry->value), buffer, size);
}

uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t size,
                                  const std::string& path) {
  const std::shared_ptr<const ProfileFile> file = ReadFile(path);
  const ProfileFile::Section* found = section ? file->FindSection(section) : nullptr;
  std::vector<std::string> lines;
  if (found != nullptr) {
    for (const auto& entry : found->entries) {
      lines.push_back(entry.value ? entry.key + "=" + *entry.value : entry.key);
    }
  }
  return CopyMultiString(lines, buffer, size);
}

uint32_t GetPrivateProfileSectionNames(char* buffer, uint32_t size, const std::string& path) {
  return CopyMultiString(SectionNames(*ReadFile(path)), buffer, size);
}

}  // namespace plx::os
