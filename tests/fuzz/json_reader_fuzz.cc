// libFuzzer target for the strict JSON reader: every input is parsed by both entry points, and
// every value of what parses is walked once, in order, the way the record readers walk it: each
// container's values taken one after another and then counted, each string decoded, a
// container's source and end asked for once its contents have been read. The two parses must
// agree, a value's source must read again as that value, and a pull answer must read without a
// crash. Any crash, leak, undefined operation, hang or broken invariant is a finding; a clean
// refusal is not. Inputs run up to a mebibyte under a time limit per input (tests/fuzz/run.sh),
// so a walk whose cost grows faster than the text is a finding too.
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

// Touches everything a reader may ask of a node; gives the number of values below it. `text`
// is the source of the document's root. A container's values are walked before its source and
// its end are asked for, as a reader asks.
size_t walk(const Node& n, std::string_view text) {
  const auto at = n.pos();
  check(at.line >= 1 && at.column >= 1, "positions");
  size_t below = 0;
  // Where the first value inside a container starts and the last one ends.
  const char* first = nullptr;
  const char* last = nullptr;
  switch (n.type) {
    case Node::Type::String: {
      const std::string decoded = n.text();
      check(util::is_valid_utf8(decoded), "a string decodes to UTF-8");
      check(n.text_equals(decoded), "text_equals agrees with text");
      break;
    }
    case Node::Type::Array: {
      size_t count = 0;
      for (const Node& item : n.items()) {
        below += 1 + walk(item, text);
        const std::string_view inside = item.source();
        check(last == nullptr || inside.data() > last, "items lie in order");
        if (first == nullptr) first = inside.data();
        last = inside.data() + inside.size() - 1;
        ++count;
      }
      check(count == n.size(), "item count");
      check(n.end().line >= at.line, "an array ends after it starts");
      break;
    }
    case Node::Type::Object: {
      size_t count = 0;
      const auto members = n.members();
      for (auto it = members.begin(); it != members.end(); ++it) {
        check(it.key().type == Node::Type::String, "a key is a string");
        below += 2 + walk(it.value(), text);
        const std::string_view key = it.key().source();
        const std::string_view value = it.value().source();
        check(key.data() < value.data() && (last == nullptr || key.data() > last),
              "a key precedes its value, and members lie in order");
        if (first == nullptr) first = key.data();
        last = value.data() + value.size() - 1;
        ++count;
      }
      check(count == n.size(), "member count");
      check(n.end().line >= at.line, "an object ends after it starts");
      break;
    }
    default:
      break;
  }
  const std::string_view source = n.source();
  check(!source.empty() && source.data() >= text.data() &&
            source.data() + source.size() <= text.data() + text.size(),
        "a value's source lies in the text");
  switch (n.type) {
    case Node::Type::String:
      check(source.front() == '"' && source.back() == '"', "a string's source is quoted");
      break;
    case Node::Type::Number:
      check(n.text() == source, "a number is kept as written");
      break;
    case Node::Type::Null:
      check(source == "null", "null");
      break;
    case Node::Type::Bool:
      check(source == (n.boolean ? "true" : "false"), "a boolean");
      break;
    case Node::Type::Array:
      check(source.front() == '[' && source.back() == ']', "an array's source");
      break;
    case Node::Type::Object:
      check(source.front() == '{' && source.back() == '}', "an object's source");
      break;
  }
  check(first == nullptr || (first > source.data() && last < source.data() + source.size() - 1),
        "a container's values lie inside it");
  return below;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto viewed = util::json::parse(text);
  auto owned = util::json::parse_owned(std::string(text));

  check(viewed.has_value() == owned.has_value(), "the entry points agree on what parses");
  if (!viewed) {
    const std::string& why = viewed.error().text();
    check(owned.error().text() == why, "the entry points fail with one text");
    check(
        why.find(" at line ") != std::string::npos || util::json::is_out_of_memory(viewed.error()),
        "a failure names its place");
    return 0;
  }

  (void)walk(*viewed, viewed->source());

  // What the writer makes of a parsed value reads again, and a value's source alone reads as
  // the same value.
  const util::JsonValue generic = util::json::to_generic(*viewed);
  std::string written;
  util::JsonWriter writer(written);
  writer.value(generic);
  check(util::json::parse(written).has_value(), "a written value parses");
  auto alone = util::json::parse(viewed->source());
  check(alone.has_value() && util::json::to_generic(*alone) == generic,
        "a value's source reads alone as the same value");

  (void)relay::read_relay_pull_response(*viewed);
  (void)relay::read_pair_status(*viewed);
  return 0;
}
