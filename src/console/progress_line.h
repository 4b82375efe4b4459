#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The one-line progress display of a chunked transfer, redrawn in place on a terminal.
namespace ferrylo::console {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class TransferPhase { Resuming, Uploading, Downloading, Retrying, Complete };

// "resuming", "uploading", "downloading", "retrying", "complete".
std::string_view phase_word(TransferPhase phase);
// "1;34", "1;36", "1;35", "1;33", "1;32".
std::string_view phase_color(TransferPhase phase);

// The fixed description of one transfer, built once its chunk count is known.
struct TransferProgress {
  std::string label;      // the item's display text; shown cut to 20 characters
  SteadyTime started{};   // rate and time left are measured from here
  std::string direction;  // "send" or "pull"
  uint64_t total_bytes = 0;
  uint64_t total_chunks = 1;  // never below 1
};

// The running counts of a transfer. Its chunk requests all run on the thread that drives
// them, so the counts need no lock.
struct TransferCounters {
  uint64_t chunks_done = 0;
  uint64_t bytes_done = 0;
};

// With the Retrying phase: the attempt that comes next and the attempt limit.
using RetryMarker = std::optional<std::pair<uint64_t, uint64_t>>;

// True when JSON mode is off and standard output is a terminal; asked again at every draw.
bool progress_enabled(bool json);

TransferProgress start_transfer_progress(std::string label, std::string_view direction,
                                         uint64_t total_bytes, uint64_t total_chunks);

// The line as drawn at `now`: "\r", then the tag, direction, phase, label, bar, percent,
// sizes, rate, time left, chunks and retry suffix; a Complete line ends with "\n". Within
// `columns` it takes fewer than that, so it never wraps: it drops the rate, the time left and
// the chunk count, then cuts the label, then drops the bar, then cuts its end.
std::string format_progress_line(const TransferProgress& progress, TransferPhase phase,
                                 uint64_t bytes_done, uint64_t chunks_done, RetryMarker retry,
                                 SteadyTime now, std::optional<size_t> columns = std::nullopt);

// Writes and flushes the line, fitted to the terminal's width, when standard output is a
// terminal; nothing otherwise. Write errors are ignored.
void render_progress(const TransferProgress& progress, TransferPhase phase, uint64_t bytes_done,
                     uint64_t chunks_done, RetryMarker retry = std::nullopt);

// Ends a line that `render_progress` left open (a transfer that broke off before Complete) with
// a line break, so what comes next, a warning on standard error included, starts a line of its
// own. Nothing when no line is open.
void end_progress_line();

// The line of one transfer as its upload or download reports it: drawn in place when
// `progress_enabled` says so at the call, nothing otherwise.
class ProgressLine {
 public:
  ProgressLine(bool json, std::string label, std::string_view direction, uint64_t total_bytes,
               uint64_t total_chunks)
      : json_(json),
        progress_(start_transfer_progress(std::move(label), direction, total_bytes, total_chunks)) {
  }

  void draw(TransferPhase phase, const TransferCounters& counters,
            RetryMarker retry = std::nullopt) const {
    if (progress_enabled(json_)) {
      render_progress(progress_, phase, counters.bytes_done, counters.chunks_done, retry);
    }
  }

 private:
  bool json_;
  TransferProgress progress_;
};

}  // namespace ferrylo::console
