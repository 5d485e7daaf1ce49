// What a command does on one phone, as a batch runs it on the phone's own
// thread: a command of a database, a raw read or write, a mode switch and
// the wait for the phone to come back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch.h"
#include "station.h"

namespace plxctl {

struct JobParams {
  uint32_t type = 0;  // the interface type
  std::string command;
  std::vector<uint8_t> data;  // the command's data, or the bytes to write
  int32_t timeoutMs = -1;     // -1: the command's own, or the I/O default
  uint32_t max = 0;           // read: at most this many bytes
  uint32_t mode = 0;          // switch: the USB mode
};

class PhoneJobs {
 public:
  static Batch::Job Run(Station& station, const JobParams& params);
  static Batch::Job Read(Station& station, const JobParams& params);
  static Batch::Job Write(Station& station, const JobParams& params);
  static Batch::Job Switch(Station& station, const JobParams& params);
};

}  // namespace plxctl
