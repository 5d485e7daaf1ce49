// The system's side of a connection on Windows: a named pipe opened for
// overlapped I/O, so that every wait also watches the stop event.
#pragma once

#include <windows.h>

#include "endpoint_connection.h"

namespace plxctl {

struct EndpointConnection::Handle {
  HANDLE pipe = INVALID_HANDLE_VALUE;  // owned: closed by the connection's destructor
  HANDLE stop = nullptr;               // manual reset, set by Shutdown(); owned
  HANDLE readDone = nullptr;           // the overlapped read's event; owned
  HANDLE writeDone = nullptr;          // the overlapped write's event; owned
};

// A handle for `pipe` with its events; nullptr (and `pipe` closed) when the
// system has no events left.
std::unique_ptr<EndpointConnection::Handle> MakeEndpointHandle(HANDLE pipe);

}  // namespace plxctl
