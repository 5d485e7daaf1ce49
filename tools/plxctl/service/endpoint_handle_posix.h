// The system's side of a connection on POSIX: its socket.
#pragma once

#include "endpoint_connection.h"

namespace plxctl {

struct EndpointConnection::Handle {
  int fd = -1;  // owned: closed by the connection's destructor
};

}  // namespace plxctl
