#pragma once

#include <functional>
#include <string>

#include "tui/toolkit/buffer.h"
#include "tui/toolkit/key_decoder.h"
#include "tui/toolkit/terminal_guard.h"
#include "util/error.h"

namespace ferrylo::tui {

// One frame being drawn: the whole terminal area and the buffer behind it.
class Frame {
 public:
  explicit Frame(Buffer& buffer) : buffer_(buffer) {}
  Rect size() const { return buffer_.area(); }
  Buffer& buffer() { return buffer_; }

  template <class Widget>
  void render_widget(const Widget& widget, const Rect& area) {
    widget.render(area, buffer_);
  }
  template <class Widget, class State>
  void render_stateful_widget(const Widget& widget, const Rect& area, State& state) {
    widget.render(area, buffer_, state);
  }

 private:
  Buffer& buffer_;
};

// A full-screen viewport over standard output with two buffers: each `draw` renders a frame,
// writes only the cells that changed since the last one, and hides the cursor. Colours are left
// out when NO_COLOR is set to a non-empty value. Releasing it shows the cursor again when a
// frame hid it.
class Terminal {
 public:
  static Result<Terminal> create();
  // Over another descriptor, with colour on or off (for tests).
  static Result<Terminal> create_on(int fd, bool color);
  Terminal(Terminal&&) noexcept;
  Terminal& operator=(Terminal&&) noexcept;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Follows a changed terminal size first (clearing the screen), then renders and writes the
  // frame in one write.
  Status draw(const std::function<void(Frame&)>& render);
  Status clear();
  Status show_cursor();
  // The terminal's size from the system, 80x24 when it cannot be asked.
  Rect size() const;

 private:
  Terminal() = default;
  Status write(const std::string& bytes);
  int fd_ = -1;
  bool color_ = true;
  bool cursor_hidden_ = false;
  Buffer current_;
  Buffer previous_;
};

// The bytes that turn a screen showing `previous` into one showing `next` (same area): a cursor
// move before each run of changed cells, SGR changes only where the look changes, 24-bit colours
// (none unless `color`), bold and underline, attributes reset at the end.
std::string frame_bytes(const Buffer& previous, const Buffer& next, bool color);

// Whether NO_COLOR asks for no colour (set and not empty).
bool no_color_requested();

}  // namespace ferrylo::tui
