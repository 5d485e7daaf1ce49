// Private-profile (INI) files, read by kernel32 itself. The library always
// passes a full path: a bare file name would be looked for in the Windows
// directory.
#include "os/port.h"
#include "os/win32/windows_api.h"

namespace plx::os {

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const std::string& path) {
  return ::GetPrivateProfileStringA(section, key, defaultValue, buffer, size, path.c_str());
}

uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t size,
                                  const std::string& path) {
  return ::GetPrivateProfileSectionA(section, buffer, size, path.c_str());
}

uint32_t GetPrivateProfileSectionNames(char* buffer, uint32_t size, const std::string& path) {
  return ::GetPrivateProfileSectionNamesA(buffer, size, path.c_str());
}

}  // namespace plx::os
