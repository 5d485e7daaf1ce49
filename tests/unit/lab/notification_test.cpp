// Device-change messages to windows registered for interface classes.
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "lab_fixture.h"
#include "os/port.h"

namespace plx::lab::testing {
namespace {

// Holds values only, with no pointer into the message. hasRecord tells a message without a record
// from one whose fields happen to be zero.
struct Received {
  os::WParam event = 0;
  bool hasRecord = false;
  uint32_t size = 0;
  uint32_t deviceType = 0;
  os::Guid interfaceClass{};
  std::string path;
};

// Keeps a copy of every WM_DEVICECHANGE, since the record lives only
// during the call.
class Recorder : public os::WindowProcedure {
 public:
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override {
    if (message != os::kWmDeviceChange) return 0;
    Received r;
    r.event = wParam;
    if (lParam != 0) {
      const auto* record = reinterpret_cast<const os::DeviceBroadcastInterface*>(lParam);
      r.hasRecord = true;
      r.size = record->size;
      r.deviceType = record->deviceType;
      r.interfaceClass = record->classGuid;
      r.path = record->name;
    }
    messages.push_back(r);
    return 1;
  }
  // Keeps the order of arrival, so tests can compare positions within one kind of event.
  std::vector<Received> Of(os::WParam event) const {
    std::vector<Received> out;
    for (const auto& m : messages)
      if (m.event == event) out.push_back(m);
    return out;
  }
  std::vector<Received> messages;
};

class NotificationTest : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    window = os::CreateHiddenWindow(&recorder);
    ASSERT_NE(window, 0u);
  }
  // Destroys the window while the recorder, its window procedure, still exists: members are
  // destroyed only after TearDown.
  void TearDown() override { os::DestroyWindow(window); }

  // Listens on the fixture's window. With kDeviceNotifyAllInterfaceClasses in the flags, the class
  // given here no longer limits what arrives.
  os::NotificationHandle Register(const os::Guid& interfaceClass, uint32_t flags = 0) {
    os::DeviceBroadcastInterface filter;
    filter.size = sizeof(filter);
    filter.deviceType = os::kDbtDevtypDeviceInterface;
    filter.classGuid = interfaceClass;
    return lab.RegisterNotification(window, &filter, flags);
  }

  Recorder recorder;
  os::WindowHandle window = 0;
};

TEST_F(NotificationTest, ArrivalAndRemovalOfTheRegisteredClassOnly) {
  ASSERT_NE(Register(kModemClass), nullptr);
  // No message loop runs in this test, so Plug must have delivered its messages to the window by
  // the time it returns.
  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  auto arrivals = recorder.Of(os::kDbtDeviceArrival);
  ASSERT_EQ(arrivals.size(), 1u);
  const Received& a = arrivals[0];
  EXPECT_TRUE(a.hasRecord);
  EXPECT_EQ(a.deviceType, os::kDbtDevtypDeviceInterface);
  EXPECT_EQ(a.interfaceClass, kModemClass);
  // The message spells the device ID in upper case; SetupAPI in lower case.
  EXPECT_EQ(ToLower(a.path), OnePath(kModemClass));
  EXPECT_EQ(a.path.rfind("\\\\?\\USB#VID_F1A0&PID_61FE&MI_00#", 0), 0u) << a.path;
  // The name starts 28 bytes in, after three 4-byte fields and the 16-byte GUID, and its closing
  // zero counts too. A path of 90 characters gives 28 + 90 + 1 = 119.
  EXPECT_EQ(a.size, 28 + a.path.size() + 1);

  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  auto removals = recorder.Of(os::kDbtDeviceRemoveComplete);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].path, a.path);
  // The tree changed twice, each time after the interfaces were up to date.
  auto changed = recorder.Of(os::kDbtDevNodesChanged);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_FALSE(changed[0].hasRecord);
  // Together with the counts above, this fixes the order of all four messages: tree change,
  // arrival, removal, tree change. On a plug the tree change comes first, on an unplug last.
  EXPECT_EQ(recorder.messages.back().event, os::kDbtDevNodesChanged);
  EXPECT_EQ(recorder.messages.front().event, os::kDbtDevNodesChanged);
}

TEST_F(NotificationTest, AllClassesAndUnregister) {
  os::NotificationHandle all = Register(kModemClass, os::kDeviceNotifyAllInterfaceClasses);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  // Modem, COM port, switch and disk.
  EXPECT_EQ(recorder.Of(os::kDbtDeviceArrival).size(), 4u);
  ASSERT_TRUE(lab.UnregisterNotification(all));
  // A handle is good for one unregistration, and a second is refused.
  EXPECT_FALSE(lab.UnregisterNotification(all));
  recorder.messages.clear();
  ASSERT_EQ(lab.Unplug("0.3"), LabError::kOk);
  // Tree changes stop as well, so a window needs a registration to get those too.
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(NotificationTest, LoadingALabRemovesTheOldHubsAndBringsTheNew) {
  ASSERT_NE(Register(os::kUsbHubInterfaceClass), nullptr);
  lab.Load(DefaultLabSpec());
  // The test lab has two hubs, the root hub and the one on port 2, while the default machine
  // brings only a root hub. The registration itself outlives the load.
  EXPECT_EQ(recorder.Of(os::kDbtDeviceRemoveComplete).size(), 2u);
  auto arrivals = recorder.Of(os::kDbtDeviceArrival);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].path.rfind("\\\\?\\USB#ROOT_HUB20#4&", 0), 0u) << arrivals[0].path;
}

// A window of its own thread that plugs a phone into 0.4 when it is sent
// kPlugMessage, as a host callback on the "notification" thread may.
class PluggingThread : public os::WindowProcedure {
 public:
  static constexpr uint32_t kPlugMessage = 0x8001;
  static constexpr uint32_t kStopMessage = 0x8002;

  // Returns only when the new thread has made its window, so Window() is valid as soon as the
  // object exists. The wait on the future also keeps the promise, a local captured by reference,
  // alive until it is set.
  explicit PluggingThread(LabDeviceStack& lab) : lab_(lab) {
    std::promise<os::WindowHandle> made;
    std::future<os::WindowHandle> window = made.get_future();
    thread_ = std::thread([this, &made] {
      // Made on this thread because Windows runs a window's procedure on the thread that created
      // it.
      const os::WindowHandle own = os::CreateHiddenWindow(this);
      made.set_value(own);
      os::Message message;
      // A sent message such as kPlugMessage is handled inside GetMessage and never comes out of
      // it. Only posted ones reach this check.
      while (os::GetMessage(&message, own) > 0 && message.message != kStopMessage)
        os::DispatchMessage(message);
      os::DestroyWindow(own);
    });
    window_ = window.get();
  }
  ~PluggingThread() {
    // Posted and not sent: a sent stop message would go to OnMessage and leave the loop running,
    // and the join would never return.
    os::PostMessage(window_, kStopMessage, 0, 0);
    thread_.join();
  }
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam, os::LParam) override {
    if (message != kPlugMessage) return 0;
    return lab_.Plug("0.4", "H100", 2, "SN0002") == LabError::kOk ? 1 : 0;
  }
  os::WindowHandle Window() const { return window_; }

 private:
  LabDeviceStack& lab_;
  os::WindowHandle window_ = 0;
  std::thread thread_;
};

// Records the modem arrivals; the first one has the other thread plug a
// second phone while this window still handles it, waiting in a send. As
// Windows tells one change after another, the second arrival comes once
// the first one's handler has returned, not inside it.
class NestingRecorder : public os::WindowProcedure {
 public:
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override {
    // Arrivals carry a record, so past this check lParam can be read without a test for zero.
    if (message != os::kWmDeviceChange || wParam != os::kDbtDeviceArrival) return 0;
    const auto* record = reinterpret_cast<const os::DeviceBroadcastInterface*>(lParam);
    arrivals.push_back(ToLower(record->name));
    // Counts the calls of this handler that are active at once. The first arrival makes it 1, and
    // the second, handled while the first waits in SendMessage, makes it 2.
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    // The arrival is already stored, so the size is 1 only for the first one. Without this check
    // the nested arrival would ask for yet another plug.
    if (arrivals.size() == 1)
      plugged = os::SendMessage(plugger, PluggingThread::kPlugMessage, 0, 0);
    --depth;
    return 1;
  }
  os::WindowHandle plugger = 0;
  std::vector<std::string> arrivals;
  os::LResult plugged = 0;
  int depth = 0;
  int maxDepth = 0;
};

TEST_F(NotificationTest, ArrivalHandlerThatPlugsAnotherPhoneGetsItsArrivalAfterItReturns) {
  PluggingThread other(lab);
  NestingRecorder nesting;
  nesting.plugger = other.Window();
  os::WindowHandle nested = os::CreateHiddenWindow(&nesting);
  ASSERT_NE(nested, 0u);
  os::DeviceBroadcastInterface filter;
  filter.size = sizeof(filter);
  filter.deviceType = os::kDbtDevtypDeviceInterface;
  filter.classGuid = kModemClass;
  ASSERT_NE(lab.RegisterNotification(nested, &filter, 0), nullptr);

  ASSERT_EQ(lab.Plug("0.3", "H100", 2, ""), LabError::kOk);
  EXPECT_EQ(nesting.plugged, 1);
  EXPECT_EQ(nesting.maxDepth, 1);  // the second arrival came after the first
  EXPECT_EQ(nesting.arrivals, Paths(kModemClass));
  EXPECT_EQ(nesting.arrivals.size(), 2u);
  os::DestroyWindow(nested);
}

// A window of its own thread that keeps the modem arrivals and removals in
// the order they came.
class OrderRecorder : public os::WindowProcedure {
 public:
  static constexpr uint32_t kStopMessage = 0x8002;
  OrderRecorder() {
    std::promise<os::WindowHandle> made;
    std::future<os::WindowHandle> window = made.get_future();
    thread_ = std::thread([this, &made] {
      const os::WindowHandle own = os::CreateHiddenWindow(this);
      made.set_value(own);
      os::Message message;
      while (os::GetMessage(&message, own) > 0 && message.message != kStopMessage)
        os::DispatchMessage(message);
      os::DestroyWindow(own);
    });
    window_ = window.get();
  }
  ~OrderRecorder() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    os::PostMessage(window_, kStopMessage, 0, 0);
    thread_.join();
  }
  os::LResult OnMessage(os::WindowHandle, uint32_t message, os::WParam wParam,
                        os::LParam) override {
    if (message != os::kWmDeviceChange) return 0;
    if (wParam == os::kDbtDeviceArrival) events.push_back('+');
    if (wParam == os::kDbtDeviceRemoveComplete) events.push_back('-');
    return 1;
  }
  os::WindowHandle Window() const { return window_; }
  std::string events;  // read after Stop

 private:
  os::WindowHandle window_ = 0;
  std::thread thread_;
};

// One thread plugs a phone while another pulls it as soon as it is in: the
// window hears every arrival before the removal that followed it.
TEST_F(NotificationTest, ChangesOfTwoThreadsAreToldInTheOrderTheyHappened) {
  OrderRecorder order;
  os::DeviceBroadcastInterface filter;
  filter.size = sizeof(filter);
  filter.deviceType = os::kDbtDevtypDeviceInterface;
  filter.classGuid = kModemClass;
  ASSERT_NE(lab.RegisterNotification(order.Window(), &filter, 0), nullptr);
  constexpr int kRounds = 3000;
  std::atomic<bool> done{false};
  std::thread puller([&] {
    while (!done) lab.Unplug("0.3");
  });
  for (int i = 0; i < kRounds; ++i) {
    while (lab.Plug("0.3", "H100", 2, "SN0003") != LabError::kOk) std::this_thread::yield();
  }
  done = true;
  puller.join();
  lab.Unplug("0.3");
  order.Stop();
  for (size_t i = 0; i < order.events.size(); ++i) {
    ASSERT_EQ(order.events[i], i % 2 == 0 ? '+' : '-') << "message " << i << " of " << order.events;
  }
}

TEST_F(NotificationTest, RefusedRegistrations) {
  os::DeviceBroadcastInterface filter;
  filter.size = sizeof(filter);
  filter.deviceType = 3;  // a port, not an interface
  EXPECT_EQ(lab.RegisterNotification(window, &filter, 0), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorInvalidData);
  filter.deviceType = os::kDbtDevtypDeviceInterface;
  // Too small even for the 28 bytes in front of the name.
  filter.size = 20;
  EXPECT_EQ(lab.RegisterNotification(window, &filter, 0), nullptr);
  // Puts the size right again, so that the window handle is the only thing left to refuse.
  filter.size = sizeof(filter);
  EXPECT_EQ(lab.RegisterNotification(0x7777, &filter, 0), nullptr);
  EXPECT_EQ(os::LastError(), os::kErrorInvalidWindowHandle);
}

}  // namespace
}  // namespace plx::lab::testing
