// The phone's side of every kind of function, played from outside: what the
// host sends arrives as the function's wire carries it, a script answers
// the next unit it expects, and an answer sent at any time reaches the host
// as the firmware's would (a request waiting at the device takes it). Also
// the loopback firmware of the ADB and WinUSB pipes.
#include <string>
#include <thread>
#include <vector>

#include "lab/drivers/adb_driver.h"
#include "lab/drivers/r3x_driver.h"
#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

// Plays both ends of a USB phone in one process. The host's end writes and reads through device
// handles, WinUSB or a socket. The phone's end is reached through the lab by port, interface
// number and, for the network function, TCP service: Received takes what the host sent, Script
// sets an answer in advance, and Respond sends one now. Received hands bytes over once, so a later
// check sees just what came since. A script has to be set before the write that it answers.
constexpr uint32_t kWaitMs = 10000;  // generous: a loaded machine
// Short, because the tests that use it expect the time-out and sit through the whole of it.
constexpr uint32_t kNoAnswerMs = 30;
constexpr uint16_t kPlayedService = 11000;
constexpr uint16_t kEchoService = 11001;

// USB interfaces of the "PLAY" phone, each with a function only the player
// answers (the echo service aside), and of the "ECHO" phone.
enum Function : int {
  // The values are the interface numbers in kPlayLab: PathOf builds the "mi_0N" part of a path
  // from them, and the lab's calls take them as the function. Renumber both together.
  kSerial = 0,
  kR3xBulk = 1,
  kR3xControl = 2,
  kAdb = 3,
  kWinUsb = 4,
  kNetwork = 5,
};
constexpr uint16_t kPacket = 64;  // every IN endpoint's wMaxPacketSize

// Interfaces 3 and 4 of "PLAY" and both interfaces of "ECHO" share the class "adb", so a class
// alone doesn't pick a pipe; the tests also look at the interface number or the product ID in the
// path.
constexpr char kPlayLab[] = R"({
  "controllers": [ { "ports": 4 } ],
  "models": [
    { "name": "PLAY", "vendorId": "f1a0", "product": "Played", "modes": [
      { "mode": 1, "productId": "6b01", "interfaces": [
        { "number": 0, "class": "ff", "driver": "diag", "classes": ["comport"] },
        { "number": 1, "class": "ff", "driver": "r3x", "firmware": "host", "classes": ["r3x"],
          "endpoints": [ { "address": "81" }, { "address": "01" } ] },
        { "number": 2, "class": "ff", "subclass": "03", "protocol": "01", "driver": "r3x",
          "firmware": "host", "classes": ["r3x"] },
        { "number": 3, "class": "ff", "driver": "adb", "firmware": "host", "classes": ["adb"],
          "endpoints": [ { "address": "82", "maxPacket": 64 }, { "address": "02" } ] },
        { "number": 4, "class": "ff", "driver": "winusb", "classes": ["adb"],
          "endpoints": [ { "address": "83", "maxPacket": 64 }, { "address": "03" } ] },
        { "number": 5, "class": "e0", "driver": "network", "service": "usb_rndis",
          "classes": ["ndis"], "network": { "table": "none", "services": [
            { "port": 11000, "answers": "host" }, { "port": 11001, "answers": "echo" } ] } }
      ] } ] },
    { "name": "ECHO", "vendorId": "f1a0", "product": "Loopback", "modes": [
      { "mode": 1, "productId": "6b02", "interfaces": [
        { "number": 0, "class": "ff", "driver": "adb", "firmware": "echo", "classes": ["adb"],
          "endpoints": [ { "address": "81", "maxPacket": 64 }, { "address": "01" } ] },
        { "number": 1, "class": "ff", "driver": "winusb", "firmware": "echo", "classes": ["adb"],
          "endpoints": [ { "address": "82", "maxPacket": 64 }, { "address": "02" } ] }
      ] } ] } ] })";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Multiplying by 7 alone would repeat every 256 bytes; the second term breaks that. Byte 0 is 0,
// while byte 256 is 1792 + 1 = 1793, which is 1 in eight bits, so a lost or swapped block shows up
// in a comparison.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// One overlapped request: started, then ended or still running.
struct Request {
  os::UniqueEvent done{os::CreateEvent(true, false)};
  // A pending request is completed through this structure and `out`, so the Request must stay
  // where it is until it has ended.
  os::Overlapped overlapped;
  Bytes out;
  // True only when the call succeeded at once. A request left running has false here and
  // os::kErrorIoPending in `error`, so check both before waiting.
  bool started = false;
  uint32_t error = 0;

  bool Ended() const { return os::WaitForEvent(done.get(), 0) == os::WaitResult::kSignaled; }
  bool WaitEnded() const {
    return os::WaitForEvent(done.get(), kWaitMs) == os::WaitResult::kSignaled;
  }
};

class PhoneSideTest : public LabTest {
 protected:
  static constexpr char kPort[] = "0.1";
  static constexpr char kEchoPort[] = "0.2";

  // Stands in for LabTest::SetUp rather than extending it, as this fixture loads its own lab. The
  // load comes first because Plug looks the model up by name.
  void SetUp() override {
    std::string error;
    auto spec = LabFileParser::ParseText(kPlayLab, &error);
    ASSERT_TRUE(spec) << error;
    lab.Load(*spec);
    ASSERT_EQ(lab.Plug(kPort, "PLAY", 1, "P1"), LabError::kOk);
  }
  // WinUSB handles go first, since each was bound to a device handle that must still be open when
  // it is freed.
  void TearDown() override {
    for (os::WinUsbHandle handle : winUsbs_) lab.WinUsbFree(handle);
    for (os::DeviceHandle handle : handles_) lab.CloseDevice(handle);
  }

  // Handles numbers 0 to 9 only, because the zero is fixed: 3 looks for "mi_03". The class name
  // must be one that InterfaceClassByName knows, as its result is dereferenced. An empty string
  // means that no path matched.
  std::string PathOf(const char* className, int number) {
    const std::string part = "mi_0" + std::to_string(number);
    for (const std::string& path : Paths(*InterfaceClassByName(className)))
      if (ToLower(path).find(part) != std::string::npos) return path;
    return {};
  }
  // A failed open is recorded with EXPECT, since ASSERT can't be used in a function that returns a
  // value. The caller then gets null, and TearDown has nothing to close for it.
  os::DeviceHandle Opened(const std::string& path, uint32_t flags) {
    os::DeviceHandle handle = Open(path, flags);
    EXPECT_NE(handle, nullptr) << path;
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }
  // WinUSB works on a handle opened for overlapped use, hence the flag, even where the later reads
  // and writes block.
  os::WinUsbHandle BoundWinUsb(const std::string& path) {
    os::WinUsbHandle handle = nullptr;
    EXPECT_TRUE(lab.WinUsbInitialize(Opened(path, os::kFileFlagOverlapped), &handle));
    if (handle != nullptr) winUsbs_.push_back(handle);
    return handle;
  }

  // Asks for at most 1 MiB and takes the bytes away: in the control test the second call returns
  // the last setup packet alone, not the earlier transfers again.
  Bytes Received(int function, uint32_t service = 0) {
    Bytes data;
    size_t needed = 0;
    EXPECT_EQ(lab.Received(kPort, function, service, 1 << 20, &data, &needed), LabError::kOk);
    return data;
  }

  // An R3X I/O control on an overlapped handle.
  void StartIoControl(os::DeviceHandle handle, uint32_t code, const Bytes& in, uint32_t outSize,
                      Request& request) {
    // Filled with a value other than zero, so that bytes the driver never wrote can't pass for
    // zeros in an answer.
    request.out.assign(outSize, 0xEE);
    request.overlapped.event = request.done.get();
    uint32_t returned = 0;
    request.started = lab.IoControl(handle, code, in.data(), static_cast<uint32_t>(in.size()),
                                    request.out.data(), outSize, &returned, &request.overlapped);
    // Read straight after the failed call, before another call can replace it.
    if (!request.started) request.error = os::LastError();
  }
  // The data after the count of an R3X transfer that ended.
  Bytes CountedData(os::DeviceHandle handle, Request& request) {
    // Doesn't wait, so the request must have ended already. The output is a four-byte
    // little-endian count followed by the data: 10 bytes returned means a count of 6 and 6 bytes
    // of data. Fewer than 4 bytes hold no count and give an empty result.
    uint32_t bytes = 0;
    EXPECT_TRUE(lab.GetOverlappedResult(handle, &request.overlapped, &bytes, false))
        << os::LastError();
    if (bytes < 4) return {};
    EXPECT_EQ(GetLe32(request.out.data()), bytes - 4);
    return Bytes(request.out.begin() + 4, request.out.begin() + bytes);
  }
  // Puts the length in little-endian order after the first byte, so 6 gives 02 06 00 00 00. For a
  // write it is the size of the frame appended after it, for a read the most data wanted.
  static Bytes BulkHeader(uint32_t length) {
    Bytes in = {0x02, 0, 0, 0, 0};
    PutLe32(&in[1], length);
    return in;
  }
  // Lays out the eight bytes of a USB setup packet, with its 16-bit fields in little-endian order.
  // Setup(0xC1, 0, 0, 2, 5) gives C1 00 00 00 02 00 05 00.
  static Bytes Setup(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     uint16_t length) {
    Bytes setup(8, 0);
    setup[0] = type;
    setup[1] = request;
    PutLe16(&setup[2], value);
    PutLe16(&setup[4], index);
    PutLe16(&setup[6], length);
    return setup;
  }

  // ADB pipes: a write, and a read of `length` that waits `timeoutMs`.
  void AdbWrite(os::DeviceHandle pipe, const Bytes& data) {
    // The block carries a pointer to the data, not the data itself. That holds here because the
    // call has no overlapped structure and finishes before `data` can go away.
    const AdbBulkBlock block{0, static_cast<uint32_t>(data.size()), data.data(), 0};
    uint32_t count = 0;
    uint32_t returned = 0;
    ASSERT_TRUE(lab.IoControl(pipe, AdbDriver::kIoctlBulkWrite, &block, sizeof block, &count,
                              sizeof count, &returned, nullptr));
    EXPECT_EQ(count, data.size());
  }
  bool AdbRead(os::DeviceHandle pipe, uint32_t length, uint32_t timeoutMs, Bytes* data) {
    // Unlike a write, which returns a count, a read returns the data itself in the output buffer.
    // A failed read leaves `data` empty, and the caller can ask os::LastError for the reason.
    const AdbBulkBlock block{timeoutMs, 0, nullptr, 0};
    data->assign(length, 0);
    uint32_t returned = 0;
    const bool read = lab.IoControl(pipe, AdbDriver::kIoctlBulkRead, &block, sizeof block,
                                    data->data(), length, &returned, nullptr);
    data->resize(read ? returned : 0);
    return read;
  }

  std::vector<os::DeviceHandle> handles_;
  std::vector<os::WinUsbHandle> winUsbs_;
};

TEST_F(PhoneSideTest, SerialBytesAreTheWire) {
  os::DeviceHandle port = Opened(PathOf("comport", kSerial), 0);
  // As with Windows COMMTIMEOUTS, the two maximum values with a constant make a read return as
  // soon as some bytes are there and wait up to the constant for the first. Without them, the
  // 16-byte reads below would not end at 4 bytes.
  const os::CommTimeouts timeouts{os::kMaxDword, os::kMaxDword, kWaitMs, 0, 0};
  ASSERT_TRUE(lab.SetCommTimeouts(port, timeouts));
  // The expected bytes are just the start of what the host sends: "AT" is answered although the
  // write is "AT+X" and a carriage return.
  ASSERT_EQ(lab.Script(kPort, kSerial, 0, Text("AT"), Text("OK\r\n")), LabError::kOk);
  const Bytes command = Text("AT+X\r");
  uint32_t written = 0;
  ASSERT_TRUE(lab.WriteFile(port, command.data(), 5, &written, nullptr));
  EXPECT_EQ(Received(kSerial), command);
  uint8_t buffer[16] = {};
  uint32_t read = 0;
  ASSERT_TRUE(lab.ReadFile(port, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(Bytes(buffer, buffer + read), Text("OK\r\n"));
  // Sent with no command before it, as a phone reports an incoming call.
  ASSERT_EQ(lab.Respond(kPort, kSerial, 0, Text("RING")), LabError::kOk);
  ASSERT_TRUE(lab.ReadFile(port, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(Bytes(buffer, buffer + read), Text("RING"));
}

// A bulk read that finds nothing waits at the device and takes the answer
// when it comes; a shorter read leaves the rest of it for the next.
TEST_F(PhoneSideTest, R3xBulkReadWaitingAtTheDeviceTakesTheAnswer) {
  os::DeviceHandle file = Opened(PathOf("r3x", kR3xBulk), os::kFileFlagOverlapped);
  const Bytes frame = {0x00, 0x07, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00};
  Bytes in = BulkHeader(static_cast<uint32_t>(frame.size()));
  in.insert(in.end(), frame.begin(), frame.end());
  Request write;
  StartIoControl(file, R3xDriver::kIoctlBulkWrite, in, 0, write);
  ASSERT_TRUE(write.started) << write.error;
  EXPECT_EQ(Received(kR3xBulk), frame);

  Request read;
  StartIoControl(file, R3xDriver::kIoctlBulkRead, BulkHeader(6), 4102, read);
  // The request has to be pending before Respond is called; otherwise the test would only show
  // that a later read finds a stored answer.
  ASSERT_EQ(read.error, os::kErrorIoPending);
  EXPECT_FALSE(read.Ended());
  const Bytes answer = {0x80, 0x07, 0x80, 0x00, 0x00, 0x02, 0x00, 0x00, 0xAA, 0xBB};
  ASSERT_EQ(lab.Respond(kPort, kR3xBulk, 0, answer), LabError::kOk);
  ASSERT_TRUE(read.WaitEnded());
  // The read asked for 6 of the answer's 10 bytes. The other 4 stay queued, and the next read gets
  // them at once although it asks for 4096.
  EXPECT_EQ(CountedData(file, read), Bytes(answer.begin(), answer.begin() + 6));

  Request rest;
  StartIoControl(file, R3xDriver::kIoctlBulkRead, BulkHeader(4096), 4102, rest);
  ASSERT_TRUE(rest.started) << rest.error;
  EXPECT_EQ(CountedData(file, rest), Bytes(answer.begin() + 6, answer.end()));
}

TEST_F(PhoneSideTest, R3xBulkScriptAnswersTheFrameItExpects) {
  os::DeviceHandle file = Opened(PathOf("r3x", kR3xBulk), os::kFileFlagOverlapped);
  ASSERT_EQ(lab.Script(kPort, kR3xBulk, 0, {0x00, 0x09}, {0x80, 0x09, 0x60, 0, 0, 0, 0, 0}),
            LabError::kOk);
  Bytes in = BulkHeader(8);
  const Bytes frame = {0x00, 0x09, 0x00, 0x43, 0x00, 0x00, 0x00, 0x00};
  in.insert(in.end(), frame.begin(), frame.end());
  Request write;
  StartIoControl(file, R3xDriver::kIoctlBulkWrite, in, 0, write);
  Request read;
  StartIoControl(file, R3xDriver::kIoctlBulkRead, BulkHeader(4096), 4102, read);
  // No wait is needed: the script answered during the write, so the read finds its data and ends
  // in the call itself.
  ASSERT_TRUE(read.started) << read.error;
  EXPECT_EQ(CountedData(file, read), (Bytes{0x80, 0x09, 0x60, 0, 0, 0, 0, 0}));
}

// The control path's wire is its setup packets (and OUT data); an answer
// is the data stage of the next IN transfer, cut to its wLength.
TEST_F(PhoneSideTest, R3xControlTransfersAreSetupPacketsAndDataStages) {
  os::DeviceHandle file = Opened(PathOf("r3x", kR3xControl), os::kFileFlagOverlapped);
  const Bytes frame = {0x00, 0x01, 0x00, 0x42, 0, 0, 0, 0, 0, 0, 0, 0};
  // The top bit of the first byte gives the direction: clear in 0x41 for data to the phone, set in
  // 0xC1 below for data from it. The 12-byte frame follows the 8-byte packet, whose length field
  // must match it.
  Bytes command = Setup(0x41, 2, 0, kR3xControl, static_cast<uint16_t>(frame.size()));
  command.insert(command.end(), frame.begin(), frame.end());
  Request write;
  StartIoControl(file, R3xDriver::kIoctlControl, command, 4, write);
  ASSERT_TRUE(write.started) << write.error;

  const Bytes status = Setup(0xC1, 0, 0, kR3xControl, 5);
  Request poll;
  StartIoControl(file, R3xDriver::kIoctlControl, status, 4102, poll);
  ASSERT_EQ(poll.error, os::kErrorIoPending);
  // The poll's setup packet is already on the wire while its data stage still waits, so 20 bytes
  // of command and 8 of status request are expected.
  Bytes expected = command;
  expected.insert(expected.end(), status.begin(), status.end());
  EXPECT_EQ(Received(kR3xControl), expected);
  // Six bytes answer a request for five. The sixth is dropped, not kept for the next transfer as
  // on the bulk pipe: the record read below gets its records alone.
  ASSERT_EQ(lab.Respond(kPort, kR3xControl, 0, {0x00, 0x01, 0x00, 0x0C, 0x99, 0x99}),
            LabError::kOk);
  ASSERT_TRUE(poll.WaitEnded());
  EXPECT_EQ(CountedData(file, poll), (Bytes{0x00, 0x01, 0x00, 0x0C, 0x99}));

  // A script keyed on the record read's setup packet answers it at once.
  const Bytes recordRead = Setup(0xC1, 1, 1, kR3xControl, 64);
  const Bytes records = {0, 1, 0, 0, 0x00, 0x02, 0xAB, 0xCD};
  // Keyed on the first two bytes of the setup packet. The request number 1 sets the record read
  // apart from the status poll, which has 0 there.
  ASSERT_EQ(lab.Script(kPort, kR3xControl, 0, {0xC1, 0x01}, records), LabError::kOk);
  Request read;
  StartIoControl(file, R3xDriver::kIoctlControl, recordRead, 4102, read);
  ASSERT_TRUE(read.started) << read.error;
  EXPECT_EQ(CountedData(file, read), records);
  EXPECT_EQ(Received(kR3xControl), recordRead);
}

TEST_F(PhoneSideTest, AdbPipesCarryTransfersInPackets) {
  const std::string path = PathOf("adb", kAdb);
  os::DeviceHandle writePipe = Opened(path + "\\BulkWrite", 0);
  os::DeviceHandle readPipe = Opened(path + "\\BulkRead", 0);
  AdbWrite(writePipe, Text("CNXN"));
  EXPECT_EQ(Received(kAdb), Text("CNXN"));
  Bytes data;
  // Nothing has been answered yet, so the read runs into its own time-out, which the driver
  // reports as a semaphore time-out.
  EXPECT_FALSE(AdbRead(readPipe, kPacket, kNoAnswerMs, &data));
  EXPECT_EQ(os::LastError(), os::kErrorSemTimeout);

  // A read takes the answer whether it waits for it already or comes after.
  const Bytes answer = Pattern(kPacket * 2 + 10);
  Bytes first;
  std::thread reader([&] { AdbRead(readPipe, kPacket, kWaitMs, &first); });
  // Waiting for zero bytes asks nothing of the host, so it doesn't prove that the reader has
  // started. The checks hold in either order.
  ASSERT_EQ(lab.WaitReceived(kPort, kAdb, 0, 0, kWaitMs), LabError::kOk);
  ASSERT_EQ(lab.Respond(kPort, kAdb, 0, answer), LabError::kOk);
  // The join must come before `first` is looked at and before the second read, which could
  // otherwise take the start of the answer.
  reader.join();
  EXPECT_EQ(first, Bytes(answer.begin(), answer.begin() + kPacket));
  ASSERT_TRUE(AdbRead(readPipe, kPacket * 4, kWaitMs, &data));
  EXPECT_EQ(data, Bytes(answer.begin() + kPacket, answer.end()));

  ASSERT_EQ(lab.Script(kPort, kAdb, 0, Text("OPEN"), Text("OKAY")), LabError::kOk);
  AdbWrite(writePipe, Text("OPEN shell:"));
  ASSERT_TRUE(AdbRead(readPipe, kPacket, kWaitMs, &data));
  EXPECT_EQ(data, Text("OKAY"));
}

TEST_F(PhoneSideTest, WinUsbPipeReadWaitingTakesTheAnswer) {
  os::WinUsbHandle winUsb = BoundWinUsb(PathOf("adb", kWinUsb));
  ASSERT_NE(winUsb, nullptr);
  const Bytes command = Text("getvar:x");
  uint32_t written = 0;
  // 0x03 and 0x83 are the two endpoints that kPlayLab gives this interface; the top bit marks the
  // one towards the host.
  ASSERT_TRUE(lab.WinUsbWritePipe(winUsb, 0x03, command.data(), 8, &written, nullptr));
  EXPECT_EQ(Received(kWinUsb), command);

  Request read;
  // Filled in by hand because StartIoControl serves I/O controls, not WinUSB calls. The buffer
  // holds 128 bytes, but the 67-byte answer ends in a short packet, which completes the read
  // before it is full.
  read.out.assign(kPacket * 2, 0);
  read.overlapped.event = read.done.get();
  uint32_t transferred = 0;
  EXPECT_FALSE(lab.WinUsbReadPipe(winUsb, 0x83, read.out.data(), kPacket * 2, &transferred,
                                  &read.overlapped));
  ASSERT_EQ(os::LastError(), os::kErrorIoPending);
  const Bytes answer = Pattern(kPacket + 3);
  ASSERT_EQ(lab.Respond(kPort, kWinUsb, 0, answer), LabError::kOk);
  ASSERT_TRUE(read.WaitEnded());
  ASSERT_TRUE(lab.WinUsbGetOverlappedResult(winUsb, &read.overlapped, &transferred, false));
  EXPECT_EQ(Bytes(read.out.begin(), read.out.begin() + transferred), answer);
}

// A service's bytes go through a real connection; the player's answer
// reaches the host's receive, a script answers what it expects, and the
// echo service's side records what its firmware answers.
TEST_F(PhoneSideTest, NetworkServiceBytesGoThroughTheConnection) {
  std::string host;
  std::string device;
  ASSERT_EQ(lab.NetworkAddresses(kPort, kNetwork, &host, &device), LabError::kOk);
  ASSERT_TRUE(os::StartSockets(0x0202));
  {
    os::UniqueSocket socket(os::OpenTcpSocket());
    ASSERT_TRUE(os::ConnectSocket(socket.get(), device.c_str(), kPlayedService, kWaitMs));
    ASSERT_EQ(os::SendSocket(socket.get(), "hello", 5), 5);
    // A send returns once the bytes are handed to the network stack, perhaps before the phone's
    // side has them, so Received must not be called without this wait.
    ASSERT_EQ(lab.WaitReceived(kPort, kNetwork, kPlayedService, 5, kWaitMs), LabError::kOk);
    EXPECT_EQ(Received(kNetwork, kPlayedService), Text("hello"));
    ASSERT_EQ(lab.Respond(kPort, kNetwork, kPlayedService, Text("world")), LabError::kOk);
    char buffer[16] = {};
    ASSERT_EQ(os::ReceiveSocket(socket.get(), buffer, sizeof buffer, kWaitMs), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");

    ASSERT_EQ(lab.Script(kPort, kNetwork, kPlayedService, Text("ping"), Text("pong")),
              LabError::kOk);
    ASSERT_EQ(os::SendSocket(socket.get(), "ping", 4), 4);
    ASSERT_EQ(os::ReceiveSocket(socket.get(), buffer, sizeof buffer, kWaitMs), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
  }
  {
    os::UniqueSocket socket(os::OpenTcpSocket());
    ASSERT_TRUE(os::ConnectSocket(socket.get(), device.c_str(), kEchoService, kWaitMs));
    ASSERT_EQ(os::SendSocket(socket.get(), "abc", 3), 3);
    char buffer[8] = {};
    ASSERT_EQ(os::ReceiveSocket(socket.get(), buffer, sizeof buffer, kWaitMs), 3);
    // Needs no wait: the echo has come back, so the phone's side has already had the bytes.
    EXPECT_EQ(Received(kNetwork, kEchoService), Text("abc"));
  }
  os::CleanupSockets();
  // The network function is addressed by service port. Neither 0 nor 12345 is among the services
  // in kPlayLab, and the lab answers as it does for a missing interface.
  EXPECT_EQ(lab.Respond(kPort, kNetwork, 0, Text("x")), LabError::kNoInterface);
  EXPECT_EQ(lab.Respond(kPort, kNetwork, 12345, Text("x")), LabError::kNoInterface);
}

TEST_F(PhoneSideTest, WaitForTheHostsBytesEndsAtItsTimeOut) {
  // Only the first call times out, as its interface exists but the host sent nothing. "PLAY" has
  // no interface 9 and port 0.4 holds no phone, and those get errors of their own.
  EXPECT_EQ(lab.WaitReceived(kPort, kR3xBulk, 0, 1, kNoAnswerMs), LabError::kTimedOut);
  EXPECT_EQ(lab.WaitReceived(kPort, 9, 0, 1, kNoAnswerMs), LabError::kNoInterface);
  EXPECT_EQ(lab.WaitReceived("0.4", kR3xBulk, 0, 1, kNoAnswerMs), LabError::kPortEmpty);
}

// The echo firmware: a write of any length comes back whole, in packets of
// the IN endpoint's size, each write as one transfer.
TEST_F(PhoneSideTest, EchoFirmwareReturnsWritesOfAnyLength) {
  ASSERT_EQ(lab.Plug(kEchoPort, "ECHO", 1, "E1"), LabError::kOk);
  std::string adb;
  std::string winUsbPath;
  for (const std::string& path : Paths(*InterfaceClassByName("adb"))) {
    const std::string lower = ToLower(path);
    // The "PLAY" phone is still plugged in and has "adb" interfaces too, so the product ID picks
    // out the echo phone's pair.
    if (lower.find("pid_6b02") == std::string::npos) continue;
    (lower.find("mi_00") != std::string::npos ? adb : winUsbPath) = path;
  }
  ASSERT_FALSE(adb.empty());
  ASSERT_FALSE(winUsbPath.empty());
  os::DeviceHandle writePipe = Opened(adb + "\\BulkWrite", 0);
  os::DeviceHandle readPipe = Opened(adb + "\\BulkRead", 0);
  os::WinUsbHandle winUsb = BoundWinUsb(winUsbPath);
  ASSERT_NE(winUsb, nullptr);
  const uint32_t timeout = kWaitMs;
  // WinUSB reads have no time-out by default, and those in the loop block, so a lost answer would
  // hang the test without this bound.
  ASSERT_TRUE(
      lab.WinUsbSetPipePolicy(winUsb, 0x82, os::kPipeTransferTimeout, sizeof timeout, &timeout));

  // The sizes lie around a packet's edge, where a transfer's end is hardest to tell. 100000 leaves
  // a short last packet of 32 bytes, while 3 MiB is exactly 48 reads of 65536.
  for (size_t size : {size_t{0}, size_t{1}, size_t{kPacket - 1}, size_t{kPacket},
                      size_t{kPacket + 1}, size_t{100000}, size_t{3 << 20}}) {
    SCOPED_TRACE(size);
    const Bytes data = Pattern(size);
    AdbWrite(writePipe, data);
    Bytes back;
    Bytes chunk;
    // Reads of whole packets: each ends full or at the transfer's end.
    do {
      ASSERT_TRUE(AdbRead(readPipe, kPacket * 1024, kWaitMs, &chunk));
      back.insert(back.end(), chunk.begin(), chunk.end());
    } while (chunk.size() == kPacket * 1024u && back.size() < size);
    // Only a read that came back full at the very end leaves the closing empty packet behind, here
    // for 3 MiB. With 64 bytes the 65536-byte read has room left and takes the empty packet
    // itself. Left unread, it would be the next size's first answer.
    if (size % kPacket == 0 && size % (kPacket * 1024) == 0 && size > 0) {
      ASSERT_TRUE(AdbRead(readPipe, kPacket, kWaitMs, &chunk));  // the zero-length packet
      EXPECT_TRUE(chunk.empty());
    }
    EXPECT_EQ(back, data);

    uint32_t written = 0;
    ASSERT_TRUE(lab.WinUsbWritePipe(winUsb, 0x02, data.data(), static_cast<uint32_t>(size),
                                    &written, nullptr));
    // The spare packet lets one read reach the transfer's end. With a buffer of exactly 64 bytes
    // for 64 bytes of data, the read would end full and leave the empty packet for the next round.
    Bytes whole(size + kPacket);
    uint32_t transferred = 0;
    ASSERT_TRUE(lab.WinUsbReadPipe(winUsb, 0x82, whole.data(), static_cast<uint32_t>(whole.size()),
                                   &transferred, nullptr));
    whole.resize(transferred);
    EXPECT_EQ(whole, data);
  }
}

}  // namespace
}  // namespace plx::lab::testing
