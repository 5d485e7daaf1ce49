#pragma once

#include <memory>

#include "command/protocol.h"

namespace plx {

// The protocols that the QC and test-command databases make on first use;
// none when the protocol cannot be made.
std::unique_ptr<Protocol> MakeQCProtocol();
std::unique_ptr<Protocol> MakeDADUProtocol();
std::unique_ptr<Protocol> MakeR3XProtocol();

}  // namespace plx
