/*
 * Builds banners, sections, fields and tagged lines and sends them through `write_stdout`, which
 * writes to the descriptor itself. The first failure is kept in `g_stdout_error`, and later writes
 * are dropped until it is reset. The printers that return nothing discard the status, so their
 * callers have to ask `stdout_status`. Widths are measured on text before this code paints it, so
 * colour does not shift the columns.
 */
#include "console/print.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "console/color.h"
#include "console/terminal_text.h"
#include "platform/console.h"
#include "util/compiler_warnings.h"

namespace ferrylo::console {
namespace {

constexpr size_t LINE_WIDTH = 72;
constexpr size_t LABEL_WIDTH = 18;
constexpr size_t USAGE_WIDTH = 42;

// The errno of the first write to standard output that failed, else 0.
std::atomic<int> g_stdout_error{0};

void write_out(std::string_view text) {
  (void)write_stdout(text);
}

}  // namespace

Status write_stdout(std::string_view bytes) {
  if (g_stdout_error.load() != 0) return stdout_status();
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      // A write may take only part of the bytes; the next pass goes on with the rest.
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Standard output shared in non-blocking mode: wait as a blocking write would.
      pollfd fd{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&fd, 1, -1);
      continue;
    }
    // A write that returns 0 sets no errno, so EIO is kept instead; a stored 0 would read as
    // success.
    g_stdout_error.store(n < 0 ? errno : EIO);
    return stdout_status();
  }
  return {};
}

Status stdout_status() {
  const int err = g_stdout_error.load();
  if (err == 0) return {};
  return fail(StorageError::io(
      fmt::format("failed to write to standard output: {}", std::generic_category().message(err))));
}

bool stdout_reader_gone() {
  return g_stdout_error.load() == EPIPE;
}

void reset_stdout_status() {
  g_stdout_error.store(0);
}

void print(std::string_view text) {
  write_out(text);
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  // The text and its line break are joined first, so that they go out in one call.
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
  // "Device" with its two spaces takes 8 columns and gets a rule of 64. A title that fills the
  // line gets none, as the unsigned difference would wrap.
  const std::string rule(used < LINE_WIDTH ? LINE_WIDTH - used : 0, '-');
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  write_out("\n" + paint("1;36", padded) + paint("90", rule) + "\n");
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
}

void print_field(std::string_view label, std::string_view value) {
  std::string text(label);
  text += ':';
  // Padding stays outside the escapes, so values line up with colour on or off.
  const size_t used = visible_width(text);
  std::string out = paint("1;37", text);
  // "Items:" takes 6 columns, so 12 spaces follow. A label of 18 or more is not cut and keeps just
  // the single space below.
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
  // This asks about the terminal and not about colour, so NO_COLOR does not stop the clearing.
  if (!platform::stdout_takes_terminal_codes()) return;
  write_out("\x1b[2J\x1b[H");
  flush_stdout();
}

Status print_json_line(const util::JsonValue& value) {
  std::string line;
  // An exception while dumping becomes an error before anything is written, so no partial line
  // goes out.
  try {
    line = util::dump_compact(value);
  } catch (const std::exception& e) {
    return fail(StorageError::json(e.what()));
  }
  line += '\n';
  return write_stdout(line);
}

}  // namespace ferrylo::console
