#include "command/command_db.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#include "core/log.h"
#include "core/module_directory.h"

namespace plx {
namespace {

constexpr char kSection[] = "COMMAND_DB";

// Windows has no file at a directory's path that it would open for reading.
bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

Result CommandDB::LoadFromSetting(const char* key) {
  std::string name;
  if (Supervisor::Instance().GetSettings().GetString(kSection, key, name) != kOk) {
    return kLoadFailed;
  }
  return LoadFile(name);
}

Result CommandDB::LoadFile(const std::string& name) {
  const char* kLogTag = tag_;
  // Every command asks; a loaded database answers without the lock, which
  // commands on every phone would otherwise queue on. The first loads are
  // serialised so that two first commands do not both parse the file into
  // the maps; the second finds the database loaded.
  std::unique_lock<std::recursive_mutex> lock(loadLock_, std::defer_lock);
  if (!IsLoaded()) lock.lock();
  if (IsLoaded()) {
    PLX_LOG_INFO(kNoDeviceId, "Command DB (%s) is already loaded", name.c_str());
    return kOk;
  }
  PLX_LOG_INFO(kNoDeviceId, "Loading command DB (%s)...", name.c_str());
  const std::string path = GetModuleDirectory() + name;
  if (!FileExists(path)) {
    PLX_LOG_ERROR(kNoDeviceId, "Command DB file (%s) NOT found.", path.c_str());
    return kLoadFailed;
  }
  return ReadLines(path);
}

Result CommandDB::ReadLines(const std::string& path) {
  const char* kLogTag = tag_;
  std::ifstream file;
  if (!IsDirectory(path)) file.open(path);
  if (!file.is_open()) {
    PLX_LOG_ERROR(kNoDeviceId, "Fail to open command DB file (%s).", path.c_str());
    return kLoadFailed;
  }
  try {
    std::string chunk;
    while (std::getline(file, chunk)) ParseLines(chunk);
  } catch (const std::bad_alloc&) {
    file.setstate(std::ios::badbit);
  }
  if (file.bad()) {
    PLX_LOG_ERROR(kNoDeviceId, "Fail to load command DB file (%s).", path.c_str());
    return kLoadFailed;
  }
  loaded_.store(true, std::memory_order_release);
  PLX_LOG_INFO(kNoDeviceId, "Command DB (%s) is loaded successfully", path.c_str());
  return kOk;
}

// CR, LF and CR LF all end a line: a chunk up to an LF may hold lines that
// end with CR alone. The CR of CR LF (which Windows' text mode takes away
// already) ends the chunk's last line and starts no other.
void CommandDB::ParseLines(const std::string& chunk) {
  size_t start = 0;
  for (;;) {
    const size_t end = chunk.find('\r', start);
    if (end == std::string::npos) {
      ParseLine(chunk.substr(start));
      return;
    }
    ParseLine(chunk.substr(start, end - start));
    start = end + 1;
    if (start == chunk.size()) return;
  }
}

uint32_t CommandDB::GetCommandTimeout(const std::string& name) {
  const CommandRecord* record = Lookup(name);
  if (record == nullptr || record->GetTimeout() == 0) return kDefaultTimeoutMs;
  return record->GetTimeout();
}

std::string CommandDB::RequestName(const CommandRequest& request) {
  return std::string(request.commandName, strnlen(request.commandName, PLX_TEXT_FIELD));
}

}  // namespace plx
