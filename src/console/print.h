#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"

// Everything here writes to standard output, through `write_stdout`.
namespace ferrylo::console {

// The one path to standard output: all of the program's output there goes through it, whole or
// not at all. The first write that fails (the reader went away: EPIPE; a full disk: ENOSPC) is
// kept and every later write is dropped; the entry point then ends the command with status 1,
// quietly for a reader that went away. Loops that print stop at the failure.
Status write_stdout(std::string_view bytes);
// Success while every write succeeded, else "failed to write to standard output: {cause}".
Status stdout_status();
// Whether the failure kept is that of a reader that went away (a closed pipe).
bool stdout_reader_gone();
// Forgets a kept failure; for tests that provoke one.
void reset_stdout_status();

// The failures of these show in `stdout_status`.
void print(std::string_view text);
void print_line(std::string_view text);
// For writes that bypass `write_stdout` through the C stream; it holds nothing of ours.
void flush_stdout();

// A rule of 72 '=', "Ferrylo CLI" and the subtitle, and the rule again.
void print_banner(std::string_view subtitle);
// An empty line, then " title " and a rule of '-' out to column 72.
void print_section(std::string_view title);
// "label:" padded to 18 visible columns, one space, the value.
void print_field(std::string_view label, std::string_view value);

struct FieldRow {
  std::string label;
  std::string value;
};
// "[ok] title", one field row per entry, an empty line.
void print_ok_block(std::string_view title, const std::vector<FieldRow>& rows);

// Two spaces, the usage padded to 42 characters, one space, the dim description.
void print_help_row(std::string_view usage, std::string_view description);

// A tag, one space and the message on one line.
void print_info_line(std::string_view message);
void print_warn_line(std::string_view message);

// Clears a terminal screen and moves the cursor home; does nothing on a pipe, a file or a dumb
// terminal.
void clear_screen();

// The value as one compact line, keys in ascending order at every level; fails with the
// value's or the write's error.
Status print_json_line(const util::JsonValue& value);

}  // namespace ferrylo::console
