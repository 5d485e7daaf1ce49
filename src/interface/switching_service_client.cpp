#include "interface/switching_service_client.h"

#include "core/log.h"
#include "interface/c_interface.h"

namespace plx {
namespace {

constexpr char kLogTag[] = "usb_nonio";

}  // namespace

uint32_t SwitchingServiceClient::Switch(const std::string& devicePath, uint32_t mode) {
  uint16_t granted = 0;
  if (!os::StartSockets(kSocketsVersion, &granted)) return kInterfaceNoHandle;
  uint32_t status = kInterfaceNoHandle;
  if (granted == kSocketsVersion) status = Exchange(devicePath, mode);
  os::CleanupSockets();
  return status;
}

uint32_t SwitchingServiceClient::Exchange(const std::string& devicePath, uint32_t mode) {
  os::UniqueSocket socket(os::OpenTcpSocket());
  if (!socket) {
    PLX_LOG_ERROR(deviceId_, "SwitchUsingService - create socket error (%ld)",
                  static_cast<long>(os::SocketLastError()));
    return kInterfaceNoHandle;
  }
  if (!os::ConnectSocket(socket.get(), kSwitchingServiceAddress, kSwitchingServicePort, kWaitMs)) {
    PLX_LOG_ERROR(deviceId_, "SwitchUsingService - Connect server error (%d)",
                  static_cast<int>(os::SocketLastError()));
    return kInterfaceNoHandle;
  }
  ServiceRecord record = MakeServiceRequest(devicePath, mode);
  if (!SendRequest(socket.get(), record)) return kInterfaceNoHandle;
  return ReceiveReply(socket.get(), record);
}

// A send may take part of the record; the rest follows until all is out.
bool SwitchingServiceClient::SendRequest(os::SocketHandle socket, const ServiceRecord& request) {
  size_t sent = 0;
  while (sent < request.size()) {
    const int32_t now =
        os::SendSocket(socket, request.data() + sent, static_cast<uint32_t>(request.size() - sent));
    if (now <= 0) {
      PLX_LOG_ERROR(deviceId_, "SwitchUsingService - send data error (%d)",
                    static_cast<int>(os::SocketLastError()));
      return false;
    }
    sent += static_cast<size_t>(now);
  }
  PLX_LOG_INFO(deviceId_, "SwitchUsingService - send data succeed(%d bytes sent)",
               static_cast<int>(sent));
  return true;
}

// The reply goes into the request's buffer. TCP may hand it over in parts,
// so receives go on until the status word is in, within one bound for all.
uint32_t SwitchingServiceClient::ReceiveReply(os::SocketHandle socket, ServiceRecord& reply) {
  const uint32_t start = os::TickCount();
  size_t received = 0;
  uint32_t status = 0;
  while (!ServiceReplyStatus(reply, received, &status)) {
    const uint32_t waited = os::TickCount() - start;
    const int32_t now = os::ReceiveSocket(socket, reply.data() + received,
                                          static_cast<uint32_t>(reply.size() - received),
                                          waited < kWaitMs ? kWaitMs - waited : 0);
    if (now < 0) {
      PLX_LOG_ERROR(deviceId_, "SwitchUsingService - receive data failed(%d)",
                    static_cast<int>(os::SocketLastError()));
      return kInterfaceNoHandle;
    }
    if (now == 0) {
      if (received == 0) {
        PLX_LOG_ERROR(deviceId_, "SwitchUsingService - Service close the socket.");
      } else {
        PLX_LOG_ERROR(deviceId_, "SwitchUsingService - reply too short (%d bytes)",
                      static_cast<int>(received));
      }
      return kInterfaceNoHandle;
    }
    received += static_cast<size_t>(now);
  }
  PLX_LOG_INFO(deviceId_, "SwitchUsingService - receive data succeed(%d bytes received)",
               static_cast<int>(received));
  if (status == 0) return kInterfaceOk;
  PLX_LOG_ERROR(deviceId_, "SwitchUsingService - service MSD switch failed(%d)",
                static_cast<int>(status));
  return kInterfaceNoHandle;
}

}  // namespace plx
