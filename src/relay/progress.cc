/*
 * Draws a transfer's progress as one terminal line that overwrites itself. A TransferProgress
 * holds the label, totals and start time; format_progress_line combines it with the current counts
 * and a given time into text, touching no terminal, and render_progress prints that text. Both
 * share g_line_open with end_progress_line, which must run before other output if a transfer stops
 * short of Complete, or that output lands on the progress line.
 */
#include "relay/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "console/color.h"
#include "console/format.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "platform/console.h"

namespace ferrylo::relay {
namespace {

constexpr size_t BAR_CELLS = 22;
constexpr size_t LABEL_CHARS = 20;
constexpr double MIN_ELAPSED_SECONDS = 0.05;
constexpr std::string_view ERASE_TO_END = "\x1b[K";

// A line was drawn without its final line break.
bool g_line_open = false;

// Whole seconds of a duration of `seconds` at nanosecond precision; none when it is too long
// to hold.
std::optional<uint64_t> whole_seconds(double seconds) {
  // The negated comparison also catches NaN; converting 2^64 or more to uint64_t would be
  // undefined.
  if (!(seconds < 18446744073709551616.0)) return std::nullopt;
  double whole = std::floor(seconds);
  // A fraction that rounds to a full billion nanoseconds carries over: 2.9999999996 gives 3, while
  // 2.9 stays 2.
  if (std::round((seconds - whole) * 1e9) >= 1e9) whole += 1;
  if (!(whole < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(whole);
}

// Saturates instead of overflowing: NaN and values from 2^64 up give the maximum, negative ones 0.
uint64_t round_to_u64(double value) {
  const double r = std::round(value);
  if (!(r < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return r > 0 ? static_cast<uint64_t>(r) : 0;
}

}  // namespace

std::string_view phase_word(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::Resuming:
      return "resuming";
    case TransferPhase::Uploading:
      return "uploading";
    case TransferPhase::Downloading:
      return "downloading";
    case TransferPhase::Retrying:
      return "retrying";
    case TransferPhase::Complete:
      return "complete";
  }
  return "";
}

// SGR parameters: 1 is bold, the second number the foreground colour.
std::string_view phase_color(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::Resuming:
      return "1;34";
    case TransferPhase::Uploading:
      return "1;36";
    case TransferPhase::Downloading:
      return "1;35";
    case TransferPhase::Retrying:
      return "1;33";
    case TransferPhase::Complete:
      return "1;32";
  }
  return "";
}

bool progress_enabled(bool json) {
  return !json && platform::stdout_takes_terminal_codes();
}

TransferProgress start_transfer_progress(std::string label, std::string_view direction,
                                         uint64_t total_bytes, uint64_t total_chunks) {
  return TransferProgress{.label = std::move(label),
                          .started = std::chrono::steady_clock::now(),
                          .direction = std::string(direction),
                          .total_bytes = total_bytes,
                          .total_chunks = std::max<uint64_t>(total_chunks, 1)};
}

std::string format_progress_line(const TransferProgress& progress, TransferPhase phase,
                                 uint64_t bytes_done, uint64_t chunks_done, RetryMarker retry,
                                 SteadyTime now) {
  // A zero total counts as 1 so that the division below is defined; capping `done` keeps `total -
  // done` from wrapping.
  const uint64_t total = std::max<uint64_t>(progress.total_bytes, 1);
  const uint64_t done = std::min(bytes_done, total);
  const uint64_t total_chunks = std::max<uint64_t>(progress.total_chunks, 1);
  const uint64_t chunks = std::min(chunks_done, total_chunks);

  const uint64_t percent = std::min<uint64_t>(
      round_to_u64(static_cast<double>(done) / static_cast<double>(total) * 100.0), 100);
  // Derived from the rounded percentage, so bar and number agree: 1 of 3 bytes is 33%, and 0.33 *
  // 22 = 7.26 fills 7 cells.
  const size_t filled = std::min<size_t>(
      static_cast<size_t>(std::round(static_cast<double>(percent) / 100.0 * BAR_CELLS)), BAR_CELLS);
  std::string bar = "[";
  bar.append(filled, '#').append(BAR_CELLS - filled, '-').append("]");

  const double elapsed = std::chrono::duration<double>(now - progress.started).count();
  // The floor on elapsed time avoids dividing by zero and damps the first readings: 1000 bytes
  // after 0.01 s show as 20000/s, not 100000/s.
  const double rate = static_cast<double>(done) / std::max(elapsed, MIN_ELAPSED_SECONDS);
  // Stays "--" until a byte is done, or when the time left is too long to hold. With 300 of 900
  // bytes after 10 s, the rate is 30/s and 20 s remain.
  std::string eta = "--";
  if (rate > 0) {
    const auto left = whole_seconds(static_cast<double>(total - done) / rate);
    if (left) eta = console::format_elapsed(*left);
  }

  // Labels come from other devices too: control characters must not reach the terminal.
  const std::string label =
      console::sanitize_terminal_text(console::squeeze_text(progress.label, LABEL_CHARS));
  const std::string word = console::paint(phase_color(phase), phase_word(phase));
  // Computed from the bare word, as colour codes take no columns. "downloading" has 11 letters, so
  // without the min the unsigned subtraction would wrap.
  const size_t word_pad = 9 - std::min<size_t>(9, phase_word(phase).size());

  std::string line = fmt::format(
      "\r{} {:<4} {}{} {} {} {:>3}% {} / {} {:>10}/s ETA {:>7} {:>3}/{}", console::tag_info(),
      progress.direction, word, std::string(word_pad, ' '), console::pad_right(label, LABEL_CHARS),
      bar, percent, console::format_bytes(done), console::format_bytes(total),
      console::format_bytes(round_to_u64(rate)), eta, chunks, total_chunks);
  if (retry) line += fmt::format(" retry {}/{}", retry->first, retry->second);
  if (phase == TransferPhase::Complete) line += '\n';
  return line;
}

void render_progress(const TransferProgress& progress, TransferPhase phase, uint64_t bytes_done,
                     uint64_t chunks_done, RetryMarker retry) {
  if (!platform::stdout_takes_terminal_codes()) return;
  std::string line = format_progress_line(progress, phase, bytes_done, chunks_done, retry,
                                          std::chrono::steady_clock::now());
  // A line drawn over a longer one (a retry suffix gone, sizes shrinking) erases what is left
  // of it.
  const size_t end = line.ends_with('\n') ? line.size() - 1 : line.size();
  // Goes before a final line break, since after it the erase would act on the next line.
  line.insert(end, ERASE_TO_END);
  console::print(line);
  console::flush_stdout();
  g_line_open = phase != TransferPhase::Complete;
}

// Safe to repeat: without an open line, as after Complete, it prints nothing.
void end_progress_line() {
  if (!g_line_open) return;
  g_line_open = false;
  console::print("\n");
  console::flush_stdout();
}

}  // namespace ferrylo::relay
