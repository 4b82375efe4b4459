// libFuzzer target for the strict JSON reader: every input is parsed by both entry points and
// as a pull answer's outline, and every value of what parses is walked. The three parses must
// agree, and a pull answer must read the same from its outline as from the whole parse.
// Any crash, leak, undefined operation, hang or broken invariant is a finding; a clean refusal
// is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "relay/answer_records.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace {

using namespace ferrylo;
using util::json::Node;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool is_container(const Node& n) {
  return n.type == Node::Type::Array || n.type == Node::Type::Object;
}

// Touches everything a reader may ask of a node; gives the number of values below it. `text`
// is the source of the document's root.
size_t walk(const Node& n, std::string_view text) {
  const auto at = n.pos();
  const auto end = n.end();
  check(at.line >= 1 && at.column >= 1 && end.line >= at.line, "positions");
  const std::string_view source = n.source();
  check(!source.empty() && source.data() >= text.data() &&
            source.data() + source.size() <= text.data() + text.size(),
        "a value's source lies in the text");
  switch (n.type) {
    case Node::Type::String: {
      const std::string decoded = n.text();
      check(util::is_valid_utf8(decoded), "a string decodes to UTF-8");
      check(n.text_equals(decoded), "text_equals agrees with text");
      check(source.front() == '"' && source.back() == '"', "a string's source is quoted");
      return 0;
    }
    case Node::Type::Number:
      check(n.text() == source, "a number is kept as written");
      return 0;
    case Node::Type::Null:
      check(source == "null", "null");
      return 0;
    case Node::Type::Bool:
      check(source == (n.boolean ? "true" : "false"), "a boolean");
      return 0;
    case Node::Type::Array: {
      check(source.front() == '[' && source.back() == ']', "an array's source");
      size_t below = 0;
      size_t count = 0;
      for (const Node& item : n.items()) {
        below += 1 + walk(item, text);
        ++count;
      }
      check(count == n.size(), "item count");
      return below;
    }
    case Node::Type::Object: {
      check(source.front() == '{' && source.back() == '}', "an object's source");
      size_t below = 0;
      size_t count = 0;
      const auto members = n.members();
      for (auto it = members.begin(); it != members.end(); ++it) {
        check(it.key().type == Node::Type::String, "a key is a string");
        below += 2 + walk(it.value(), text);
        ++count;
      }
      check(count == n.size(), "member count");
      return below;
    }
  }
  return 0;
}

// An outline node stands for a container checked with the whole text: its own text parses.
void walk_outline(const Node& n) {
  if (n.outline()) {
    check(is_container(n) && n.size() == 0, "an outline shows no contents");
    auto whole = util::json::parse(n.source());
    check(whole.has_value() && whole->type == n.type, "an outline's source parses alone");
    return;
  }
  if (n.type == Node::Type::Array) {
    for (const Node& item : n.items()) walk_outline(item);
  } else if (n.type == Node::Type::Object) {
    for (const auto& [key, value] : n.members()) walk_outline(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto viewed = util::json::parse(text);
  auto owned = util::json::parse_owned(std::string(text));
  auto outline = util::json::parse_outline(std::string(text), relay::PULL_RESPONSE_LEVELS);
  auto flat = util::json::parse_outline(std::string(text), 0);

  check(viewed.has_value() == owned.has_value() && viewed.has_value() == outline.has_value() &&
            viewed.has_value() == flat.has_value(),
        "the entry points agree on what parses");
  if (!viewed) {
    const std::string& why = viewed.error().text();
    check(
        owned.error().text() == why && outline.error().text() == why && flat.error().text() == why,
        "the entry points fail with one text");
    check(
        why.find(" at line ") != std::string::npos || util::json::is_out_of_memory(viewed.error()),
        "a failure names its place");
    return 0;
  }

  (void)walk(*viewed, viewed->source());
  walk_outline(*outline);
  walk_outline(*flat);

  // What the writer makes of a parsed value reads again.
  std::string written;
  util::JsonWriter writer(written);
  writer.value(util::json::to_generic(*viewed));
  check(util::json::parse(written).has_value(), "a written value parses");

  // The pull answer reads the same from its outline, one record at a time.
  auto from_whole = relay::read_relay_pull_response(*viewed);
  auto from_outline = relay::read_relay_pull_response(*outline);
  check(from_whole.has_value() == from_outline.has_value(), "the pull answer reads alike");
  if (from_whole) check(*from_whole == *from_outline, "the pull answer holds the same records");
  return 0;
}
