/*
 * Checks the JSON writer and reader against exact output, exact error texts with their line and
 * column, and the general-purpose nlohmann parser. Texts go through parse or parse_owned into a
 * tree of Nodes, which the tests walk with members() and items(), compare by source(), or turn
 * back into text with to_generic and dump_compact. The record tests share FIELDS, SPEC and
 * read_sample, whose field order, switch cases and array positions must agree. Failures come back
 * as results, except that a cancelled read of a parsed document throws.
 */
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace ferrylo::util::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  append_json_string(out, "a\"b\\c\b\t\n\f\r\x01\x1f/\xC3\xA9\x7f");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\"");
}

// Runs without escapes are skipped a word at a time: each byte that needs one is found at every
// place in and around a word, and no byte beside it is taken for one.
TEST(JsonWriter, EscapesEachByteWhereverItStands) {
  // Besides bytes that need an escape, the table holds their neighbours in value, which a loose
  // range or bit test would catch too: 0x20 after 0x1f, ! and # around the quote, [ and ] around
  // the backslash.
  struct Case {
    char byte;
    const char* escaped;
  } cases[] = {{'"', "\\\""},     {'\\', "\\\\"}, {'\n', "\\n"},    {'\x1f', "\\u001f"},
               {'\0', "\\u0000"}, {'\x20', " "},  {'\x7f', "\x7f"}, {'!', "!"},
               {'#', "#"},        {'[', "["},     {']', "]"}};
  for (const auto& c : cases) {
    // Nineteen bytes make two eight-byte words and a tail of three, so the byte visits every place
    // in both and in the rest. At 5, a newline gives five a's, the escape and thirteen a's.
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = c.byte;
      std::string expected(at, 'a');
      expected += c.escaped;
      expected.append(18 - at, 'a');
      std::string out;
      append_json_string_content(out, text);
      EXPECT_EQ(out, expected) << "byte " << int(c.byte) << " at " << at;
    }
  }
}

TEST(JsonWriter, CompactAndIndentedForms) {
  // Both forms come from the same calls, so only the flag can make them differ.
  const auto build = [](bool pretty) {
    std::string out;
    JsonWriter w(out, pretty);
    w.begin_object().key("b").integer(-1).key("a").begin_array().string("x").null().end_array();
    w.key("e")
        .begin_array()
        .end_array()
        .key("f")
        .number(0.5)
        .key("g")
        .number(std::nan(""))
        .end_object();
    return out;
  };
  // Keys keep the order of the calls, b before a. The NaN under g becomes null, as JSON has no
  // such number, and an empty array stays [] even when indented.
  EXPECT_EQ(build(false), R"({"b":-1,"a":["x",null],"e":[],"f":0.5,"g":null})");
  EXPECT_EQ(build(true),
            "{\n  \"b\": -1,\n  \"a\": [\n    \"x\",\n    null\n  ],\n  \"e\": [],\n  \"f\": 0.5,\n"
            "  \"g\": null\n}");
  // The ".0" keeps a whole double recognizable as floating point when it is read back.
  EXPECT_EQ(format_json_double(1.0), "1.0");
  // Unlike JsonWriter, a JsonValue gives its keys sorted, at every depth.
  EXPECT_EQ(dump_compact(JsonValue{{"z", 1}, {"a", {{"y", nullptr}, {"b", "\x1f"}}}}),
            R"({"a":{"b":"\u001f","y":null},"z":1})");
}

TEST(JsonReader, ParsesStrictly) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  } cases[] = {
      {R"( {"a": [1, -0, 2.5e3, "\u00e9\ud83d\ude00", true, null]} )", nullptr},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"{\n  \"a\" 1}", "expected `:` at line 2 column 7"},
      {"[", "EOF while parsing a value at line 1 column 2"},
      {"[1e999]", "number out of range at line 1 column 7"},
      {"[-1e400]", "number out of range at line 1 column 8"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 403"},
  };
  // Columns count from 1, and an error found at the end of the text points one past it: "[" fails
  // at column 2. A number out of range is reported just after its last digit, so "[1e999]" fails
  // at column 7, where the bracket stands.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error == nullptr) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Json);
    }
  }
}

TEST(JsonReader, BoundsNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 open arrays are the most that parse; the 128th is refused even though the text is well
  // formed.
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("recursion limit exceeded"), std::string::npos);
  // Far beyond the limit it still ends in an error, not a stack overflow.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

// Texts that stop or go wrong inside many open values: every value opened is recorded before
// the text fails, more than a valid text of that length could hold.
TEST(JsonReader, MalformedTextsFailWithTheirOwnTexts) {
  // With 126 arrays open, the next byte is column 127 and one more level still fits under the
  // nesting limit, so these cases fail for their own fault and not for depth. The lone surrogate
  // is reported at the closing quote: 126 brackets, one quote and two escapes of six bytes put it
  // at 140.
  const std::string open = std::string(126, '[');
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {std::string(127, '['), "EOF while parsing a value at line 1 column 128"},
      {"[[0", "EOF while parsing a list at line 1 column 4"},  // found by the fuzzer
      {open + "n", "expected value at line 1 column 127"},
      {open + "tru", "expected value at line 1 column 127"},
      {open + "f,", "expected value at line 1 column 127"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
      {std::string(63, '[') + std::string(63, '{'), "key must be a string at line 1 column 65"},
      {R"([{"a":[{"b":[{"c":)", "EOF while parsing a value at line 1 column 19"},
      {std::string(66, '[') + R"("\u)", "EOF while parsing a string at line 1 column 70"},
      {open + R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 140"},
      {open + "-", "invalid number at line 1 column 128"},
      {open + "1e", "invalid number at line 1 column 129"},
  };
  for (const auto& c : cases) {
    // Both entry points must fail with the same text and place.
    for (auto r : {parse(c.text), parse_owned(c.text)}) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

// The position here is the index read_record hands to its callback and also the element's place
// when a record is written as an array. A Required field must be there. An Optional one may be
// missing or null, while a Defaulted one may be missing but not null.
constexpr FieldSpec FIELDS[] = {
    {"id", Presence::Required},
    {"size", Presence::Optional},
    {"when", Presence::Required},
    {"tags", Presence::Defaulted},
};
constexpr RecordSpec SPEC{"Sample", FIELDS};

struct Sample {
  std::string id;
  std::optional<int64_t> size;
  UtcTime when;
  std::vector<std::string> tags;
};

Result<Sample> read_sample(std::string_view text) {
  TRY_ASSIGN(Node node, parse(text));
  Sample s;
  // The index names the field in FIELDS, not its place in the text, so members in any order reach
  // the right case. An error from a case ends the read and becomes the result of read_sample.
  TRY_STATUS(read_record(node, SPEC, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0: {
        TRY_ASSIGN(s.id, read_string(v));
        return {};
      }
      case 1: {
        TRY_ASSIGN(s.size, read_optional_i64(v));
        return {};
      }
      case 2: {
        TRY_ASSIGN(s.when, read_datetime(v));
        return {};
      }
      // Takes index 3, tags. A field added to FIELDS needs its own case, or it would be read here
      // as a list of strings.
      default: {
        TRY_ASSIGN(s.tags, read_string_list(v));
        return {};
      }
    }
  }));
  return s;
}

// The three texts describe one record: members in order, members shuffled with an unknown one that
// is skipped, and a plain array matched by position.
TEST(JsonRecord, AcceptsObjectsInAnyOrderAndArrays) {
  for (const char* text :
       {R"({"id":"x","size":5,"when":"2024-01-01T00:00:00Z","tags":["t"]})",
        R"({"tags":["t"],"extra":{"deep":[1,2]},"when":"2024-01-01T00:00:00Z","size":5,"id":"x"})",
        R"(["x",5,"2024-01-01T00:00:00Z",["t"]])"}) {
    auto s = read_sample(text);
    ASSERT_TRUE(s) << text << ": " << s.error().text();
    EXPECT_EQ(s->id, "x");
    EXPECT_EQ(s->size, 5);
    EXPECT_EQ(s->tags, std::vector<std::string>{"t"});
  }
  // The array may stop before tags because that field is Defaulted, and the null keeps the place
  // of size so that the date still lands at index 2.
  auto short_array = read_sample(R"(["x",null,"2024-01-01T00:00:00Z"])");
  ASSERT_TRUE(short_array);
  EXPECT_TRUE(short_array->tags.empty());
  EXPECT_FALSE(short_array->size);
}

TEST(JsonRecord, FailsWithTheReaderTexts) {
  struct Case {
    const char* text;
    const char* error_start;
  } cases[] = {
      {R"({"id":"x","size":null,"when":"2024-01-01T00:00:00Z","size":5})",
       "duplicate field `size`"},
      {R"({"tags":[]})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `when`"},
      {R"({"id":"x","size":1.0,"when":"2024-01-01T00:00:00Z"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"x","size":1e3,"when":"2024-01-01T00:00:00Z"})",
       "invalid type: floating point `1e3`, expected i64"},
      {R"({"id":"x","size":9223372036854775808,"when":"2024-01-01T00:00:00Z"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"x","when":"2024-01-01T00:00:00Z","tags":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":5,"when":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"x","when":"2024-02-30T00:00:00Z"})", "no possible date and time matching input"},
      {R"({"id":"x","when":7})",
       "invalid type: integer `7`, expected an RFC 3339 formatted date and time string"},
      {R"(["x",null])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["x"])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"(["x",null,"2024-01-01T00:00:00Z",[],1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  // A null counts as a first value, so a second size is a duplicate. 1e3 is refused for the way it
  // is written, though its value is whole, and 9223372036854775808 is one more than an int64_t
  // holds. An array that stops before a Required field reports its length, and one with five
  // elements fails as trailing characters.
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().text().starts_with(c.error_start))
        << c.text << " -> " << s.error().text();
    EXPECT_NE(s.error().text().find(" at line 1 column "), std::string::npos) << s.error().text();
  }
  EXPECT_EQ(*read_sample(R"({"id":"x","size":-1,"when":"2024-01-01T00:00:00Z"})")->size, -1);
}

TEST(JsonRecord, VariantsAreExact) {
  constexpr std::string_view NAMES[] = {"text", "image", "file"};
  // Gives the index of the name in NAMES, so "image" is 1. A variant is either a bare string or an
  // object with exactly one member whose value is null.
  const auto variant = [&](const char* text) -> Result<size_t> {
    TRY_ASSIGN(Node node, parse(text));
    return read_variant(node, NAMES);
  };
  EXPECT_EQ(*variant(R"("image")"), 1u);
  EXPECT_EQ(*variant(R"({"file":null})"), 2u);
  EXPECT_EQ(variant(R"("Image")").error().text(),
            "unknown variant `Image`, expected one of `text`, `image`, `file` at line 1 column 1");
  EXPECT_NE(variant("null").error().text().find("expected value"), std::string::npos);
  EXPECT_FALSE(variant(R"({"file":1})"));
  EXPECT_FALSE(variant(R"({"file":null,"text":null})"));
}

TEST(JsonReader, GenericValuesKeepNumberKinds) {
  // 18446744073709551615 is the largest unsigned 64-bit integer. Had it passed through a double it
  // would come back rounded, so the exact digits show that it stayed an integer.
  auto v = parse_generic(R"({"b":18446744073709551615,"a":-3,"c":1.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump_compact(*v), R"({"a":-3,"b":18446744073709551615,"c":1.5})");
}

}  // namespace
}  // namespace ferrylo::util::json

namespace ferrylo::util::json {
namespace {

TEST(JsonReader, ContainersAreFoundInTheTextWhereverTheirValuesEnd) {
  // Brackets, quotes and backslashes inside strings, white space everywhere, nesting.
  const std::string text =
      " {\"a\" : [ \"]\" , {\"b\\\"]\":[[],{}]} ,\n\"\\\\\" ,-1.5e3, true ] , \"c\":{ } "
      ",\"d\":null} ";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->size(), 3u);
  std::vector<std::string> seen;
  // source() is the value's own slice of the text: white space inside it is kept, as in "{ }", and
  // that around it is left out.
  for (const auto& [key, value] : doc->members()) {
    seen.push_back(key + "=" + std::string(value.source()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a=[ "]" , {"b\"]":[[],{}]} ,)"
                                            "\n"
                                            R"("\\" ,-1.5e3, true ])",
                                            "c={ }", "d=null"}));
  const Node list = (*doc->members().begin()).second;
  std::vector<std::string> items;
  for (const Node& item : list.items()) items.push_back(std::string(item.source()));
  EXPECT_EQ(items, (std::vector<std::string>{R"("]")", R"({"b\"]":[[],{}]})", R"("\\")", "-1.5e3",
                                             "true"}));
  const Node inner = *std::next(list.items().begin());
  EXPECT_EQ((*inner.members().begin()).first, "b\"]");
  EXPECT_EQ((*inner.members().begin()).second.size(), 2u);
  EXPECT_EQ(inner.end().column, 33u);
  EXPECT_EQ(list.end().line, 2u);
  EXPECT_FALSE((*std::next(list.items().begin(), 3)).integral);
  // The generic form normalizes what source() keeps: -1.5e3 is now a double and prints as -1500.0.
  EXPECT_EQ(dump_compact(to_generic(*doc)),
            R"({"a":["]",{"b\"]":[[],{}]},"\\",-1500.0,true],"c":{},"d":null})");
}

}  // namespace
}  // namespace ferrylo::util::json

namespace ferrylo::util::json {
namespace {

// Values long enough that the parse records where they end, beside short ones: both are found
// where they end, whatever runs of backslashes stand before a quote, and read as a generic reader
// reads them.
TEST(JsonReader, LongValuesAreFoundWhereTheyEnd) {
  const std::string long_text(2 * LONG_VALUE_BYTES, 'a');
  std::string escapes;
  while (escapes.size() < LONG_VALUE_BYTES) escapes += R"(\\\"\/\b\f\n\r\t\u00e9\ud83d\ude00)";
  // A quote after an even run of backslashes closes the string, and after an odd run it is part of
  // it. The runs cover one to five backslashes.
  const std::string runs[] = {R"(\\)", R"(\\\\)", R"(\")", R"(\\\")", R"(x\\\\\")"};
  // The empty pad gives short keys and values, the other one long ones, around the same runs.
  for (const std::string& pad : {std::string(), escapes}) {
    std::string text = "{";
    // In the key the run stands right before the closing quote, where a miscounted backslash would
    // move the end of the string.
    for (const std::string& run : runs) text += "\"" + pad + run + "\":[\"" + run + pad + "\"],";
    text += "\"n\":-0." + std::string(LONG_VALUE_BYTES, '7') + "e-3,";
    text += "\"list\":[";
    for (int i = 0; i < 100; ++i) text += "[\"" + long_text + "\"," + std::to_string(i) + "],";
    // The last of the 101 elements is 120 arrays deep; with the object and the list around it that
    // makes 122 levels, within the limit of 127.
    text += std::string(120, '[') + "\"" + escapes + "\"" + std::string(120, ']');
    text += "],\"" + long_text + "\":\"" + escapes + "\"}";

    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().text();
    const auto reference = nlohmann::json::parse(text);
    EXPECT_EQ(dump_compact(to_generic(*doc)), reference.dump()) << pad.size();
    size_t members = 0;
    for (const auto& [key, value] : doc->members()) {
      ASSERT_TRUE(reference.contains(key)) << key.substr(0, 40);
      EXPECT_EQ(dump_compact(to_generic(value)), reference[key].dump()) << key.substr(0, 40);
      EXPECT_EQ(nlohmann::json::parse(value.source()), reference[key]) << key.substr(0, 40);
      ++members;
    }
    EXPECT_EQ(members, reference.size());
    // Five runs and "n" come first, so the list is the member at index 6.
    const auto list = std::next(doc->members().begin(), std::size(runs) + 1);
    EXPECT_TRUE(list.key().text_equals("list"));
    EXPECT_EQ(list.value().size(), 101u);
    size_t count = 0;
    // The 100 pairs have size 2 and the deep element has size 1, so it is not counted.
    for (const Node& item : list.value().items()) count += item.size() == 2;
    EXPECT_EQ(count, 100u);
    EXPECT_FALSE(doc->members().begin().key().text_equals(std::string(LONG_VALUE_BYTES, '\\')));
  }
}

// Places are counted in lines of the text whichever order they are asked for in.
TEST(JsonReader, PlacesAreRightInAnyOrder) {
  std::string text = "[";
  for (int i = 0; i < 300'000; ++i) text += "\n  " + std::to_string(i) + ",";
  text += "\n  true\n]";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::vector<Node> items(doc->items().begin(), doc->items().end());
  ASSERT_EQ(items.size(), 300'001u);
  // The order jumps back and forth, so a place cannot depend on the one asked for before. The
  // first line holds just the bracket, which puts item i on line i + 2, after two spaces.
  for (const size_t i : {300'000u, 7u, 250'000u, 0u, 299'999u, 120'000u}) {
    EXPECT_EQ(items[i].pos().line, i + 2) << i;
    EXPECT_EQ(items[i].pos().column, 3u) << i;
  }
  EXPECT_EQ(doc->end().line, 300'003u);
}

// A cancel check ends a parse, and a read of what parsed, once it answers true.
TEST(JsonReader, ACancelCheckEndsTheWork) {
  std::string text = "[";
  for (int i = 0; i < 1'000'000; ++i) text += "\"ab\\n\",";
  text += "\"" + std::string(4u << 20, 'c') + "\"]";
  int calls = 0;
  // The check says true on its second call, and the count must stay at 2: once told to stop, the
  // parse does not ask again.
  auto cut = parse(text, [&] { return ++calls == 2; });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is_cancelled(cut.error())) << cut.error().text();
  EXPECT_EQ(calls, 2);

  bool cancel = false;
  // The check stays with the document and is asked again on later reads. It holds cancel by
  // reference, so cancel is declared first and outlives doc.
  auto doc = parse_owned(text, [&] { return cancel; });
  ASSERT_TRUE(doc) << doc.error().text();
  // A million short strings come before it, so this index is the 4 MiB string at the end.
  const Node last = *std::next(doc->items().begin(), 1'000'000);
  EXPECT_EQ(last.text().size(), 4u << 20);
  cancel = true;
  // Reads that worked a moment ago now throw, where a cancelled parse returns an error. Even
  // size() does, and so does a Node taken out before the cancel.
  EXPECT_THROW((void)doc->size(), Cancelled);
  EXPECT_THROW((void)last.text(), Cancelled) << "and so does every later read";
  EXPECT_THROW((void)to_generic(*doc), Cancelled);
}

}  // namespace
}  // namespace ferrylo::util::json
