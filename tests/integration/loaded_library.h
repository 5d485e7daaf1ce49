// A copy of the built library in a fresh directory with its own
// plx_core.ini, loaded with dlopen the way a host loads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plx/plx_core.h"

namespace plx::e2e {

class LoadedLibrary {
 public:
  // Copies the library into `directory` (made when missing) and loads it.
  explicit LoadedLibrary(const std::filesystem::path& directory, const std::string& settings = "");
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return library_ != nullptr; }
  uint32_t Call(int32_t opcode, void* input, void* output = nullptr) const;
  uintptr_t CreateHostWindow() const;
  void DestroyHostWindow(uintptr_t window) const;
  uint32_t RegisterMessage(const char* name) const;
  int WaitHostMessage(uintptr_t window, uint32_t timeoutMs, PlxHostMessage* message) const;
  void Unload();

  std::filesystem::path LogPath() const { return directory_ / "plx_core.log"; }
  // The log's lines, "\r\n" separated.
  std::vector<std::string> LogLines() const;

 private:
  template <typename Function>
  Function Symbol(const char* name) const;

  std::filesystem::path directory_;
  void* library_ = nullptr;
};

// A fresh, empty directory under the temporary folder.
std::filesystem::path FreshDirectory(const std::string& name);

// The text of a log line after "tag+line: ".
std::string LineText(const std::string& line);

}  // namespace plx::e2e
