#include "library_directory.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/module_directory.h"

namespace plx::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr char kLogName[] = "plx_core.log";
// Past this the log is emptied: enough to keep the lines of the last inputs.
constexpr std::uintmax_t kLogBound = 8u << 20;
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);

fs::path Parent() {
  if (const char* parent = std::getenv("PLX_FUZZ_LIBRARY_PARENT"); parent && *parent) return parent;
  std::error_code error;
  if (fs::is_directory("/dev/shm", error)) return "/dev/shm";
  return fs::temp_directory_path(error);
}

std::string ProgramName() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string("fuzzer") : self.filename().string();
}

// Made when the program loads, before libFuzzer runs the first input.
class Directory {
 public:
  Directory()
      : path_(Parent() / ("plx_" + ProgramName() + "_" + std::to_string(::getpid()))),
        text_(path_.string() + "/") {
    std::error_code error;
    fs::remove_all(path_, error);
    fs::create_directories(path_, error);
    SetModuleDirectoryForTesting(text_);
    watcher_ = std::thread([this] { Watch(); });
  }

  ~Directory() {
    stop_.store(true);
    if (watcher_.joinable()) watcher_.join();
    SetModuleDirectoryForTesting("");
    if (std::getenv("PLX_FUZZ_KEEP_LIBRARY_DIRECTORY") != nullptr) return;
    std::error_code error;
    fs::remove_all(path_, error);
  }

  const std::string& Text() const { return text_; }

 private:
  // The library keeps its log open for appending: cutting the file to
  // nothing lets the next line start it again at offset 0.
  void Watch() {
    const fs::path log = path_ / kLogName;
    while (!stop_.load()) {
      std::this_thread::sleep_for(kWatchPeriod);
      std::error_code error;
      if (fs::file_size(log, error) > kLogBound && !error) fs::resize_file(log, 0, error);
    }
  }

  const fs::path path_;
  const std::string text_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

Directory& TheDirectory() {
  static Directory directory;
  return directory;
}

// Made at load even in a target that never asks for the path, so that the
// library's log never lands beside the binary.
[[maybe_unused]] const bool kMadeAtLoad = (TheDirectory(), true);

}  // namespace

const std::string& LibraryDirectory::Path() { return TheDirectory().Text(); }

void LibraryDirectory::WriteFile(const std::string& name, const void* data, size_t size) {
  std::ofstream file(Path() + name, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace plx::fuzz
