#include "console/print.h"

#include <cstdio>

#include "console/color.h"
#include "console/text.h"
#include "platform/console.h"

namespace ferrylo::console {
namespace {

constexpr size_t LINE_WIDTH = 72;
constexpr size_t LABEL_WIDTH = 18;
constexpr size_t USAGE_WIDTH = 42;

void write_out(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void print(std::string_view text) {
  write_out(text);
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  write_out(line);
}

void flush_stdout() {
  std::fflush(stdout);
}

void print_banner(std::string_view subtitle) {
  const std::string rule = paint("90", std::string(LINE_WIDTH, '='));
  std::string out = rule;
  out += '\n';
  out += paint("1;36", "Ferrylo CLI");
  out += ' ';
  out += paint("90", subtitle);
  out += '\n';
  out += rule;
  out += '\n';
  write_out(out);
}

void print_section(std::string_view title) {
  std::string padded = " ";
  padded += title;
  padded += ' ';
  const size_t used = visible_width(padded);
  const std::string rule(used < LINE_WIDTH ? LINE_WIDTH - used : 0, '-');
  write_out("\n" + paint("1;36", padded) + paint("90", rule) + "\n");
}

void print_field(std::string_view label, std::string_view value) {
  std::string text(label);
  text += ':';
  // Padding stays outside the escapes, so values line up with colour on or off.
  const size_t used = visible_width(text);
  std::string out = paint("1;37", text);
  if (used < LABEL_WIDTH) out.append(LABEL_WIDTH - used, ' ');
  out += ' ';
  out += value;
  out += '\n';
  write_out(out);
}

void print_ok_block(std::string_view title, const std::vector<FieldRow>& rows) {
  write_out(tag_ok() + " " + std::string(title) + "\n");
  for (const FieldRow& row : rows) print_field(row.label, row.value);
  write_out("\n");
}

void print_help_row(std::string_view usage, std::string_view description) {
  write_out("  " + pad_right(usage, USAGE_WIDTH) + " " + paint("90", description) + "\n");
}

void print_info_line(std::string_view message) {
  write_out(tag_info() + " " + std::string(message) + "\n");
}

void print_warn_line(std::string_view message) {
  write_out(tag_warn() + " " + std::string(message) + "\n");
}

void clear_screen() {
  if (!platform::stdout_is_terminal()) return;
  write_out("\x1b[2J\x1b[H");
  flush_stdout();
}

Status print_json_line(const util::JsonValue& value) {
  std::string line;
  try {
    line = util::dump_compact(value);
  } catch (const std::exception& e) {
    return fail(StorageError::json(e.what()));
  }
  line += '\n';
  write_out(line);
  return {};
}

}  // namespace ferrylo::console
