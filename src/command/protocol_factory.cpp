#include "command/protocol_factory.h"

#include <new>

#include "command/dadu_protocol.h"
#include "command/qc_protocol.h"
#include "command/r3x_protocol.h"

namespace plx {

std::unique_ptr<Protocol> MakeQCProtocol() {
  return std::unique_ptr<Protocol>(new (std::nothrow) QCProtocol());
}

std::unique_ptr<Protocol> MakeDADUProtocol() {
  return std::unique_ptr<Protocol>(new (std::nothrow) DADUProtocol());
}

std::unique_ptr<Protocol> MakeR3XProtocol() {
  return std::unique_ptr<Protocol>(new (std::nothrow) R3XProtocol());
}

}  // namespace plx
