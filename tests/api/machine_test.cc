/*
 * Checks how the serial number and the manufacturer are picked out of wmic output, first on plain
 * text and then through the probes with a scripted tool, where a missing or failing wmic gives an
 * empty string.
 */
#include "api/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace tarn::api {
namespace {

using ::testing::ElementsAre;
using testing::FakePlatform;

TEST(ParseWmicValue, TakesTheFirstPrefixedLineTrimmed) {
  struct Case {
    std::string_view out, want;
  };
  // The prefix has to start the line and match in case, so the lowercase and the indented line
  // both give nothing.
  const Case cases[] = {
      {"\r\r\n\r\r\nSerialNumber=  5CG1234XYZ \t\r\r\n\r\r\n\r\r\n", "5CG1234XYZ"},
      {"SerialNumber=\r\n", ""},
      {"SerialNumber=A B\nSerialNumber=second\n", "A B"},
      {"\n\nserialnumber=lower\n SerialNumber=indented\n", ""},
      {"SerialNumber=last line without newline", "last line without newline"},
      {"Manufacturer=Dell Inc.\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(ParseWmicValue(c.out, "SerialNumber="), c.want);
  }
}

TEST(MachineProbes, RunWmicAndNeverFail) {
  FakePlatform os;
  EXPECT_EQ(GetSerial(os), "");  // wmic missing
  EXPECT_EQ(GetManufacturerName(os), "");
  EXPECT_THAT(os.runs,
              ElementsAre(ElementsAre("wmic", "bios", "get", "SerialNumber", "/value"),
                          ElementsAre("wmic", "computersystem", "get", "Manufacturer", "/value")));

  os.tools["wmic"] =
      platform::ToolOutput{"\r\r\nManufacturer=LENOVO\r\r\nSerialNumber=PF1ABCD\r\r\n", 0};
  EXPECT_EQ(GetSerial(os), "PF1ABCD");
  EXPECT_EQ(GetManufacturerName(os), "LENOVO");

  // The text alone would parse to PF1ABCD; it is the exit status 1 that empties the result.
  os.tools["wmic"] = platform::ToolOutput{"SerialNumber=PF1ABCD\r\n", 1};  // failure status
  EXPECT_EQ(GetSerial(os), "");
}

}  // namespace
}  // namespace tarn::api
