// A client of the endpoint's tests that speaks the protocol by hand: bytes
// in, the records that come back and how the connection ended.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint_connection.h"
#include "local_endpoint.h"
#include "service_protocol.h"
#include "service_test_backend.h"

namespace plxctl::test {

struct Reply {
  std::vector<ServiceProtocol::Record> records;
  EndpointConnection::ReadResult last = EndpointConnection::ReadResult::kFailed;
};

inline Reply ReadAll(EndpointConnection& connection) {
  Reply reply;
  EndpointConnection::ReadLimits limits;
  limits.max = ServiceProtocol::kMaxLine;
  limits.deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    std::string line;
    reply.last = connection.ReadLine(limits, line);
    if (reply.last != EndpointConnection::ReadResult::kLine) return reply;
    reply.records.push_back(ServiceProtocol::ParseRecord(line));
  }
}

inline std::unique_ptr<EndpointConnection> MustConnect(const std::string& directory) {
  std::string error;
  std::unique_ptr<EndpointConnection> connection = LocalEndpoint::Connect(directory, error);
  EXPECT_TRUE(connection) << "no service for " << directory << ": " << error;
  return connection;
}

// `bytes` sent as they are (a refused request may find the connection
// closed before all are sent), and all that comes back.
inline Reply Exchange(const std::string& directory, const std::string& bytes) {
  std::unique_ptr<EndpointConnection> connection = MustConnect(directory);
  if (!connection) return {};
  connection->WriteAll(bytes);
  return ReadAll(*connection);
}

}  // namespace plxctl::test
