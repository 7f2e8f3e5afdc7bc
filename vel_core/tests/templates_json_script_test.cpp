/*
 * Checks the exact script element that json_script builds around a JSON value, with and without an
 * id.
 */
#include <gtest/gtest.h>

#include <string>

#include "vel_core/templates/engine.h"

namespace tpl = vel::core::templates;
using nlohmann::json;

namespace {

TEST(JsonScript, NothingInTheDataCanCloseTheElement) {
  struct Case {
    json value;
    std::string body;
  };
  const Case cases[] = {
      {"</script><script>alert(1)</script>", R"("\u003C/script\u003E\u003Cscript\u003Ealert(1)\u003C/script\u003E")"},
      {"<!-- a && b -->", R"("\u003C!-- a \u0026\u0026 b --\u003E")"},
      {json{{"etiquetas", {"ene", "feb"}}, {"valores", {1, 2.5}}}, R"({"etiquetas":["ene","feb"],"valores":[1,2.5]})"},
      {"Señor \"López\"", R"("Señor \"López\"")"},  // non-ASCII kept, quotes JSON-escaped
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tpl::json_script(c.value, "datos"),
              "<script type=\"application/json\" id=\"datos\">" + c.body + "</script>");
    // What the page's JSON.parse reads back is the original value.
    EXPECT_EQ(json::parse(c.body), c.value);
  }
}

TEST(JsonScript, IdIsAnEscapedAttributeAndOptional) {
  // The id is escaped as HTML, not as JSON.
  EXPECT_EQ(tpl::json_script(1, "a\"><b>'"),
            "<script type=\"application/json\" id=\"a&quot;&gt;&lt;b&gt;&#x27;\">1</script>");
  EXPECT_EQ(tpl::json_script(1), "<script type=\"application/json\">1</script>");
}

TEST(JsonScript, TextThatIsNotUtf8DoesNotFail) {
  // The library's dump throws on invalid UTF-8 by default; here the byte must become U+FFFD
  // instead.
  EXPECT_EQ(tpl::json_script(std::string("a\xFF"), "x"),
            "<script type=\"application/json\" id=\"x\">\"a\xEF\xBF\xBD\"</script>");
}

}  // namespace
