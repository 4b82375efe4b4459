/*
 * Takes the text to share from an argument, a console or a pipe, and holds each source to the same
 * byte limit. `read_share_text` picks the source, and the two readers return either non-blank text
 * or an error. The counting functions work on a text alone and share no state with the readers.
 */
#include "cli/text_input.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console/color.h"
#include "console/print.h"
#include "platform/console.h"
#include "platform/os_error.h"
#include "platform/terminal_prompt.h"
#include "util/utf8.h"

namespace ferrylo::cli {
namespace {

std::unexpected<StorageError> too_large(const TextLimit& limit) {
  return util::fail_message(limit.too_large);
}

Result<std::string> read_from_console(const TextLimit& limit) {
  console::print_banner("Type or paste text to share.");
  console::print_line(console::paint("90", "tip") + " Finish with a blank line on its own.");
  console::print_line("");
  console::flush_stdout();
  TRY_ASSIGN(platform::TerminalPrompt prompt, platform::TerminalPrompt::open());
  std::string buffer;
  for (;;) {
    // A paste arrives within one line, so its blank lines do not end the text.
    TRY_ASSIGN(auto line, prompt.read_line());
    // No line means the input ended; what was typed so far is kept and judged below.
    if (!line) break;
    // A blank line ends the text only once something non-blank is held. Earlier blank lines stay
    // in the buffer, so they are shared as typed and count toward the limit.
    if (util::is_blank(*line) && !util::is_blank(buffer)) break;
    buffer += *line;
    // The prompt ends as on every way out: what is still arriving is discarded.
    if (buffer.size() > limit.max_bytes) return too_large(limit);
  }
  if (prompt.finish()) {
    std::fflush(stdout);
    std::fputs(
        "[warn] Input after the end of the text was discarded: where the terminal has no "
        "bracketed paste, a pasted blank line ends the text. Pipe such a text in instead.\n",
        stderr);
    std::fflush(stderr);
  }
  if (util::is_blank(buffer)) return util::fail_message("No text entered.");
  return buffer;
}

Result<std::string> read_from_pipe(const TextLimit& limit) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      // A signal broke off the read before any byte arrived, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return util::fail(StorageError::io(
          fmt::format("failed to read standard input: {}", platform::os_error_text(errno))));
    }
    if (n == 0) break;
    // `text` never exceeds the limit, so this subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a read of 10 passes and one of 11 fails before it is appended.
    if (static_cast<uint64_t>(n) > limit.max_bytes - text.size()) return too_large(limit);
    text.append(buf, static_cast<size_t>(n));
  }
  // Checked on the whole text, because a multi-byte character may be split between two reads.
  if (!util::is_valid_utf8(text)) {
    return util::fail(StorageError::io(
        "stream did not contain valid UTF-8: standard input is not UTF-8 text; convert it first "
        "(iconv -t UTF-8), or share it as a file with 'ferrylo-cli send <file>'"));
  }
  if (util::is_blank(text))
    return util::fail_message("No text provided. Pass text arguments or pipe stdin.");
  return text;
}

}  // namespace

Result<std::string> read_share_text(const std::optional<std::string>& text,
                                    const TextLimit& limit) {
  if (text && !util::is_blank(*text)) {
    if (text->size() > limit.max_bytes) return too_large(limit);
    return *text;
  }
  if (platform::is_terminal(platform::StdStream::Input)) return read_from_console(limit);
  return read_from_pipe(limit);
}

size_t count_lines(std::string_view text) {
  size_t lines = 0;
  size_t start = 0;
  // "a\nb" counts 2. "a\n" counts 1, since `start` then equals the size and the loop ends. An
  // empty text never enters the loop and gets its 1 from the return.
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    ++lines;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines == 0 ? 1 : lines;
}

size_t count_characters(std::string_view text) {
  return util::scalar_count(text);
}

}  // namespace ferrylo::cli
