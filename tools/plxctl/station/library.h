// The library as a host loads it: by file, with its entry taken by name.
// The lab's functions are taken when the library has them (Linux builds and
// the Windows lab flavour); the product DLL has none.
#pragma once

#include <cstdint>
#include <string>

#include "plx/plx_core.h"

namespace plxctl {

class Library {
 public:
  using OnCall = uint32_t(PLX_CDECL*)(int32_t, void*, void*);
  using LabLoadFile = int (*)(const char*);
  using LabLastError = uint32_t (*)(char*, uint32_t);
  using LabPlug = int (*)(const char*, const char*, int, const char*);
  using LabUnplug = int (*)(const char*);
  using LabSwitch = int (*)(const char*, int);
  using LabLoadDefault = int (*)();
  using LabSetFault = int (*)(int, const char*, int64_t, uint32_t);
  using LabClearFaults = int (*)(const char*);
  using LabWaitIdle = int (*)(uint32_t);
#ifndef _WIN32
  using CreateHostWindow = uintptr_t (*)();
  using DestroyHostWindow = void (*)(uintptr_t);
  using RegisterMessage = uint32_t (*)(const char*);
  using WaitHostMessage = int (*)(uintptr_t, uint32_t, PlxHostMessage*);
#endif

  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library file `file`, else the one in `dir` (its settings, log
  // and command databases lie beside it), else the one beside this program.
  // When `dir` has no library, this program's copy is put there first; one
  // that is there is never replaced.
  bool Load(const std::string& dir, const std::string& file, std::string& error);
  // The directory of the library that Load(dir, file) loads, canonical:
  // the one a service of these options keeps, its endpoint's key.
  static std::string DirectoryFor(const std::string& dir, const std::string& file);
  // The library's directory, once loaded.
  const std::string& Directory() const { return directory_; }

  uint32_t Call(int32_t opcode, void* input, void* output) const {
    return onCall_(opcode, input, output);
  }
  bool HasLab() const { return labLoadFile_ != nullptr; }

  OnCall onCall_ = nullptr;
  LabLoadFile labLoadFile_ = nullptr;
  LabLastError labLastError_ = nullptr;
  LabPlug labPlug_ = nullptr;
  LabUnplug labUnplug_ = nullptr;
  LabSwitch labSwitch_ = nullptr;
  LabLoadDefault labLoadDefault_ = nullptr;
  LabSetFault labSetFault_ = nullptr;
  LabClearFaults labClearFaults_ = nullptr;
  LabWaitIdle labWaitIdle_ = nullptr;
#ifndef _WIN32
  CreateHostWindow createHostWindow_ = nullptr;
  DestroyHostWindow destroyHostWindow_ = nullptr;
  RegisterMessage registerMessage_ = nullptr;
  WaitHostMessage waitHostMessage_ = nullptr;
#endif

  static const char* FileName();
  // plxctl's version and, where the system keeps one, the version resource
  // of the library beside plxctl: what --version prints.
  static std::string VersionText();

 private:
  void* Symbol(const char* name) const;
  void* handle_ = nullptr;
  std::string directory_;
};

}  // namespace plxctl
