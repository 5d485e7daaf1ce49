#pragma once

#include <filesystem>
#include <string>

namespace plx::bench {

// A fresh library directory for one run, under --log_dir=DIR (/dev/shm
// unless given: the log is flushed line by line, and a disk would time it).
std::filesystem::path FreshBenchDirectory(int argc, char** argv, const std::string& prefix);

}  // namespace plx::bench
