#include "tui/toolkit/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/fs.h"
#include "platform/quiet_stdout.h"
#include "tui/toolkit/glyphs.h"

namespace ferrylo::tui {
namespace {

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
constexpr std::string_view RESET_ATTRIBUTES = "\x1b[0m";
constexpr std::string_view CLEAR_SCREEN = "\x1b[2J";
constexpr Rect FALLBACK_SIZE{0, 0, 80, 24};

struct Look {
  std::optional<Color> fg, bg;
  uint8_t modifiers = NONE;
  bool operator==(const Look&) const = default;
};

void append_number(std::string& out, unsigned n) {
  char digits[12];
  const int len = std::snprintf(digits, sizeof digits, "%u", n);
  out.append(digits, static_cast<size_t>(len));
}

void append_color(std::string& out, unsigned base, const std::optional<Color>& c) {
  if (!out.ends_with('[')) out += ';';
  if (!c) {
    append_number(out, base + 9);
    return;
  }
  append_number(out, base + 8);
  out += ";2;";
  append_number(out, c->r);
  out += ';';
  append_number(out, c->g);
  out += ';';
  append_number(out, c->b);
}

// One SGR sequence that changes the terminal's look from `from` to `to`.
void append_sgr(std::string& out, Look from, const Look& to) {
  out += "\x1b[";
  const size_t start = out.size();
  if (from.modifiers & ~to.modifiers) {
    // Bold and dim share one off switch, so the plain way back is a full reset.
    out += '0';
    from = Look{};
  }
  const uint8_t added = to.modifiers & ~from.modifiers;
  if (added & BOLD) out += out.size() > start ? ";1" : "1";
  if (added & UNDERLINED) out += out.size() > start ? ";4" : "4";
  if (to.fg != from.fg) append_color(out, 30, to.fg);
  if (to.bg != from.bg) append_color(out, 40, to.bg);
  out += 'm';
}

void append_cursor_move(std::string& out, uint16_t x, uint16_t y) {
  out += "\x1b[";
  append_number(out, unsigned{y} + 1);
  out += ';';
  append_number(out, unsigned{x} + 1);
  out += 'H';
}

}  // namespace

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

std::string frame_bytes(const Buffer& previous, const Buffer& next, bool color) {
  std::string out;
  Look look;
  // The cursor's place is not known at the start of a frame; after a cell it is the column
  // after the cell, unless that lies past the edge, where terminals differ.
  std::optional<std::pair<uint32_t, uint16_t>> cursor;
  const uint32_t right = next.area().right();
  for (const Buffer::Update& u : next.diff(previous)) {
    const Cell& cell = *u.cell;
    if (cell.symbol.empty()) continue;  // the second half of a wide character
    if (!cursor || cursor->first != u.x || cursor->second != u.y) append_cursor_move(out, u.x, u.y);
    const Look want{color ? cell.fg : std::nullopt, color ? cell.bg : std::nullopt,
                    static_cast<uint8_t>(cell.modifiers & (BOLD | UNDERLINED))};
    if (want != look) {
      append_sgr(out, look, want);
      look = want;
    }
    const uint32_t width = text_width(cell.symbol);
    if (is_unsteady_symbol(cell.symbol)) {
      // Blanked first, so a terminal that draws it narrower leaves no stale half; the next cell
      // gets a cursor move of its own whatever width the terminal gave it.
      out.append(width, ' ');
      append_cursor_move(out, u.x, u.y);
      out += cell.symbol;
      cursor.reset();
      continue;
    }
    out += cell.symbol;
    const uint32_t after = uint32_t{u.x} + width;
    if (after < right)
      cursor = std::pair{after, u.y};
    else
      cursor.reset();
  }
  if (look != Look{}) out += RESET_ATTRIBUTES;
  return out;
}

Result<Terminal> Terminal::create() {
  return create_on(STDOUT_FILENO, !no_color_requested());
}

Result<Terminal> Terminal::create_on(int fd, bool color) {
  if (fcntl(fd, F_GETFL) < 0) return util::fail_errno(errno);
  Terminal t;
  t.fd_ = fd;
  t.color_ = color;
  t.current_.resize(t.size());
  t.previous_.resize(t.size());
  return t;
}

Terminal::Terminal(Terminal&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      color_(o.color_),
      cursor_hidden_(std::exchange(o.cursor_hidden_, false)),
      current_(std::move(o.current_)),
      previous_(std::move(o.previous_)) {}

Terminal& Terminal::operator=(Terminal&& o) noexcept {
  if (this != &o) {
    if (cursor_hidden_) (void)show_cursor();
    fd_ = std::exchange(o.fd_, -1);
    color_ = o.color_;
    cursor_hidden_ = std::exchange(o.cursor_hidden_, false);
    current_ = std::move(o.current_);
    previous_ = std::move(o.previous_);
  }
  return *this;
}

Terminal::~Terminal() {
  if (cursor_hidden_) (void)show_cursor();
}

Rect Terminal::size() const {
  winsize ws{};
  if (fd_ < 0 || ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0)
    return FALLBACK_SIZE;
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

Status Terminal::write(const std::string& bytes) {
  if (fd_ < 0) return util::fail_errno(EBADF);
  // Anything stdio still holds goes first, so it cannot land in the middle of a frame.
  if (fd_ == STDOUT_FILENO) std::fflush(stdout);
  // While an action keeps its console lines off the screen, frames still reach the terminal.
  const int fd = fd_ == STDOUT_FILENO ? platform::terminal_output_fd() : fd_;
  if (auto r = platform::write_all(fd, bytes); !r) return util::fail_errno(r.error());
  return {};
}

Status Terminal::draw(const std::function<void(Frame&)>& render) {
  std::string bytes;
  const Rect area = size();
  if (area != current_.area()) {
    current_.resize(area);
    previous_.resize(area);
    bytes += RESET_ATTRIBUTES;
    bytes += CLEAR_SCREEN;
  }
  current_.reset();
  Frame frame(current_);
  render(frame);
  bytes += frame_bytes(previous_, current_, color_);
  if (!bytes.empty() || !cursor_hidden_) bytes += HIDE_CURSOR;
  std::swap(current_, previous_);
  if (bytes.empty()) return {};
  if (auto r = write(bytes); !r) {
    // What reached the screen is unknown: the next frame starts from a blank one.
    previous_.resize(Rect{});
    return r;
  }
  cursor_hidden_ = true;
  return {};
}

Status Terminal::clear() {
  std::string bytes(RESET_ATTRIBUTES);
  bytes += CLEAR_SCREEN;
  previous_.reset();
  return write(bytes);
}

Status Terminal::show_cursor() {
  TRY_STATUS(write(std::string(SHOW_CURSOR)));
  cursor_hidden_ = false;
  return {};
}

}  // namespace ferrylo::tui
