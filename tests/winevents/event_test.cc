/*
 * Runs ParseEvents, flattenUserData and FindRecordID on event XML and compares the results with
 * literal values. The input is either a fixture file read as bytes or a small event built in
 * memory by miniEvent, used where a test needs control over damage or duplicates. ParseEvents
 * covers the path from raw tool output to Event, while the other two take XML directly, so their
 * handling of broken input is tested apart from the splitting.
 */
#include "winevents/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "winevents/testdata.h"

namespace tarn::winevents {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using winevents::testing::Fixture;

// The event has no line break after it, so a test adds CR LF or nothing as it needs. extra goes in
// unescaped after System, where EventData and UserData belong.
std::string miniEvent(int record, std::string_view extra = "") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<EventID>1</EventID><EventRecordID>" +
         std::to_string(record) + "</EventRecordID><Channel>Application</Channel></System>" +
         std::string(extra) + "</Event>";
}

// Comparing record IDs alone shows which events were kept and in what order.
std::vector<std::string> recordIDs(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.RecordID);
  return out;
}

TEST(ParseEvents, ReadsEverySystemFieldOfAFixture) {
  std::vector<Event> events = ParseEvents(Fixture("7045.xml"));
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.ProviderName, "Service Control Manager");
  EXPECT_EQ(e.ProviderGUID, "555908d1-a6d7-4695-8e1e-26931d2012f4");
  EXPECT_EQ(e.EventID, "7045");
  EXPECT_EQ(e.Version, "0");
  EXPECT_EQ(e.Level, "4");
  EXPECT_EQ(e.Task, "0");
  EXPECT_EQ(e.Opcode, "0");
  EXPECT_EQ(e.Keywords, "0x8080000000000000");
  EXPECT_EQ(e.TimeCreated, "2024-05-01T10:06:00.0000000Z");
  EXPECT_EQ(e.RecordID, "2001");
  EXPECT_EQ(e.ProcessID, "780");
  EXPECT_EQ(e.ThreadID, "1234");
  EXPECT_EQ(e.Channel, "System");
  EXPECT_EQ(e.Computer, "WS01.corp.example");
  EXPECT_EQ(e.UserID, "S-1-5-21-1111111111-2222222222-3333333333-500");
  EXPECT_EQ(e.Data.at("ServiceName"), "Updater Service");
  // Raw is the event byte for byte, without the line's CR LF.
  std::string file = Fixture("7045.xml");
  // The fixture has to end in exactly one CR LF. With a bare LF, size() - 2 would also cut the
  // last '>' and the comparison would fail.
  EXPECT_EQ(e.Raw, file.substr(0, file.size() - 2));
}

TEST(ParseEvents, TakesSystemFieldsFromSystemNotFromRenderingInfo) {
  std::vector<Event> events = ParseEvents(Fixture("rendering.xml"));
  ASSERT_EQ(events.size(), 1u);
  // RenderingInfo holds display text under the same element names, so a code such as "4" for Level
  // shows that System was read.
  EXPECT_EQ(events[0].Level, "4");
  EXPECT_EQ(events[0].Channel, "System");
  EXPECT_EQ(events[0].Keywords, "0x8080000000000000");
  EXPECT_EQ(events[0].Task, "0");
}

TEST(ParseEvents, KeepsUnnamedValuesInOrderWithEmptyOnes) {
  std::vector<Event> events = ParseEvents(Fixture("classic.xml"));
  ASSERT_EQ(events.size(), 1u);
  // Dropping the empty value would move "spaced" from third to second place, and the param numbers
  // in the mapping follow these positions.
  EXPECT_THAT(events[0].Unnamed, ElementsAre("master", "", "spaced"));
  EXPECT_TRUE(events[0].Data.empty());
}

TEST(ParseEvents, FlattensUserDataLeaves) {
  std::vector<Event> events = ParseEvents(Fixture("userdata_1102.xml"));
  ASSERT_EQ(events.size(), 1u);
  // ElementsAre compares in iteration order, so the pairs are listed by name, and an extra leaf
  // would fail the test too.
  EXPECT_THAT(events[0].Data,
              ElementsAre(Pair("SubjectDomainName", "WS01"), Pair("SubjectLogonId", "0x5a1b2"),
                          Pair("SubjectUserName", "Administrator"),
                          Pair("SubjectUserSid", "S-1-5-21-1111111111-2222222222-3333333333-500")));
}

TEST(ParseEvents, SplitsOutputAndSkipsWhatIsNotAnEvent) {
  const std::string good1 = miniEvent(1), good2 = miniEvent(2), good3 = miniEvent(3);
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::string> want;
  };
  // A damaged event costs only itself. In the cut-off case record 9 has no end tag when good2
  // starts, and no line break lies between, so splitting has to begin again at the new start tag
  // to yield 1 and 2. Dropping four characters from good2 leaves "</Ev", which closes nothing, so
  // 1 alone remains. Tag matching has to check where the name ends: EventData and EventXML begin
  // with Event but neither open nor close one.
  const Case cases[] = {
      {"garbage between events",
       "junk\r\n" + good1 + "\r\n<?xml?> more junk\r\n" + good2 + "\r\n",
       {"1", "2"}},
      {"malformed event between good ones",
       good1 + "\r\n<Event xmlns='x'><System><EventRecordID>9</System></Event>\r\n" + good2,
       {"1", "2"}},
      {"event cut off before the next one starts",
       good1 + "\r\n<Event xmlns='x'><System><EventRecordID>9</EventRecord" + good2,
       {"1", "2"}},
      {"unterminated last event", good1 + "\r\n" + good2.substr(0, good2.size() - 4), {"1"}},
      {"start tag without attributes",
       "<Event><System><EventRecordID>7</EventRecordID></System></Event>\r\n" + good3,
       {"7", "3"}},
      {"Event-prefixed names inside",
       miniEvent(4, "<EventData><Data Name='EventType'>x</Data></EventData>") +
           miniEvent(5, "<UserData><EventXML><Param>y</Param></EventXML></UserData>"),
       {"4", "5"}},
      {"a control character in a value",
       miniEvent(6, "<EventData><Data>a\x01z</Data></EventData>"),
       {"6"}},
      {"root that is not Event", "<Events><Event/></Events>", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordIDs(ParseEvents(c.in)), c.want);
  }
}

TEST(ParseEvents, ControlCharacterSurvivesInTheValue) {
  // The hex escape ends at z because z is no hex digit; a letter from a to f there would become
  // part of the character.
  std::vector<Event> events =
      ParseEvents(miniEvent(6, "<EventData><Data Name='V'>a\x01z</Data></EventData>"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data.at("V"), "a\x01z");
}

TEST(ParseEvents, LaterNamedDataReplacesEarlierAndUserDataDoesNotOverride) {
  std::vector<Event> events = ParseEvents(
      miniEvent(1,
                "<EventData><Data Name='A'> one </Data><Data Name='A'>two</Data></EventData>"
                "<UserData><W><A>three</A><B>four</B></W></UserData>"));
  ASSERT_EQ(events.size(), 1u);
  // Within EventData the last A wins, so "one" gives way to "two". Against UserData the existing
  // entry wins, so "three" is dropped while B, a new name, is added.
  EXPECT_THAT(events[0].Data, ElementsAre(Pair("A", "two"), Pair("B", "four")));
}

TEST(FlattenUserData, FollowsTheTokenBufferRule) {
  struct Case {
    std::string name;
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // A start tag discards the text gathered so far, and an end tag takes it as that element's
  // value. In the P case "lost" is gone once C opens, "c" goes to C, and "kept", gathered after C
  // closes, goes to P. In the last case the wrong end tag stops the walk before B gets a value.
  const Case cases[] = {
      {"leaves below the wrapper", "<W><A>1</A><B> 2 </B></W>", {{"A", "1"}, {"B", "2"}}},
      {"wrapper text is not a value", "<W>top<A>1</A></W>", {{"A", "1"}}},
      {"text after a child's end tag belongs to the parent",
       "<W><P>lost<C>c</C>kept</P></W>",
       {{"C", "c"}, {"P", "kept"}}},
      {"first occurrence wins", "<W><A>1</A><X><A>2</A></X></W>", {{"A", "1"}}},
      {"namespace prefixes dropped", "<ns:W xmlns:ns='u'><ns:A>1</ns:A></ns:W>", {{"A", "1"}}},
      {"blank values skipped", "<W><A>  </A><B/></W>", {}},
      {"stops at an error, keeping what came before", "<W><A>1</A><B>2</C></W>", {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map starts empty for each case, since a name already present would keep its old value.
    DataMap data;
    flattenUserData(c.in, data);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Pairs(data.begin(), data.end()), c.want);
  }
}

TEST(FindRecordID, FindsTheIDOfAnEventThatDoesNotDecode) {
  // Broken is never closed, so the event cannot be decoded as a whole, yet its ID can still be
  // read. An empty string means that no ID was found.
  EXPECT_EQ(FindRecordID("<Event><System><EventRecordID>42</EventRecordID><Broken></System>"),
            "42");
  EXPECT_EQ(FindRecordID("<Event><System></System></Event>"), "");
}

}  // namespace
}  // namespace tarn::winevents
