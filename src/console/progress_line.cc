#include "console/progress_line.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "console/color.h"
#include "console/format.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "platform/console.h"
#include "util/utf8.h"

namespace ferrylo::console {
namespace {

constexpr size_t BAR_CELLS = 22;
constexpr size_t LABEL_CHARS = 20;
// Narrower than this a label says nothing and is left out.
constexpr size_t MIN_LABEL_COLUMNS = 4;
constexpr double MIN_ELAPSED_SECONDS = 0.05;
constexpr std::string_view ERASE_TO_END = "\x1b[K";

// A line was drawn without its final line break.
bool g_line_open = false;

// Whole seconds of a duration of `seconds` at nanosecond precision; none when it is too long
// to hold.
std::optional<uint64_t> whole_seconds(double seconds) {
  if (!(seconds < 18446744073709551616.0)) return std::nullopt;
  double whole = std::floor(seconds);
  if (std::round((seconds - whole) * 1e9) >= 1e9) whole += 1;
  if (!(whole < 18446744073709551616.0)) return std::nullopt;
  return static_cast<uint64_t>(whole);
}

// Columns a text takes on a terminal: a wide character two, a combining mark none; SGR escape
// sequences nothing.
size_t terminal_width(std::string_view text) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '\x1b') {
      at = text.find('m', at);
      at = at == std::string_view::npos ? text.size() : at + 1;
      continue;
    }
    const char32_t c = util::next_scalar(text, at);
    columns +=
        static_cast<size_t>(std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0, 2));
  }
  return columns;
}

// The longest start of `text` within `columns`, its SGR escape sequences kept whole and any
// colour they started ended.
std::string cut_to_width(std::string_view text, size_t columns) {
  std::string out;
  size_t used = 0;
  bool painted = false;
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '\x1b') {
      size_t end = text.find('m', at);
      end = end == std::string_view::npos ? text.size() : end + 1;
      out.append(text.substr(at, end - at));
      painted = true;
      at = end;
      continue;
    }
    const size_t start = at;
    const char32_t c = util::next_scalar(text, at);
    const auto w =
        static_cast<size_t>(std::clamp(utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)), 0, 2));
    if (used + w > columns) {
      if (painted) out += "\x1b[0m";
      return out;
    }
    used += w;
    out.append(text.substr(start, at - start));
  }
  return out;
}

// A label in `columns` columns: padded to them, or cut with "..." where it is longer; nothing
// where so little of it would show.
std::string fit_label(const std::string& label, size_t columns) {
  const size_t width = terminal_width(label);
  if (width <= columns) return label + std::string(columns - width, ' ');
  if (columns < MIN_LABEL_COLUMNS) return "";
  std::string cut = cut_to_width(label, columns - 3) + "...";
  return cut + std::string(columns - terminal_width(cut), ' ');
}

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
                                 SteadyTime now, std::optional<size_t> columns) {
  const uint64_t total = std::max<uint64_t>(progress.total_bytes, 1);
  const uint64_t done = std::min(bytes_done, total);
  const uint64_t total_chunks = std::max<uint64_t>(progress.total_chunks, 1);
  const uint64_t chunks = std::min(chunks_done, total_chunks);

  const uint64_t percent = std::min<uint64_t>(
      round_to_u64(static_cast<double>(done) / static_cast<double>(total) * 100.0), 100);
  const size_t filled = std::min<size_t>(
      static_cast<size_t>(std::round(static_cast<double>(percent) / 100.0 * BAR_CELLS)), BAR_CELLS);
  std::string bar = " [";
  bar.append(filled, '#').append(BAR_CELLS - filled, '-').append("]");

  const double elapsed = std::chrono::duration<double>(now - progress.started).count();
  const double rate = static_cast<double>(done) / std::max(elapsed, MIN_ELAPSED_SECONDS);
  std::string eta = "--";
  if (rate > 0) {
    const auto left = whole_seconds(static_cast<double>(total - done) / rate);
    if (left) eta = format_elapsed(*left);
  }

  // Labels come from other devices too: control characters must not reach the terminal.
  const std::string safe_label =
      sanitize_terminal_text(squeeze_text(progress.label, progress.label.size()));
  const std::string word = paint(phase_color(phase), phase_word(phase));
  const size_t word_pad = 9 - std::min<size_t>(9, phase_word(phase).size());

  // The pieces in their order; those a narrow terminal leaves out are not const.
  const std::string head = fmt::format("\r{} {:<4} {}{}", tag_info(), progress.direction, word,
                                       std::string(word_pad, ' '));
  std::string label =
      fmt::format(" {}", pad_right(squeeze_text(safe_label, LABEL_CHARS), LABEL_CHARS));
  const std::string sizes =
      fmt::format(" {:>3}% {} / {}", percent, format_bytes(done), format_bytes(total));
  std::string rate_text = fmt::format(" {:>10}/s", format_bytes(round_to_u64(rate)));
  std::string eta_text = fmt::format(" ETA {:>7}", eta);
  std::string chunk_text = fmt::format(" {:>3}/{}", chunks, total_chunks);
  const std::string retry_text =
      retry ? fmt::format(" retry {}/{}", retry->first, retry->second) : "";
  const auto line = [&] {
    return head + label + bar + sizes + rate_text + eta_text + chunk_text + retry_text;
  };

  std::string out;
  if (!columns) {
    out = line();
  } else {
    // A line that wrapped would leave a row behind at every redraw, and one that fills the last
    // column leaves the cursor waiting to wrap (where erasing to the end takes its last
    // character): it is kept a column short of the width. What says least goes first.
    const size_t room = *columns > 0 ? *columns - 1 : 0;
    const auto width = [&] { return terminal_width(line()); };
    for (std::string* least : {&rate_text, &eta_text, &chunk_text}) {
      if (width() > room) least->clear();
    }
    if (width() > room) {
      const size_t others = width() - terminal_width(label);
      const std::string fitted = fit_label(safe_label, room > others + 1 ? room - others - 1 : 0);
      label = fitted.empty() ? "" : fmt::format(" {}", fitted);
    }
    if (width() > room) bar.clear();
    out = cut_to_width(line(), room);
  }
  if (phase == TransferPhase::Complete) out += '\n';
  return out;
}

void render_progress(const TransferProgress& progress, TransferPhase phase, uint64_t bytes_done,
                     uint64_t chunks_done, RetryMarker retry) {
  if (!platform::stdout_takes_terminal_codes()) return;
  std::string line = format_progress_line(progress, phase, bytes_done, chunks_done, retry,
                                          std::chrono::steady_clock::now(),
                                          platform::terminal_columns(platform::StdStream::Output));
  // A line drawn over a longer one (a retry suffix gone, sizes shrinking) erases what is left
  // of it.
  const size_t end = line.ends_with('\n') ? line.size() - 1 : line.size();
  line.insert(end, ERASE_TO_END);
  print(line);
  flush_stdout();
  g_line_open = phase != TransferPhase::Complete;
}

void end_progress_line() {
  if (!g_line_open) return;
  g_line_open = false;
  print("\n");
  flush_stdout();
}

}  // namespace ferrylo::console
