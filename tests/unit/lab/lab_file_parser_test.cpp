// Lab files: what is accepted, and what a malformed one is told.
#include <cstdio>
#include <fstream>

#include "lab_fixture.h"

namespace plx::lab::testing {
namespace {

// A model with one mode; `mode` is spliced into the mode object.
std::string WithMode(const std::string& mode, const std::string& rest = "") {
  // Both pieces must bring their own leading comma: `mode` lands right after the productId inside
  // the mode object, `rest` after the closed models array in the top-level object. Model M and
  // mode 1 are fixed here, and the cases that plug a phone refer to them by those values.
  return R"({"models":[{"name":"M","vendorId":"f1a0","modes":[{"mode":1,"productId":"0001")" +
         mode + "}]}]" + rest + "}";
}

struct ErrorCase {
  // Also serves as the suffix of the generated test's name, so it must be unique in the table and
  // made of letters and digits, without spaces or dashes.
  const char* name;
  // An owning string, since many cases build their text at start-up through WithMode.
  std::string text;
  std::string error;  // the whole message
};

// GoogleTest finds this overload through the argument's namespace and prints the short name in
// failures instead of a dump of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class LabFileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so path and wording are both pinned: rewording an error in the
// parser, or adding a driver to its list of choices, means changing the table too.
TEST_P(LabFileErrorTest, NamesTheProblemAndWhere) {
  std::string error;
  EXPECT_FALSE(LabFileParser::ParseText(GetParam().text, &error));
  EXPECT_EQ(error, GetParam().error);
}

const ErrorCase kErrorCases[] = {
    {"NotAnObject", "[]", "/: expected an object"},
    {"UnknownKey", R"({"controlers":[]})", "/controlers: unknown key"},
    {"ProductIdTooLong", WithMode("").replace(WithMode("").find("0001"), 4, "12345"),
     "/models/0/modes/0/productId: expected a number or a hex text of at most 4 digits"},
    {"ModesMissing", R"({"models":[{"name":"M","vendorId":1}]})", "/models/0/modes: missing"},
    {"ModesEmpty", R"({"models":[{"name":"M","vendorId":1,"modes":[]}]})",
     "/models/0/modes: a model needs at least one mode"},
    {"ModeTwice",
     R"({"models":[{"name":"M","vendorId":1,"modes":[{"mode":1,"productId":1},{"mode":1,"productId":2}]}]})",
     "/models/0/modes/1/mode: mode number used twice"},
    {"BadDriver", WithMode(R"(,"interfaces":[{"number":0,"driver":"usbser"}])"),
     "/models/0/modes/0/interfaces/0/driver: expected one of generic, serial, diag, qcdiag, "
     "switch, disk, image, boot, r3x, adb, winusb, network"},
    {"NetworkOnASerialPort",
     WithMode(R"(,"interfaces":[{"number":0,"driver":"serial","network":{}}])"),
     "/models/0/modes/0/interfaces/0/network: only the network driver has a network"},
    {"BadServiceAnswer",
     WithMode(
         R"(,"interfaces":[{"number":0,"driver":"network","network":{"services":[{"port":11000,"answers":"ftp"}]}}])"),
     "/models/0/modes/0/interfaces/0/network/services/0/answers: expected one of test, boot, qc, "
     "echo, silent, refuse, host, unaccepted, echo-once"},
    {"ServicePortZero",
     WithMode(
         R"(,"interfaces":[{"number":0,"driver":"network","network":{"services":[{"port":0}]}}])"),
     "/models/0/modes/0/interfaces/0/network/services/0/port: out of range 1 to 65535"},
    {"HostOctetZero",
     WithMode(R"(,"interfaces":[{"number":0,"driver":"network","network":{"hostOctet":0}}])"),
     "/models/0/modes/0/interfaces/0/network/hostOctet: out of range 1 to 255"},
    {"FirmwareOnASerialPort",
     WithMode(R"(,"interfaces":[{"number":0,"driver":"serial","firmware":"adb"}])"),
     "/models/0/modes/0/interfaces/0/firmware: only the adb and winusb drivers have bulk "
     "firmware"},
    {"BadFirmware", WithMode(R"(,"interfaces":[{"number":0,"driver":"adb","firmware":"adbd"}])"),
     "/models/0/modes/0/interfaces/0/firmware: expected one of none, adb, fastboot, echo, host"},
    {"EchoBehindTheR3xDriver",
     WithMode(R"(,"interfaces":[{"number":0,"driver":"r3x","firmware":"echo"}])"),
     "/models/0/modes/0/interfaces/0/firmware: only the adb and winusb drivers have bulk "
     "firmware"},
    {"WinUsbOnTheWholeDevice", WithMode(R"(,"deviceFunction":{"driver":"winusb"})"),
     "/models/0/modes/0/deviceFunction/driver: this driver sits on a USB interface"},
    {"WinUsbNotABoolean", R"({"winUsb":"no"})", "/winUsb: expected true or false"},
    {"BadClass", WithMode(R"(,"interfaces":[{"number":0,"classes":["modem","toaster"]}])"),
     "/models/0/modes/0/interfaces/0/classes/1: expected a class name (modem, comport, disk, "
     "...) or a GUID"},
    {"InterfaceTwice", WithMode(R"(,"interfaces":[{"number":0},{"number":0}])"),
     "/models/0/modes/0/interfaces/1/number: interface number used twice"},
    {"EndpointAddress", WithMode(R"(,"interfaces":[{"number":0,"endpoints":[{"address":300}]}])"),
     "/models/0/modes/0/interfaces/0/endpoints/0/address: expected a number or a hex text of at "
     "most 2 digits"},
    {"RawStringNotHex", WithMode(R"(,"rawStrings":{"5":"0a 03 4"})"),
     "/models/0/modes/0/rawStrings/5: expected hex bytes such as \"12 01 00 02\""},
    {"PortNoRoot", WithMode("", R"(,"plugged":[{"port":"1.2","model":"M"}])"),
     "/plugged/0/port: no such root hub"},
    {"PortBeyondRoot", WithMode("", R"(,"plugged":[{"port":"0.5","model":"M"}])"),
     "/plugged/0/port: no such port"},
    {"PortSyntax", WithMode("", R"(,"plugged":[{"port":"0..2","model":"M"}])"),
     "/plugged/0/port: expected a port path such as \"0.3\""},
    {"PortIsHub",
     WithMode("",
              R"(,"controllers":[{"hubs":[{"port":2}]}],"plugged":[{"port":"0.2","model":"M"}])"),
     "/plugged/0/port: a hub is plugged there"},
    {"PortTwice",
     WithMode("", R"(,"plugged":[{"port":"0.2","model":"M"},{"port":"0.2","model":"M"}])"),
     "/plugged/1/port: port used twice"},
    {"UnknownModel", WithMode("", R"(,"plugged":[{"port":"0.2","model":"N"}])"),
     "/plugged/0/model: no model of that name"},
    {"UnknownMode", WithMode("", R"(,"plugged":[{"port":"0.2","model":"M","mode":9}])"),
     "/plugged/0/mode: the model has no such mode"},
    {"HubPortBeyond", R"({"controllers":[{"ports":2,"hubs":[{"port":3}]}]})",
     "/controllers/0/hubs/0/port: beyond the hub's ports"},
    {"SameSlot", R"({"controllers":[{"slot":29,"function":7},{"slot":29,"function":7}]})",
     "/controllers/1/function: two controllers at the same PCI bus, slot and function"},
    {"PortsOutOfRange", R"({"controllers":[{"ports":0}]})",
     "/controllers/0/ports: out of range 1 to 255"},
    {"BadFraming", WithMode(R"(,"interfaces":[{"number":0,"driver":"r3x","framing":"qc"}])"),
     "/models/0/modes/0/interfaces/0/framing: expected \"dadu\" or \"r3x\""},
    {"TestCommandWithoutOpcode",
     WithMode(R"(,"interfaces":[{"number":0,"driver":"r3x","testCommands":[{"reply":"01"}]}])"),
     "/models/0/modes/0/interfaces/0/testCommands/0/opcode: missing"},
    {"TestReplyNotHex",
     WithMode(
         R"(,"interfaces":[{"number":0,"driver":"r3x","testCommands":[{"opcode":"42","reply":"xy"}]}])"),
     "/models/0/modes/0/interfaces/0/testCommands/0/reply: expected hex bytes such as \"12 01 00 "
     "02\""},
    {"TestEchoNotFlag",
     WithMode(
         R"(,"interfaces":[{"number":0,"driver":"r3x","testCommands":[{"opcode":"42","echo":1}]}])"),
     "/models/0/modes/0/interfaces/0/testCommands/0/echo: expected true or false"},
    {"TestReplyTooLong",
     WithMode(
         R"(,"interfaces":[{"number":0,"driver":"r3x","testCommands":[{"opcode":"42","reply":")" +
         std::string(2 * 4097, 'a') + R"("}]}])"),
     "/models/0/modes/0/interfaces/0/testCommands/0/reply: longer than 4096 bytes"},
    {"SwitchDelayText",
     R"({"models":[{"name":"M","vendorId":1,"switchDelayMs":"5","modes":[{"mode":1,"productId":1}]}]})",
     "/models/0/switchDelayMs: expected an integer from 0 to 60000"},
};

// Names each test after its case, as in
// Malformed/LabFileErrorTest.NamesTheProblemAndWhere/ModeTwice, so that one case can be picked
// with a filter and inserting a case doesn't rename the others.
INSTANTIATE_TEST_SUITE_P(Malformed, LabFileErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LabFileParserTest, SyntaxErrorsGiveLineAndColumn) {
  std::string error;
  // The stray comma is the error. On the second line two spaces take columns 1 and 2, the quoted
  // key 3 to 10, the colon 11, a space 12 and the bracket 13, which puts the comma at column 14,
  // with lines and columns both counted from 1.
  EXPECT_FALSE(LabFileParser::ParseText("{\n  \"models\": [,]\n}", &error));
  EXPECT_NE(error.find("line 2, column 14"), std::string::npos) << error;
}

// Keys left out fall back to defaults instead of being errors: the machine still has one
// controller with 4 ports, but no phone models.
TEST(LabFileParserTest, AnEmptyObjectIsTheDefaultMachine) {
  std::string error;
  auto spec = LabFileParser::ParseText("{}", &error);
  ASSERT_TRUE(spec) << error;
  // Fatal on a mismatch, because the next checks index the first controller directly.
  ASSERT_EQ(spec->controllers.size(), 1u);
  EXPECT_EQ(spec->controllers[0].portCount, 4);
  EXPECT_EQ(spec->controllers[0].service, "usbehci");
  EXPECT_TRUE(spec->models.empty());
}

TEST(LabFileParserTest, ReadsTheTestMachine) {
  std::string error;
  auto spec = LabFileParser::ParseText(kTestLab, &error);
  ASSERT_TRUE(spec) << error;
  // Uses at() throughout, so a list that came out too short fails the test with an exception
  // instead of reading past its end.
  const PhoneModelSpec& model = spec->models.at(0);
  // IDs written as texts are read as hex, so "f1a0" becomes 0xF1A0, and the endpoint's "81" below
  // becomes 0x81. The delay is a plain JSON number and stays decimal 10.
  EXPECT_EQ(model.vendorId, 0xF1A0);
  EXPECT_EQ(model.switchDelayMs, 10u);
  const UsbInterfaceSpec& modem = model.modes.at(0).interfaces.at(0);
  EXPECT_EQ(modem.function.driver, DriverKind::kSerial);
  // The filters must keep the order in which the lab file lists them.
  EXPECT_EQ(modem.function.lowerFilters, (std::vector<std::string>{"DevArada", "other"}));
  EXPECT_EQ(modem.endpoints.at(0).address, 0x81);
  // The class name "modem" in the file has been resolved to its GUID by the time the spec is
  // returned.
  EXPECT_EQ(modem.function.interfaceClasses.at(0), kModemClass);
  EXPECT_EQ(spec->controllers.at(0).hubs.at(0).port, 2);
}

// A file that can't be opened and a file with a bad value both get the file's path put in front.
// In the second case the path within the JSON follows, as it would from ParseText.
TEST(LabFileParserTest, FileErrorsNameTheFile) {
  std::string error;
  EXPECT_FALSE(LabFileParser::ParseFile("/nonexistent/lab.json", &error));
  EXPECT_EQ(error, "/nonexistent/lab.json: cannot be opened");
  std::string path = ::testing::TempDir() + "plx_lab_bad.json";
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before ParseFile opens it.
  std::ofstream(path) << R"({"programFiles": 3})";
  EXPECT_FALSE(LabFileParser::ParseFile(path, &error));
  EXPECT_EQ(error, path + ": /programFiles: expected a text");
  // The checks above are EXPECTs, so the temporary file is removed even when one of them fails.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace plx::lab::testing

namespace plx::lab::testing {
namespace {

// Every example lab loads.
class ExampleLabTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleLabTest, Loads) {
  std::string file = __FILE__;
  // Finds the source tree from this source's own path:
  // "/src/tests/unit/lab/lab_file_parser_test.cpp" is cut to "/src/", and
  // "examples/labs/default.json" is appended. A relative __FILE__ that starts with "tests/" leaves
  // nothing in front, and the examples are then looked up from the working directory. Moving this
  // test to another folder means changing the marker, or the search fails and the path comes out
  // wrong.
  std::string path = file.substr(0, file.rfind("tests/unit/lab/")) + "examples/labs/" + GetParam();
  std::string error;
  auto spec = LabFileParser::ParseFile(path, &error);
  ASSERT_TRUE(spec) << error;
  // A stack of its own, so that loading an example leaves the shared lab as it was.
  LabDeviceStack lab;
  lab.Load(*spec);
  // Parsing alone wouldn't show that the spec can be built. Finding a USB hub interface at index 0
  // proves that loading produced at least one hub that can be enumerated.
  os::DeviceInfoSet set = lab.GetClassDevs(&os::kUsbHubInterfaceClass, nullptr, 0, 0x12);
  os::DeviceInterfaceData data;
  EXPECT_TRUE(lab.EnumDeviceInterfaces(set, os::kUsbHubInterfaceClass, 0, &data));
  lab.DestroyDeviceInfoList(set);
}

// The folder isn't scanned: a new example is covered only once its file name is added here.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleLabTest,
                         ::testing::Values("default.json", "h100_phone.json",
                                           "companion_controllers.json", "broken_phone.json"));

}  // namespace
}  // namespace plx::lab::testing
