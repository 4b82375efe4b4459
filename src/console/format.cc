/*
 * Turns ids, texts, byte counts and times into short forms for display. Texts are cut between
 * whole characters, and numbers change unit at fixed thresholds. Both `relative_age` forms end in
 * `format_age`, the shorter one supplying the current time.
 */
#include "console/format.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "util/utf8.h"

namespace ferrylo::console {

std::string short_id(std::string_view id) {
  bool ascii = true;
  for (const char c : id) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // At 10 characters the first 6 and last 4 would already cover the whole id, so there is
    // nothing to leave out.
    if (id.size() < 11) return std::string(id);
    return fmt::format("{}..{}", id.substr(0, 6), id.substr(id.size() - 4));
  }
  // Ids from a peer may hold multi-byte characters: cut by characters so that none is split.
  const std::string text = util::utf8_lossy(id);
  const size_t count = util::scalar_count(text);
  if (count < 11) return text;
  const std::string_view head = util::scalar_prefix(text, 6);
  // Its byte length marks where the last 4 characters begin: of 12 characters this prefix holds 8,
  // and the rest is the tail.
  const std::string_view all_but_tail = util::scalar_prefix(text, count - 4);
  return fmt::format("{}..{}", head, std::string_view(text).substr(all_but_tail.size()));
}

std::string squeeze_text(std::string_view text, size_t limit) {
  std::string flat = util::is_valid_utf8(text) ? std::string(text) : util::utf8_lossy(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  const std::string_view kept = util::scalar_prefix(flat, limit);
  // Equal sizes mean nothing was cut, so a text of exactly `limit` characters gets no dots.
  if (kept.size() == flat.size()) return flat;
  std::string out(kept);
  out += "...";
  return out;
}

std::string format_bytes(uint64_t size) {
  if (size < 1024) return fmt::format("{} B", size);
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(size) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value to nearest, ties to even.
  char buf[64];
  // The form is chosen before rounding: 9.96 prints as "10.0", but 10 as "10".
  std::snprintf(buf, sizeof buf, value >= 10.0 ? "%.0f %s" : "%.1f %s", value, UNITS[unit]);
  return buf;
}

std::string format_elapsed(uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {:02}m", seconds / 3600, (seconds / 60) % 60);
}

std::string format_age(int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s ago", seconds < 0 ? 0 : seconds);
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

std::string relative_age(util::UtcTime time, util::UtcTime now) {
  int64_t seconds;
  // Times at opposite extremes can overflow the difference; it is then pinned to the limit with
  // the right sign.
  if (__builtin_sub_overflow(now.seconds, time.seconds, &seconds)) {
    seconds = now.seconds < time.seconds ? std::numeric_limits<int64_t>::min()
                                         : std::numeric_limits<int64_t>::max();
  }
  // Truncate toward zero: a partial second never counts as a whole one.
  if (seconds > 0 && now.nanos < time.nanos) --seconds;
  // With `now` at 8.9 s and `time` at 10.2 s, the -2 becomes -1, as the true difference is -1.3.
  if (seconds < 0 && now.nanos > time.nanos) ++seconds;
  return format_age(seconds);
}

std::string relative_age(util::UtcTime time) {
  return relative_age(time, util::utc_now());
}

}  // namespace ferrylo::console
