// libFuzzer target for the prompt's line editor, the reader of what a terminal sends at a
// prompt: every input is fed byte by byte with the usual editing keys, and again with keys
// taken from its first four bytes, where a NUL byte also stands for an end of input reported by
// the terminal's own line editing. What it echoes, and what a redraw of each line shows, never
// carries a control character but the line break and the erasing backspace, and is valid UTF-8.
// Any crash, leak, undefined operation, hang or broken invariant is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/line_editor.h"
#include "util/utf8.h"

namespace {

using ferrylo::platform::EditKeys;
using ferrylo::platform::LineEditor;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_echo(const std::string& echo) {
  for (const char c : echo) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 || c == '\r' || c == '\n' || c == '\b', "no control character is echoed");
    check(b != 0x7F, "no DEL is echoed");
  }
  check(ferrylo::util::is_valid_utf8(echo), "the echo is UTF-8");
}

void edit(std::string_view input, EditKeys keys, bool nul_ends_input) {
  LineEditor editor(keys);
  size_t line_bytes = 0;
  for (const char c : input) {
    LineEditor::Step step = editor.feed(c);
    if (nul_ends_input && c == '\0' && step == LineEditor::Step::More) {
      step = editor.end_of_input();
      check(step != LineEditor::Step::More, "an end of input ends the line");
    }
    check_echo(editor.take_echo());
    if (step == LineEditor::Step::More) continue;
    const std::string line = editor.take_line();
    if (step == LineEditor::Step::End) check(line.empty(), "an end of input ends no text");
    check_echo(LineEditor::echo_of(line));
    line_bytes += line.size();
  }
  check_echo(LineEditor::echo_of(editor.line()));
  line_bytes += editor.take_line().size();
  check_echo(editor.take_echo());
  // A line holds typed or pasted bytes, never more than came.
  check(line_bytes <= input.size(), "lines hold no more than the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  edit(input, EditKeys{}, false);
  if (size >= 4) {
    edit(input.substr(4),
         EditKeys{
             .erase = input[0], .kill = input[1], .word_erase = input[2], .end_of_input = input[3]},
         true);
  }
  return 0;
}
