// The phone's QC diagnostic firmware: what it answers to each request, and
// how its replies reach the host through the diagnostic port when a fault
// is set. Requests are framed and replies checked with the library's own
// framing code, which the firmware does not share.
#include "lab/firmware/qc_diag_responder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command/crc16_x25.h"
#include "command/hdlc_framing.h"
#include "lab_fixture.h"
#include "os/port.h"
#include "plx/plx_lab.h"

namespace plx::lab::testing {
namespace {

// `crcXor` spoils the CRC.
Bytes Frame(const Bytes& packet, uint16_t crcXor = 0) {
  Bytes plain = packet;
  const uint16_t crc = Crc16X25Reference(plain.data(), plain.size()) ^ crcXor;
  plain.push_back(static_cast<uint8_t>(crc));
  plain.push_back(static_cast<uint8_t>(crc >> 8));
  Bytes framed(StuffedCapacity(plain.size()));
  framed.resize(StuffReference(plain.data(), plain.size(), framed.data()));
  framed.push_back(kHdlcFlag);
  return framed;
}

// The packets of the frames in `bytes`; none when any frame is broken.
std::optional<std::vector<Bytes>> Packets(const Bytes& bytes) {
  std::vector<Bytes> packets;
  Bytes body;
  for (uint8_t b : bytes) {
    if (b != kHdlcFlag) {
      body.push_back(b);
      continue;
    }
    Bytes packet(body.size());
    size_t size = 0;
    if (UnstuffReference(body.data(), body.size(), packet.data(), &size) != UnstuffStatus::kOk)
      return std::nullopt;
    if (size < 2 || Crc16X25Reference(packet.data(), size) != kCrc16X25GoodResidue)
      return std::nullopt;
    packet.resize(size - 2);
    packets.push_back(packet);
    body.clear();
  }
  if (!body.empty()) return std::nullopt;
  return packets;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes NvRequest(uint8_t code, uint16_t item, uint8_t fill) {
  Bytes request(133, 0);
  request[0] = code;
  request[1] = static_cast<uint8_t>(item);
  request[2] = static_cast<uint8_t>(item >> 8);
  std::fill(request.begin() + 3, request.begin() + 131, fill);
  return request;
}

Bytes NvReply(const Bytes& request, uint16_t status) {
  Bytes reply = request;
  reply[131] = static_cast<uint8_t>(status);
  reply[132] = static_cast<uint8_t>(status >> 8);
  return reply;
}

struct Exchange {
  Bytes request;  // a packet, framed before it is sent
  Bytes reply;    // the packet expected back
};

struct DialogueCase {
  const char* name;
  std::vector<Exchange> exchanges;
};

const Bytes kVersionReply = Join({0x00}, Text("Dec 01 202612:00:00Nov 20 202609:30:00LABDIAG1"));
const Bytes kNvWrite = NvRequest(0x27, 0x0102, 0xA5);
const Bytes kNvRead = NvRequest(0x26, 0x0102, 0x00);

const DialogueCase kDialogues[] = {
    {"version", {{{0x00}, kVersionReply}}},
    {"serial number", {{{0x01}, {0x01, 0x78, 0x56, 0x34, 0x12}}}},
    {"status of an online phone", {{{0x0C}, {0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00}}}},
    {"unknown command echoed after 0x13", {{{0x99, 0x01, 0x7E}, {0x13, 0x99, 0x01, 0x7E}}}},
    {"known command of the wrong length", {{{0x0C, 0x00}, {0x15, 0x0C, 0x00}}}},
    {"subsystem loopback",
     {{{0x4B, 0x12, 0x34, 0x00, 0xAA, 0x7D}, {0x4B, 0x12, 0x34, 0x00, 0xAA, 0x7D}}}},
    {"unknown subsystem", {{{0x4B, 0x13, 0x34, 0x00}, {0x13, 0x4B, 0x13, 0x34, 0x00}}}},
    {"unknown command of a subsystem",
     {{{0x4B, 0x12, 0x35, 0x00}, {0x13, 0x4B, 0x12, 0x35, 0x00}}}},
    {"subsystem header cut short", {{{0x4B, 0x12}, {0x15, 0x4B, 0x12}}}},
    {"mode out of range", {{{0x29, 0x07, 0x00}, {0x14, 0x29, 0x07, 0x00}}}},
    {"reset while online", {{{0x29, 0x02, 0x00}, {0x18, 0x29, 0x02, 0x00}}}},
    {"reset from offline",
     {{{0x29, 0x01, 0x00}, {0x29, 0x01, 0x00}},
      {{0x0C}, {0x0C, 0x01, 0x00, 0x3C, 0x00, 0x01}},
      {{0x29, 0x02, 0x00}, {0x29, 0x02, 0x00}},
      {{0x0C}, {0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00}}}},
    {"security code with a letter",
     {{Join({0x41}, Text("00000A")), Join({0x14, 0x41}, Text("00000A"))}}},
    {"NV write before the security code", {{kNvWrite, Join({0x42}, kNvWrite)}}},
    {"NV write after a wrong code",
     {{Join({0x41}, Text("123456")), {0x41, 0x00}}, {kNvWrite, Join({0x42}, kNvWrite)}}},
    {"NV item never written", {{kNvRead, NvReply(kNvRead, 5)}}},
    {"NV write then read",
     {{Join({0x41}, Text("000000")), {0x41, 0x01}},
      {kNvWrite, NvReply(kNvWrite, 0)},
      {kNvRead, NvReply(NvRequest(0x26, 0x0102, 0xA5), 0)}}},
};

TEST(QcDiagResponder, AnswersEachRequestWithItsReplyOrRejection) {
  for (const auto& c : kDialogues) {
    SCOPED_TRACE(c.name);
    QcDiagResponder firmware;
    for (const auto& exchange : c.exchanges) {
      const Bytes request = Frame(exchange.request);
      const Bytes answer = firmware.OnHostBytes(request.data(), request.size());
      EXPECT_EQ(Packets(answer), (std::vector<Bytes>{exchange.reply}));
    }
  }
}

struct RawCase {
  const char* name;
  Bytes sent;
  std::vector<Bytes> replies;
};

Bytes WithoutFlag(Bytes frame) {
  frame.pop_back();
  return frame;
}

Bytes FirstHalf(const Bytes& frame) {
  return Bytes(frame.begin(), frame.begin() + frame.size() / 2);
}

Bytes SecondHalf(const Bytes& frame) {
  return Bytes(frame.begin() + frame.size() / 2, frame.end());
}

const RawCase kRawCases[] = {
    {"wrong CRC", Frame({0x0C}, 0x8000), {{0x13}}},
    {"escape before the flag", {0x0C, 0x7D, 0x7E}, {{0x15}}},
    {"shorter than a CRC", {0x0C, 0x7E}, {{0x15}}},
    {"CRC and nothing else", Frame({}), {{0x15}}},
    {"empty frame before a request",
     Join({0x7E}, Frame({0x0C})),
     {{0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00}}},
    {"two requests in one write",
     Join(Frame({0x0C}), Frame({0x99})),
     {{0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00}, {0x13, 0x99}}},
    {"no flag yet", WithoutFlag(Frame({0x0C})), {}},
    {"frame longer than the firmware takes", Join(Bytes(5000, 0x01), {0x7E}), {{0x15}}},
};

TEST(QcDiagResponder, AnswersBrokenFramesWithRejections) {
  for (const auto& c : kRawCases) {
    SCOPED_TRACE(c.name);
    QcDiagResponder firmware;
    const Bytes answer = firmware.OnHostBytes(c.sent.data(), c.sent.size());
    EXPECT_EQ(Packets(answer), c.replies);
  }
}

TEST(QcDiagResponder, TakesARequestThatArrivesInPieces) {
  QcDiagResponder firmware;
  const Bytes request = Frame({0x4B, 0x12, 0x34, 0x00, 0x7E, 0x7D});
  Bytes answer;
  for (uint8_t b : request) {
    EXPECT_TRUE(answer.empty());
    answer = firmware.OnHostBytes(&b, 1);
  }
  EXPECT_EQ(Packets(answer), (std::vector<Bytes>{{0x4B, 0x12, 0x34, 0x00, 0x7E, 0x7D}}));
  // A frame after an overlong one is taken again.
  const Bytes overlong(QcDiagResponder::kFrameLimit + 1, 0x01);
  EXPECT_TRUE(firmware.OnHostBytes(overlong.data(), overlong.size()).empty());
  const Bytes close = Join({0x7E}, Frame({0x0C}));
  EXPECT_EQ(Packets(firmware.OnHostBytes(close.data(), close.size())),
            (std::vector<Bytes>{{0x15}, {0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00}}));
}

// An NV write that goes to the flash keeps the phone busy: its reply comes
// late, and the answers to what the host sent meanwhile come after it, in
// order. A write the phone refuses is answered at once.
TEST(QcDiagResponder, SlowNvWriteAnswersLateAndWhatCameMeanwhileAfterIt) {
  QcDiagResponder firmware;
  firmware.SetReplyFaults(PLX_LAB_DIAG_SLOW_NV_WRITE);
  const auto send = [&](const Bytes& packet) {
    const Bytes frame = Frame(packet);
    return firmware.OnHostBytes(frame.data(), frame.size());
  };
  EXPECT_EQ(Packets(send(kNvWrite)), (std::vector<Bytes>{Join({0x42}, kNvWrite)}));
  EXPECT_FALSE(firmware.TakeLater());
  EXPECT_EQ(Packets(send(Join({0x41}, Text("000000")))), (std::vector<Bytes>{{0x41, 0x01}}));
  EXPECT_TRUE(send(kNvWrite).empty());
  std::optional<LaterBytes> written = firmware.TakeLater();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->pauseMs, QcDiagResponder::kSlowNvWriteMs);
  EXPECT_EQ(Packets(written->bytes), (std::vector<Bytes>{NvReply(kNvWrite, 0)}));
  EXPECT_TRUE(send({0x0C}).empty());
  std::optional<LaterBytes> status = firmware.TakeLater();
  ASSERT_TRUE(status);
  EXPECT_GE(status->pauseMs, QcDiagResponder::kAfterBusyMs);
  EXPECT_LE(status->pauseMs, QcDiagResponder::kSlowNvWriteMs + QcDiagResponder::kAfterBusyMs);
  EXPECT_EQ(Packets(status->bytes), (std::vector<Bytes>{{0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00}}));
}

// The firmware behind a phone's diagnostic port, read from the host's side.
constexpr const char* kDiagLab = R"({
  "models": [ { "name": "D1", "vendorId": "f1a0", "product": "D1 Phone",
    "modes": [ { "mode": 1, "productId": "61f0", "interfaces": [
      { "number": 0, "class": "ff", "text": "Diag", "driver": "qcdiag", "classes": ["comport"] },
      { "number": 1, "class": "ff", "text": "Diag 2", "driver": "qcdiag", "classes": ["comport"] }
    ] } ] } ],
  "plugged": [ { "port": "0.1", "model": "D1" } ]
})";

class DiagPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto spec = LabFileParser::ParseText(kDiagLab, &error);
    ASSERT_TRUE(spec) << error;
    lab.Load(*spec);
    port = OpenDiag("mi_00");
    ASSERT_NE(port, nullptr);
    // The diagnostic port's time-outs, with a short total for silent phones.
    ASSERT_TRUE(lab.SetCommTimeouts(port, os::CommTimeouts{100, 0, 400, 2, 8000}));
  }
  void TearDown() override { lab.CloseDevice(port); }

  os::DeviceHandle OpenDiag(const std::string& part) {
    os::DeviceInfoSet set = lab.GetClassDevs(&kComPortInterfaceClass, nullptr, 0,
                                             os::kDigcfPresent | os::kDigcfDeviceInterface);
    os::DeviceHandle handle = nullptr;
    os::DeviceInterfaceData data;
    for (uint32_t i = 0;
         handle == nullptr && lab.EnumDeviceInterfaces(set, kComPortInterfaceClass, i, &data);
         ++i) {
      uint32_t size = 0;
      lab.GetDeviceInterfaceDetail(set, data, nullptr, 0, &size);
      std::vector<uint8_t> detail(size, 0);
      uint32_t cbSize = os::kInterfaceDetailCbSize;
      std::memcpy(detail.data(), &cbSize, sizeof(cbSize));
      if (!lab.GetDeviceInterfaceDetail(set, data, detail.data(), size, nullptr)) continue;
      std::string path(reinterpret_cast<char*>(detail.data()) + os::kInterfaceDetailPathOffset);
      if (path.find(part) != std::string::npos)
        handle = lab.OpenDevice(path.c_str(), os::kGenericRead | os::kGenericWrite,
                                os::kFileShareRead | os::kFileShareWrite, os::kOpenExisting, 0);
    }
    lab.DestroyDeviceInfoList(set);
    return handle;
  }

  void Send(const Bytes& packet) {
    const Bytes framed = Frame(packet);
    uint32_t written = 0;
    ASSERT_TRUE(lab.WriteFile(port, framed.data(), static_cast<uint32_t>(framed.size()), &written,
                              nullptr));
    ASSERT_EQ(written, framed.size());
  }

  Bytes Read() {
    Bytes buffer(4096);
    uint32_t read = 0;
    EXPECT_TRUE(
        lab.ReadFile(port, buffer.data(), static_cast<uint32_t>(buffer.size()), &read, nullptr));
    buffer.resize(read);
    return buffer;
  }

  void SetDiagFault(int usbInterface, uint32_t mask) {
    lab.AddFault(Fault{FaultKind::kDiagReply, "0.1", usbInterface, mask});
  }

  LabDeviceStack lab;
  os::DeviceHandle port = nullptr;
};

const Bytes kStatusRequest = {0x0C};
const Bytes kStatusReply = {0x0C, 0x01, 0x00, 0x3C, 0x00, 0x00};

struct FaultCase {
  const char* name;
  uint32_t mask;
  Bytes firstRead;   // what one read after the request gives
  Bytes secondRead;  // what the next read gives
};

const Bytes kGoodFrame = Frame(kStatusReply);
// The firmware flips the lowest bit.
const Bytes kBadCrcFrame = Frame(kStatusReply, 0x0001);
const Bytes kEventFrame = Frame({0x60, 0x00, 0x01, 0x00});

const FaultCase kFaultCases[] = {
    {"none", 0, kGoodFrame, {}},
    {"bad CRC", PLX_LAB_DIAG_BAD_CRC, kBadCrcFrame, {}},
    {"no closing flag", PLX_LAB_DIAG_NO_FLAG, WithoutFlag(kGoodFrame), {}},
    {"split", PLX_LAB_DIAG_SPLIT, FirstHalf(kGoodFrame), SecondHalf(kGoodFrame)},
    {"two frames", PLX_LAB_DIAG_TWO_FRAMES, Join(kGoodFrame, kEventFrame), {}},
    {"silent", PLX_LAB_DIAG_SILENT, {}, {}},
    {"bad CRC and split", PLX_LAB_DIAG_BAD_CRC | PLX_LAB_DIAG_SPLIT, FirstHalf(kGoodFrame),
     SecondHalf(kBadCrcFrame)},
};

TEST_F(DiagPortTest, EachReplyFaultReachesTheHostAsAPhoneSendsIt) {
  for (const auto& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    lab.ClearFaults("");
    SetDiagFault(0, c.mask);
    Send(kStatusRequest);
    EXPECT_EQ(Read(), c.firstRead);
    EXPECT_EQ(Read(), c.secondRead);
  }
}

TEST_F(DiagPortTest, AFaultOfAnotherFunctionLeavesThisOneAlone) {
  SetDiagFault(1, PLX_LAB_DIAG_SILENT | PLX_LAB_DIAG_BAD_CRC);
  Send(kStatusRequest);
  EXPECT_EQ(Read(), kGoodFrame);
  // Masks set one by one add up.
  SetDiagFault(0, PLX_LAB_DIAG_NO_FLAG);
  SetDiagFault(-1, PLX_LAB_DIAG_BAD_CRC);
  Send(kStatusRequest);
  EXPECT_EQ(Read(), WithoutFlag(kBadCrcFrame));
}

TEST_F(DiagPortTest, ASilentPhoneStillCarriesOutTheRequest) {
  SetDiagFault(0, PLX_LAB_DIAG_SILENT);
  Send({0x29, 0x01, 0x00});
  EXPECT_EQ(Read(), Bytes{});
  lab.ClearFaults("");
  Send(kStatusRequest);
  EXPECT_EQ(Packets(Read()), (std::vector<Bytes>{{0x0C, 0x01, 0x00, 0x3C, 0x00, 0x01}}));
}

}  // namespace
}  // namespace plx::lab::testing
