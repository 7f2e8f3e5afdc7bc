// The XML reader of outside answers: element text in document order, and
// entity declarations never expanded.
#include "vel_core/xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace xml = vel::core::xml;

TEST(Xml, FirstNonEmptyElementTextByLocalName) {
  struct Case {
    std::string doc;
    std::optional<std::string> expected;
  };
  // The prefix is ignored and empty elements are passed over until one has text. Character
  // references are decoded and CDATA is taken literally. A comment does not interrupt the text but
  // a child element ends it, so "antes", "junto" and "después" give "antesjunto". The ">" inside
  // an attribute value does not close the tag.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Vehicle xmlns=\"http://x.org/\"><Description>SEAT</Description>"
       "<vehicleJson>{&quot;CarMake&quot;:&#123;&#x7D;}</vehicleJson></Vehicle>",
       "{\"CarMake\":{}}"},
      {"<s:Envelope xmlns:s=\"u\"><s:Body><r:vehicleJson xmlns:r='v'>uno</r:vehicleJson></s:Body></s:Envelope>", "uno"},
      {"<r><vehicleJson></vehicleJson><vehicleJson/><vehicleJson>segundo</vehicleJson></r>", "segundo"},
      {"<r><vehicleJson><![CDATA[{\"a\":\"<b>\"}]]></vehicleJson></r>", "{\"a\":\"<b>\"}"},
      {"<vehicleJson>antes<!-- nota -->junto<hijo>x</hijo>después</vehicleJson>", "antesjunto"},
      {"<r><otro>x</otro></r>", std::nullopt},
      {"\xEF\xBB\xBF<r a=\"1 > 0\"><vehicleJson>ñ</vehicleJson></r>", "ñ"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml::first_element_text(c.doc, "vehicleJson"), c.expected) << c.doc;
}

TEST(Xml, MalformedDocumentsAndDeclaredEntitiesAreRefused) {
  // Declared entities are refused where they are used. The rest break the document's form: crossed
  // tags, an unclosed root, text that is not XML, nothing at all, a reference to character 0 and a
  // second root.
  const std::string cases[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><vehicleJson>&x;</vehicleJson></r>",
      "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r><vehicleJson>&b;</vehicleJson></r>",
      "<r><vehicleJson>x</r></vehicleJson>",
      "<r><vehicleJson>x</vehicleJson>",
      "{\"no\": \"es xml\"}",
      "",
      "<r>&#0;</r>",
      "<r/><r/>",
  };
  // The unclosed document holds a complete vehicleJson and must still throw, so a match is
  // returned only if the whole text is well formed.
  for (const auto& doc : cases) EXPECT_THROW(xml::first_element_text(doc, "vehicleJson"), xml::ParseError) << doc;
  // A DOCTYPE itself is skipped unread.
  EXPECT_EQ(xml::first_element_text("<!DOCTYPE r SYSTEM \"http://x/d.dtd\"><r><vehicleJson>1</vehicleJson></r>",
                                    "vehicleJson"),
            "1");
}

}  // namespace
