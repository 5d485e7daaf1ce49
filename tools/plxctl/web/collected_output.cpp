#include "collected_output.h"

namespace plxctl {

void CollectedOutput::Out(std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  out_.append(text);
}

void CollectedOutput::Err(std::string_view text) {
  std::lock_guard<std::mutex> hold(lock_);
  err_.append(text);
}

// The request waits for the whole reply, so its reader is there until the end.
bool CollectedOutput::ReaderThere() const { return true; }

std::string CollectedOutput::OutText() const {
  std::lock_guard<std::mutex> hold(lock_);
  return out_;
}

std::string CollectedOutput::ErrText() const {
  std::lock_guard<std::mutex> hold(lock_);
  return err_;
}

}  // namespace plxctl
