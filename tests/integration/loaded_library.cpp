#include "loaded_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace plx::e2e {
namespace fs = std::filesystem;

namespace {

// Directories of a test process that passed go at its exit; a failed run keeps
// its copies, settings and logs for a look. Never freed: used by the exit handler.
std::vector<fs::path>* directoriesToRemove = nullptr;

void RemoveIfPassed() {
  const ::testing::UnitTest* run = ::testing::UnitTest::GetInstance();
  if (run == nullptr || !run->Passed()) return;
  std::error_code error;
  for (const fs::path& path : *directoriesToRemove) fs::remove_all(path, error);
}

void RemoveAtExit(const fs::path& path) {
  if (directoriesToRemove == nullptr) {
    directoriesToRemove = new std::vector<fs::path>;
    std::atexit(RemoveIfPassed);
  }
  directoriesToRemove->push_back(path);
}

}  // namespace

std::filesystem::path FreshDirectory(const std::string& name) {
  std::random_device random;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path path = fs::temp_directory_path() /
                  ("plx_e2e_" + name + "_" + std::to_string(random()) + "_" + std::to_string(now));
  fs::create_directories(path);
  RemoveAtExit(path);
  return path;
}

std::string LineText(const std::string& line) {
  const size_t bracket = line.find("] ");
  const size_t colon = line.find(": ", bracket == std::string::npos ? 0 : bracket);
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

LoadedLibrary::LoadedLibrary(const fs::path& directory, const std::string& settings)
    : directory_(directory) {
  fs::create_directories(directory_);
  const fs::path copy = directory_ / "libplx_core.so";
  // A new file, never a rewrite: a copy that is still mapped must not change.
  const fs::path staged = directory_ / "libplx_core.so.new";
  fs::copy_file(PLX_LIBRARY_PATH, staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, copy);
  if (!settings.empty()) std::ofstream(directory_ / "plx_core.ini") << settings;
  library_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LoadedLibrary::~LoadedLibrary() { Unload(); }

void LoadedLibrary::Unload() {
  if (library_ != nullptr) dlclose(library_);
  library_ = nullptr;
}

template <typename Function>
Function LoadedLibrary::Symbol(const char* name) const {
  return reinterpret_cast<Function>(dlsym(library_, name));
}

uint32_t LoadedLibrary::Call(int32_t opcode, void* input, void* output) const {
  return Symbol<uint32_t (*)(int32_t, void*, void*)>("HVXPLX_OnCall")(opcode, input, output);
}

uintptr_t LoadedLibrary::CreateHostWindow() const {
  return Symbol<uintptr_t (*)()>("PLX_CreateHostWindow")();
}

void LoadedLibrary::DestroyHostWindow(uintptr_t window) const {
  Symbol<void (*)(uintptr_t)>("PLX_DestroyHostWindow")(window);
}

uint32_t LoadedLibrary::RegisterMessage(const char* name) const {
  return Symbol<uint32_t (*)(const char*)>("PLX_RegisterMessage")(name);
}

int LoadedLibrary::WaitHostMessage(uintptr_t window, uint32_t timeoutMs,
                                   PlxHostMessage* message) const {
  return Symbol<int (*)(uintptr_t, uint32_t, PlxHostMessage*)>("PLX_WaitHostMessage")(
      window, timeoutMs, message);
}

std::vector<std::string> LoadedLibrary::LogLines() const {
  std::ifstream file(LogPath(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(all.substr(start, end - start));
  }
  return lines;
}

}  // namespace plx::e2e
