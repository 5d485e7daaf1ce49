// The station page in headless Chromium over a service's station of 17
// phones (examples/labs/station17.json: 16 Q7 phones below four hubs, a T5
// on the root hub): the DOM the browser builds as phones are plugged,
// switched and pulled through the service, commands run from the page, and
// a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "collected_output.h"
#include "headless_browser.h"
#include "plxctl_runner.h"
#include "service_station.h"
#include "station_page.h"

namespace plxctl::test {
namespace {

using nlohmann::json;

// The deadline WaitFor gives each wait on the page; a condition still false by then fails the test
// and prints the page's text.
constexpr auto kGenerous = std::chrono::seconds(120);
constexpr size_t kPhones = 17;

// The service's station behind the page, with the library in `dir`.
std::unique_ptr<ServiceStation> StationOn(const std::string& dir, const std::string& lab,
                                          std::string& error) {
  namespace fs = std::filesystem;
  const std::string lib = (fs::path(dir) / fs::path(PLX_CORE_PATH).filename()).string();
  // overwrite_existing replaces a copy already in the directory, where a plain copy_file would
  // throw.
  fs::copy_file(PLX_CORE_PATH, lib, fs::copy_options::overwrite_existing);
  auto station = std::make_unique<ServiceStation>();
  // On failure the half-started station is destroyed on return, and the caller gets null with the
  // reason, code and detail joined in `error`.
  if (std::optional<Failure> failure = station->Start("", lib, lab)) {
    error = failure->what + ": " + std::to_string(failure->code) + " " + failure->detail;
    return nullptr;
  }
  return station;
}

// Brings up the station first, then the page over it, then a browser opened on the page's address.
// The members are declared in that order too, so destruction runs backwards: the browser goes
// first, and the page goes before the warnings stream and the station it was constructed with.
class StationPageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, but TearDown still does, with
    // page_ and backend_ null.
    if (!HeadlessBrowser::Installed()) {
      GTEST_SKIP() << HeadlessBrowser::kProgram << " is missing (Debian's chromium package)";
    }
    namespace fs = std::filesystem;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = PlxctlRunner::MakeDirectory(name, "");
    // The settings take the name plx_core.ini beside the place where StationOn puts the library,
    // and are there, as are the commands, before the station starts.
    fs::copy_file(PlxctlRunner::Example("station.ini"), dir_ + "/plx_core.ini",
                  fs::copy_options::overwrite_existing);
    fs::copy(PlxctlRunner::Example("commands"), dir_ + "/commands", fs::copy_options::recursive);
    std::string error;
    // Lab() is called only once dir_ is set, because an override may write its lab file there.
    backend_ = StationOn(dir_, Lab(), error);
    ASSERT_TRUE(backend_) << error;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real address is known only from what Start returns.
    page_ = std::make_unique<StationPage>(*backend_, "127.0.0.1:0", warnings_);
    const std::optional<std::string> address = page_->Start(error);
    ASSERT_TRUE(address) << error;
    address_ = *address;
    ASSERT_TRUE(browser_.Start(dir_, error)) << error;
    ASSERT_TRUE(browser_.Open(address_, error)) << error;
  }

  virtual std::string Lab() { return PlxctlRunner::Example("labs/station17.json"); }

  void TearDown() override {
    // The page stops before the station it runs its commands on. Either pointer is null when SetUp
    // skipped or failed early.
    if (page_) page_->Stop();
    if (backend_) backend_->Stop();
  }

  // What plxctl prints for `list --json` on the page's station.
  json Listed() {
    // Asks the station directly and not through the page, so the answer is an independent measure
    // for what the browser shows.
    CollectedOutput out;
    EXPECT_EQ(backend_->Run({"list", "--json"}, out), 0) << out.ErrText();
    return json::parse(out.OutText());
  }

  // A command through the service, as a client's would run.
  void Through(const std::vector<std::string>& args) {
    CollectedOutput out;
    ASSERT_EQ(backend_->Run(args, out), 0) << out.ErrText();
  }

  // Only builds JavaScript text; `phone` must itself be an expression for an element. On null the
  // result would throw, so callers put the element and && in front of it.
  std::string StateOf(const std::string& phone) { return phone + ".dataset.state"; }

  void WaitFor(const std::string& expression) {
    // The body's text is fetched only on failure, since the streamed message is not evaluated
    // otherwise.
    ASSERT_TRUE(browser_.WaitUntil(expression, kGenerous))
        << expression << "\nbody: " << browser_.Evaluate("document.body.innerText");
  }

  // The phones the page shows: device ID, port, state, serial, result.
  json PhonesShown() {
    // `tid` is what the phone's element says of itself, `port` the port element around it, so a
    // test can tell a wrongly placed phone. IDs become numbers to compare equal with those of
    // `list --json`. A phone outside a port, or without a result yet, gives an empty string there.
    return browser_.Evaluate(R"([...document.querySelectorAll('.phone')].map((e) => ({
        id: Number(e.dataset.deviceId), tid: e.dataset.tid, state: e.dataset.state,
        serial: e.querySelector('.serial').textContent,
        port: e.closest('.port') ? e.closest('.port').dataset.tid : '',
        result: e.querySelector('.result').dataset.result || '',
        said: e.querySelector('.result').textContent })))");
  }

  void Screenshot(const std::string& name) {
    const std::string shots = PAGE_SHOTS_DIR;
    std::filesystem::create_directories(shots);
    const std::string file = shots + "/" + name;
    std::string error;
    ASSERT_TRUE(browser_.Screenshot(file, error)) << error;
    std::ifstream png(file, std::ios::binary);
    // Starts as eight zero bytes, so a missing or too short file cannot match the PNG signature.
    // The binary mode above matters as well: the signature holds \r\n, which a text stream may
    // translate.
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  }

  std::string dir_;
  std::unique_ptr<ServiceStation> backend_;
  std::ostringstream warnings_;
  std::unique_ptr<StationPage> page_;
  std::string address_;
  HeadlessBrowser browser_;
};

// The count must be exact, so a phone too many keeps the condition false just as one too few does.
// === binds tighter than &&, so callers can join the text to other conditions without brackets.
std::string ReadyCount(size_t count) {
  return "document.querySelectorAll('.phone[data-state=\"ready\"]').length === " +
         std::to_string(count);
}

TEST_F(StationPageBrowserTest, ShowsEachPhoneOnItsPortWithTheRecordsState) {
  WaitFor(ReadyCount(kPhones));
  const json listed = Listed();
  // With equal sizes here and for the page below, finding every listed ID among those shown leaves
  // no room for an extra phone.
  ASSERT_EQ(listed["devices"].size(), kPhones);
  const json shown = PhonesShown();
  ASSERT_EQ(shown.size(), kPhones) << shown.dump(1);
  for (const json& device : listed["devices"]) {
    const auto same = std::find_if(shown.begin(), shown.end(),
                                   [&](const json& phone) { return phone["id"] == device["id"]; });
    ASSERT_NE(same, shown.end()) << device.dump();
    EXPECT_EQ((*same)["tid"], device["tid"]);
    // Compares the enclosing port element, where the line above compared the phone's own
    // attribute.
    EXPECT_EQ((*same)["port"], device["tid"]);
    EXPECT_EQ((*same)["serial"], device["serial"]);
  }
  // The ports in order below their hubs, the empty ones too.
  EXPECT_EQ(browser_.Evaluate("[...document.querySelectorAll('.hub[data-tid=\"0.1.1\"] > .ports > "
                              ".port')].map((e) => e.dataset.tid).join(' ')"),
            "0.1.1.1 0.1.1.2 0.1.1.3 0.1.1.4");
  EXPECT_EQ(browser_.Evaluate("document.querySelector('.port[data-tid=\"0.4\"] .empty') !== null"),
            true);
  // Every record of the history is in the list of events.
  EXPECT_EQ(browser_.Evaluate("document.querySelectorAll('#events li').length"),
            backend_->History().Last());

  EXPECT_EQ(browser_.Evaluate("document.getElementById('connection').dataset.state"), "live");
}

// A phone plugged through the service arrives on its port and is ready; a
// phone switched by its own firmware leaves and comes back under its ID;
// a phone pulled is shown gone where it was.
TEST_F(StationPageBrowserTest, ShowsPhonesPluggedSwitchedAndPulledThroughTheService) {
  WaitFor(ReadyCount(kPhones));
  Through({"lab", "plug", "0.4", "Q7", "2", "Q7-S0040"});
  // An expression, not a held element: each use looks up whatever phone is on the port at that
  // moment.
  const std::string plugged = "document.querySelector('.port[data-tid=\"0.4\"] .phone')";
  WaitFor(plugged + " && " + StateOf(plugged) + " === 'ready' && " + ReadyCount(kPhones + 1));
  EXPECT_EQ(browser_.Evaluate(plugged + ".querySelector('.serial').textContent"), "Q7-S0040");
  // Read while the phone is plugged, because after the pull it is looked up by this ID and no
  // longer by its port.
  const json id = browser_.Evaluate("Number(" + plugged + ".dataset.deviceId)");

  const std::string switched = "document.querySelector('.port[data-tid=\"0.1.1.2\"] .phone')";
  const json before = browser_.Evaluate("Number(" + switched + ".dataset.deviceId)");
  Through({"lab", "switch", "0.1.1.2", "5"});
  WaitFor(switched + " && " + StateOf(switched) + " === 'ready' && " + ReadyCount(kPhones + 1));
  EXPECT_EQ(browser_.Evaluate("Number(" + switched + ".dataset.deviceId)"), before);

  Through({"lab", "pull", "0.4"});
  // dump() of a number gives its bare digits, so an ID of 18 makes 'phone-18'.
  const std::string gone = "document.getElementById('phone-" + id.dump() + "')";
  // The ready phones fall from 18 back to 17, while the pulled one stays in the document as gone.
  WaitFor(gone + " && " + StateOf(gone) + " === 'gone' && " + ReadyCount(kPhones));
  EXPECT_EQ(browser_.Evaluate(gone + ".querySelector('input.select').disabled"), true);
  EXPECT_EQ(browser_.Evaluate(gone + ".closest('.port').dataset.tid"), "0.4");
  // Every record of the history is in the list of events.
  EXPECT_EQ(browser_.Evaluate("document.querySelectorAll('#events li').length"),
            backend_->History().Last());
}

TEST_F(StationPageBrowserTest, RunsACommandOnTheSelectedPhonesAndShowsEachResult) {
  WaitFor(ReadyCount(kPhones));
  const json listed = Listed();
  // Four Q7 phones and the T5, which has no QC interface (type 21).
  std::vector<uint16_t> chosen;
  uint16_t t5 = 0;
  for (const json& device : listed["devices"]) {
    // The T5 is tested for first, so it never takes one of the four places, wherever it stands in
    // the list.
    if (device["product"] == "T5 Test Phone")
      t5 = device["id"];
    else if (chosen.size() < 4)
      chosen.push_back(device["id"]);
  }
  chosen.push_back(t5);
  std::string clicks;
  for (uint16_t id : chosen) {
    clicks += "document.querySelector('input.select[data-device-id=\"" + std::to_string(id) +
              "\"]').click();";
  }
  // The closing `true` is the script's value, in place of the undefined that click() returns.
  browser_.Evaluate(clicks +
                    "document.getElementById('run-type').value = '21';"
                    "document.getElementById('run-command').value = 'Version';"
                    "document.getElementById('run-button').click(); true");
  // Waits for exactly five results, four Q7 and the T5; a failed run counts as well as a good one.
  WaitFor("document.querySelectorAll('.result[data-result]').length === " +
          std::to_string(chosen.size()));
  const json shown = PhonesShown();
  for (const json& phone : shown) {
    const uint16_t id = phone["id"];
    const bool ranOn = std::find(chosen.begin(), chosen.end(), id) != chosen.end();
    // Adds this phone's JSON to any failure in the rest of the loop body.
    SCOPED_TRACE(phone.dump());
    if (!ranOn) {
      EXPECT_EQ(phone["result"], "");
    } else if (id == t5) {
      // The T5's failure must stay its own: the other four chosen phones are still expected to be
      // ok.
      EXPECT_EQ(phone["result"], "failed");
      EXPECT_NE(phone["said"].get<std::string>().find("NO_INTERFACE"), std::string::npos);
    } else {
      EXPECT_EQ(phone["result"], "ok");
      EXPECT_NE(phone["said"].get<std::string>().find("bytes"), std::string::npos);
    }
  }
  // The runs' activity came back as records: the T5 failed, the others are ready.
  WaitFor("document.getElementById('phone-" + std::to_string(t5) +
          "').dataset.state === 'failed' && " + ReadyCount(kPhones - 1));

  Screenshot("station17.png");
}

// 64 phones below 16 hubs below four: the station of the lab of 17 with
// every port of its hubs taken.
class StationPage64BrowserTest : public StationPageBrowserTest {
 protected:
  std::string Lab() override {
    std::ifstream in(PlxctlRunner::Example("labs/station17.json"));
    // Starts from the lab of 17 and replaces only its hubs and plugged phones, keeping whatever
    // else the file sets.
    json lab = json::parse(in);
    // A reference into `lab`, so the changes made through it are in the dump below.
    json& root = lab["controllers"][0];
    root["hubs"] = json::array();
    lab["plugged"] = json::array();
    for (int a = 1; a <= 4; ++a) {
      json hub = {{"port", a},
                  {"ports", 4},
                  {"vendorId", "f1d0"},
                  {"productId", "0608"},
                  {"hubs", json::array()}};
      for (int b = 1; b <= 4; ++b) {
        hub["hubs"].push_back(
            {{"port", b}, {"ports", 4}, {"vendorId", "f1d0"}, {"productId", "0609"}});
        for (int c = 1; c <= 4; ++c) {
          const std::string port =
              "0." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
          const std::string serial = std::to_string(lab["plugged"].size() + 1);
          lab["plugged"].push_back(
              {{"port", port},
               {"model", "Q7"},
               {"mode", 2},
               {"serial", "Q7-S" + std::string(4 - serial.size(), '0') + serial}});
        }
      }
      // Copies the hub, so the hubs below it must have been added by now.
      root["hubs"].push_back(hub);
    }
    const std::string file = dir_ + "/station64.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(file) << lab.dump();
    return file;
  }
};

TEST_F(StationPage64BrowserTest, RunsACommandOnEveryPhoneAtOnce) {
  constexpr size_t kAll = 64;
  WaitFor(ReadyCount(kAll));
  browser_.Evaluate("document.getElementById('select-all').click(); true");
  EXPECT_EQ(browser_.Evaluate("document.getElementById('selected-count').textContent"),
            "64 selected");
  browser_.Evaluate(
      "document.getElementById('run-command').value = 'Version';"
      "document.getElementById('run-button').click(); true");
  // Waits for any result and checks for ok afterwards, so a failed run shows up as a wrong count
  // and not as a time-out.
  WaitFor("document.querySelectorAll('.result[data-result]').length === " + std::to_string(kAll));
  EXPECT_EQ(browser_.Evaluate("document.querySelectorAll('.result[data-result=\"ok\"]').length"),
            kAll);
  // Results can be in before the phones' states have settled, so the picture waits until all are
  // ready again.
  WaitFor(ReadyCount(kAll));
  Screenshot("station64.png");
}

}  // namespace
}  // namespace plxctl::test
