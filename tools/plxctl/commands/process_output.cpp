#include "process_output.h"

#include <iostream>

namespace plxctl {

void ProcessOutput::Out(std::string_view text) { std::cout << text << std::flush; }

void ProcessOutput::Err(std::string_view text) { std::cerr << text << std::flush; }

bool ProcessOutput::ReaderThere() const { return static_cast<bool>(std::cout); }

}  // namespace plxctl
