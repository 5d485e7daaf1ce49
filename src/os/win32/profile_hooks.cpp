// Private-profile (INI) files, read by kernel32 itself. The library always
// passes a full path: a bare file name would be looked for in the Windows
// directory.
#include "os/port.h"
#include "os/win32/windows_api.h"

namespace plx::os {
namespace {

// kernel32 may keep a parsed copy of the last file it read and trust it while
// the file's write time is unchanged (Wine does), so that an edit that keeps
// the time, or a file replaced by one of the same time, went unseen. The
// settings are read on every use: the documented flush (all three names
// null) drops that copy first. It writes nothing, as no entry was changed.
void DropCachedCopy(const std::string& path) {
  const DWORD error = ::GetLastError();
  ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
  ::SetLastError(error);
}

}  // namespace

uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const std::string& path) {
  DropCachedCopy(path);
  return ::GetPrivateProfileStringA(section, key, defaultValue, buffer, size, path.c_str());
}

uint32_t GetPrivateProfileSection(const char* section, char* buffer, uint32_t size,
                                  const std::string& path) {
  DropCachedCopy(path);
  return ::GetPrivateProfileSectionA(section, buffer, size, path.c_str());
}

uint32_t GetPrivateProfileSectionNames(char* buffer, uint32_t size, const std::string& path) {
  DropCachedCopy(path);
  return ::GetPrivateProfileSectionNamesA(buffer, size, path.c_str());
}

}  // namespace plx::os
