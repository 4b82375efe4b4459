/*
 * Checks how a failed relay answer is turned into one line of text for the user. The text comes
 * from the JSON `error` string if there is one and from the body otherwise, is cut to its first
 * line and a fixed number of characters, and stands behind a prefix with the HTTP status. Bodies
 * that were not read to their end go a stricter way: only an `error` string that is whole before
 * the cut is used, else a context sentence or the bare status. The tests are tables of input and
 * exact output and share no state.
 */
#include "relay/failure_text.h"

#include <gtest/gtest.h>

namespace ferrylo::relay {
namespace {

// The relay's text is marked as its own, whatever it says.
TEST(HttpErrorMessage, PicksTheRelaysTextOrQuotesTheBody) {
  // A string under `error` is used trimmed, and the last one wins if the key repeats. An empty one
  // leaves only the status. If `error` is no string or the body is no object, the trimmed body is
  // quoted as it stands, with U+FFFD in place of an invalid byte.
  struct Case {
    uint16_t status;
    std::string body;
    std::string expected;
  } cases[] = {
      {404, R"({"error":"pair token unknown"})", "relay answered HTTP 404: pair token unknown"},
      {500, R"( {"error":"  spaced  ","other":1} )", "relay answered HTTP 500: spaced"},
      {400, R"({"error":""})", "relay answered HTTP 400"},
      {400, R"({"error":"a","error":"b"})", "relay answered HTTP 400: b"},
      {500, R"({"error":42})", R"(relay answered HTTP 500: {"error":42})"},
      {500, R"({"error":{"code":1}})", R"(relay answered HTTP 500: {"error":{"code":1}})"},
      {500, " {\"error\":null}\n", R"(relay answered HTTP 500: {"error":null})"},
      {500, R"(["error"])", R"(relay answered HTTP 500: ["error"])"},
      {502, "Bad gateway\n", "relay answered HTTP 502: Bad gateway"},
      {502, "\xE2\x80\x83 upstream down \xE2\x80\x83", "relay answered HTTP 502: upstream down"},
      {500, "", "relay answered HTTP 500"},
      {503, " \r\n\t ", "relay answered HTTP 503"},
      {500, "bad \xFF byte", "relay answered HTTP 500: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_error_message(c.status, c.body), c.expected) << c.body;
  }
}

// A page or a long text shows its first line, cut on a character boundary, with "..." for what
// was left out.
TEST(RelayAnswerText, ShowsTheFirstLineCutToTwoHundredCharacters) {
  // 199 letters and one letter of two bytes are 200 characters in 201 bytes. A limit counted in
  // bytes would split that last letter; "tail" is what has to give way to the dots.
  const std::string long_line = std::string(199, 'x') + "\xC3\xA9" + "tail";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"a page", "\n<!DOCTYPE html>\r\n<html><body>Not here</body></html>\n",
       "relay answered HTTP 404: <!DOCTYPE html>..."},
      {"an error string of lines", "unknown route\nat line 3",
       "relay answered HTTP 404: unknown route..."},
      {"200 characters, the last one of two bytes", std::string(199, 'x') + "\xC3\xA9",
       "relay answered HTTP 404: " + std::string(199, 'x') + "\xC3\xA9"},
      {"longer", long_line, "relay answered HTTP 404: " + std::string(199, 'x') + "\xC3\xA9..."},
      {"white space only", " \n\t", "relay answered HTTP 404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_answer_text(404, c.text), c.expected) << c.name;
  }
  const std::string page = "<html>\n" + std::string(5000, 'p') + "\n</html>";
  EXPECT_EQ(http_error_message(404, page), "relay answered HTTP 404: <html>...");
  // An `error` string is cut like a plain body. Each 'e' is one byte, so the size is the prefix,
  // the character limit and 3 for the dots.
  EXPECT_EQ(http_error_message(404, R"({"error":")" + std::string(5000, 'e') + R"("})").size(),
            std::string("relay answered HTTP 404: ").size() + RELAY_TEXT_CHARS + 3);
}

TEST(HttpErrorMessage, OnlyStatuses200To299AreSuccesses) {
  // Both ends of the range are tested from inside and outside.
  struct Case {
    uint16_t status;
    bool success;
  } cases[] = {{199, false}, {200, true}, {299, true}, {300, false}, {404, false}};
  for (const auto& c : cases) {
    const HttpResponse response{
        .status = c.status, .headers = {}, .body = "x", .body_complete = true};
    EXPECT_EQ(response.success(), c.success) << c.status;
  }
  // The message is built from whatever status it is given, even one below 200 or a redirect.
  EXPECT_EQ(http_error_message(199, ""), "relay answered HTTP 199");
  EXPECT_EQ(http_error_message(300, "see other\n"), "relay answered HTTP 300: see other");
}

TEST(ResponseFailureMessage, NamesTheContextOnlyForABlankOrUnreadableBody) {
  const std::string context = "Relay chunk download failed for a.txt.";
  struct Case {
    const char* name;
    uint16_t status;
    std::string body;
    // False means that the body broke off, so even text that looks usable may be only a part:
    // `{"error":"cut` gives the context sentence and not "cut". An `error` string closed before
    // the break is still used.
    bool complete;
    std::string expected;
  } cases[] = {
      {"blank", 404, "  \n", true, "Relay chunk download failed for a.txt. (HTTP 404)"},
      {"empty", 503, "", true, "Relay chunk download failed for a.txt. (HTTP 503)"},
      {"unreadable", 500, "{\"error\":\"cut", false,
       "Relay chunk download failed for a.txt. (HTTP 500)"},
      {"relay text", 404, R"({"error":"no blob"})", true, "relay answered HTTP 404: no blob"},
      {"relay text before the cut", 413, R"({"detail":{"a":[1,"}"]},"error":"too big","pad":"xx)",
       false, "relay answered HTTP 413: too big"},
      {"plain text", 413, "too large\n", true, "relay answered HTTP 413: too large"},
      {"not utf-8", 500, "\xC3(", true, "relay answered HTTP 500: \xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the call below takes the response by move.
    HttpResponse response{
        .status = c.status, .headers = {}, .body = c.body, .body_complete = c.complete};
    EXPECT_EQ(response_failure_message(std::move(response), context), c.expected) << c.name;
  }
}

// The search has to step over nested values and strings: an `error` key in an inner object, or the
// same characters inside a quoted string, must not be taken for the one at the top level. Escapes
// in the text found are decoded.
TEST(ErrorInCutBody, TakesOnlyAWholeErrorStringOfTheTopLevelObject) {
  struct Case {
    const char* body;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"error":"payload too large","pad":"xxxx)", "payload too large"},
      {R"(  {"a":"\"error\":\"no\"", "b":[{"error":"inner"}], "error":"outer\u00e9"  ,)",
       "outer\u00e9"},
      {R"({"error":"cut in the mid)", std::nullopt},
      {R"({"error":42,"x")", std::nullopt},
      {R"({"pad":"xx)", std::nullopt},
      {R"(["error","x")", std::nullopt},
      {"plain text cut", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_in_cut_body(c.body), c.error) << c.body;
}

TEST(AnswerFailureMessage, ABodyCutAtTheReadCapStillGivesTheRelaysText) {
  // The `error` string closes before the long `echo` value breaks off, so it can be used although
  // the JSON as a whole does not parse.
  HttpResponse cut{.status = 413,
                   .headers = {},
                   .body = R"({"error":"body over 480 KB","echo":")" + std::string(1000, 'x'),
                   .body_complete = false};
  EXPECT_EQ(answer_failure_message(cut), "relay answered HTTP 413: body over 480 KB");
  // A broken-off body without such a string is not quoted, unlike a complete plain text body; only
  // the status is left.
  cut.body = std::string(1000, 'x');
  EXPECT_EQ(answer_failure_message(cut), "relay answered HTTP 413");
}

}  // namespace
}  // namespace ferrylo::relay
