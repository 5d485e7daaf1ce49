#include "bench_directory.h"

#include <chrono>
#include <cstring>

namespace plx::bench {

std::filesystem::path FreshBenchDirectory(int argc, char** argv, const std::string& prefix) {
  std::string parent = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--log_dir=", 10) == 0) parent = argv[i] + 10;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::filesystem::path directory = std::filesystem::path(parent) / (prefix + std::to_string(now));
  std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace plx::bench
