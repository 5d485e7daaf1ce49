#include "library.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "plx_version.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace plxctl {
namespace {

namespace fs = std::filesystem;

fs::path ProgramDirectory() {
#ifdef _WIN32
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  return fs::path(path).parent_path();
#else
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path();
#endif
}

// The library finds its files beside itself, so a directory of its own
// without one gets a copy of plxctl's; a hard link where the file system
// allows it. A library already there is the directory's own and is used as
// it is: it may be another build, or loaded by another host.
bool PlaceLibrary(const fs::path& source, const fs::path& target, std::string& error) {
  std::error_code code;
  if (fs::exists(target, code)) return true;
  const fs::path fresh = target.string() + ".new";
  fs::remove(fresh, code);
  std::error_code linked;
  fs::create_hard_link(source, fresh, linked);
  if (linked) fs::copy_file(source, fresh, fs::copy_options::overwrite_existing, code);
  if (!code) fs::rename(fresh, target, code);
  if (!code) return true;
  std::error_code ignored;
  fs::remove(fresh, ignored);
  // The first failure says why (a read-only folder), not what followed it.
  error = "cannot put the library into " + target.parent_path().string() + ": " + code.message();
  return false;
}

}  // namespace

std::string Library::VersionText() {
  std::string text = "plxctl " PLX_VERSION_TEXT;
#ifdef _WIN32
  const std::string path = (ProgramDirectory() / FileName()).string();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (size != 0 && GetFileVersionInfoA(path.c_str(), 0, size, info.data()) &&
      VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) &&
      fixed != nullptr && length >= sizeof *fixed) {
    text += "\n" + std::string(FileName()) + " " + std::to_string(HIWORD(fixed->dwFileVersionMS)) +
            "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
            std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
            std::to_string(LOWORD(fixed->dwFileVersionLS));
  } else {
    text += "\n" + std::string(FileName()) + ": no version resource beside plxctl";
  }
#endif
  return text;
}

const char* Library::FileName() {
#ifdef _WIN32
  return "plx_core.dll";
#else
  return "libplx_core.so";
#endif
}

Library::~Library() {
  // Left loaded: the library's threads end with the stop, and its static
  // objects go with the process.
}

void* Library::Symbol(const char* name) const {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
  return dlsym(handle_, name);
#endif
}

std::string Library::DirectoryFor(const std::string& dir, const std::string& file) {
  fs::path directory = ProgramDirectory();
  if (!file.empty()) {
    directory = fs::absolute(fs::path(file)).parent_path();
  } else if (!dir.empty()) {
    directory = fs::absolute(fs::path(dir));
  }
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(directory, error);
  return (error ? directory : canonical).lexically_normal().string();
}

bool Library::Load(const std::string& dir, const std::string& file, std::string& error) {
  const fs::path own = ProgramDirectory() / FileName();
  fs::path path = own;
  if (!file.empty()) {
    path = fs::absolute(fs::path(file));
  } else if (!dir.empty()) {
    path = fs::absolute(fs::path(dir)) / FileName();
    if (!PlaceLibrary(own, path, error)) return false;
  }
  directory_ = path.parent_path().string();
#ifdef _WIN32
  handle_ = LoadLibraryA(path.string().c_str());
  if (handle_ == nullptr) error = "cannot load " + path.string();
#else
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error = dlerror();
#endif
  if (handle_ == nullptr) return false;
  onCall_ = reinterpret_cast<OnCall>(Symbol("HVXPLX_OnCall"));
  labLoadFile_ = reinterpret_cast<LabLoadFile>(Symbol("plx_lab_load_file"));
  labLastError_ = reinterpret_cast<LabLastError>(Symbol("plx_lab_last_error"));
  labPlug_ = reinterpret_cast<LabPlug>(Symbol("plx_lab_plug"));
  labUnplug_ = reinterpret_cast<LabUnplug>(Symbol("plx_lab_unplug"));
  labSwitch_ = reinterpret_cast<LabSwitch>(Symbol("plx_lab_switch_mode"));
  labLoadDefault_ = reinterpret_cast<LabLoadDefault>(Symbol("plx_lab_load_default"));
  labSetFault_ = reinterpret_cast<LabSetFault>(Symbol("plx_lab_set_fault"));
  labClearFaults_ = reinterpret_cast<LabClearFaults>(Symbol("plx_lab_clear_faults"));
  labWaitIdle_ = reinterpret_cast<LabWaitIdle>(Symbol("plx_lab_wait_idle"));
#ifndef _WIN32
  createHostWindow_ = reinterpret_cast<CreateHostWindow>(Symbol("PLX_CreateHostWindow"));
  destroyHostWindow_ = reinterpret_cast<DestroyHostWindow>(Symbol("PLX_DestroyHostWindow"));
  registerMessage_ = reinterpret_cast<RegisterMessage>(Symbol("PLX_RegisterMessage"));
  waitHostMessage_ = reinterpret_cast<WaitHostMessage>(Symbol("PLX_WaitHostMessage"));
  if (!createHostWindow_ || !destroyHostWindow_ || !registerMessage_ || !waitHostMessage_) {
    error = path.string() + " lacks the host window functions";
    return false;
  }
#endif
  if (onCall_ == nullptr) {
    error = path.string() + " has no HVXPLX_OnCall";
    return false;
  }
  return true;
}

}  // namespace plxctl
