/*
 * Parses a small Windows-style event with pugixml and checks names, attributes, numbers, character
 * references and XPath lookups, then checks that a malformed document is rejected with a usable
 * position. pugixml does not resolve namespaces, so prefixes and xmlns attributes are looked up as
 * plain names.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

namespace {

// The text mixes a hexadecimal, a decimal and a named reference, so each form of decoding is
// exercised.
constexpr char kEvent[] =
    R"(<?xml version="1.0" encoding="utf-8"?>
<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"
       xmlns:ev="urn:example:extra">
  <System>
    <Provider Name="Microsoft-Windows-Security-Auditing"/>
    <EventID>4624</EventID>
    <TimeCreated SystemTime="2024-03-01T10:15:30.1234567Z"/>
  </System>
  <EventData>
    <Data Name="TargetUserName">j&#xF6;rg</Data>
    <Data Name="IpAddress">10.0.0.5</Data>
    <ev:Note ev:lang="de">caf&#233; &amp; co</ev:Note>
  </EventData>
</Event>)";

TEST(Pugixml, ParsesNamespacedDocument) {
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_string(kEvent);
  ASSERT_TRUE(res) << res.description();

  pugi::xml_node event = doc.document_element();
  EXPECT_STREQ(event.name(), "Event");
  EXPECT_STREQ(event.attribute("xmlns").value(),
               "http://schemas.microsoft.com/win/2004/08/events/event");
  EXPECT_STREQ(event.attribute("xmlns:ev").value(), "urn:example:extra");

  // A missing child gives an empty node rather than a crash, so a broken path would show up here
  // as 0.
  EXPECT_EQ(event.child("System").child("EventID").text().as_int(), 4624);
  EXPECT_STREQ(event.child("System").child("TimeCreated").attribute("SystemTime").value(),
               "2024-03-01T10:15:30.1234567Z");
  // Character references come out as UTF-8.
  pugi::xml_node user =
      event.child("EventData").find_child_by_attribute("Data", "Name", "TargetUserName");
  EXPECT_STREQ(user.text().get(), "j\xc3\xb6rg");

  // Prefixed names are kept as written, in elements, attributes and XPath.
  pugi::xml_node note = event.select_node("EventData/ev:Note").node();
  ASSERT_TRUE(note);
  EXPECT_STREQ(note.attribute("ev:lang").value(), "de");
  EXPECT_STREQ(note.text().get(), "caf\xc3\xa9 & co");
  // ev:Note sits beside the two Data elements but has another name, so it is not counted.
  EXPECT_EQ(doc.select_nodes("//Data[@Name]").size(), 2u);
  EXPECT_STREQ(doc.select_node("//Data[@Name='IpAddress']").node().text().get(), "10.0.0.5");
}

TEST(Pugixml, ReportsWhereAMalformedDocumentBreaks) {
  const std::string bad = "<Event><System><EventID>1</System></Event>";
  pugi::xml_document doc;
  pugi::xml_parse_result res = doc.load_string(bad.c_str());
  EXPECT_FALSE(res);
  EXPECT_EQ(res.status, pugi::status_end_element_mismatch);
  // The offset points just past "</" of the closing tag that does not fit. Nine characters tell it
  // from the opening tag, which would read "System><E".
  EXPECT_EQ(bad.substr(static_cast<size_t>(res.offset), 9), "System></");
}

}  // namespace
