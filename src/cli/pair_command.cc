#include "cli/pair_command.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/error_hints.h"
#include "cli/pair_url.h"
#include "console/color.h"
#include "console/print.h"
#include "console/qr.h"
#include "console/terminal_text.h"
#include "model/transport_mode.h"
#include "platform/spawn.h"
#include "platform/terminal_prompt.h"
#include "relay/registration.h"
#include "storage/pairing.h"
#include "storage/storage.h"
#include "util/time.h"
#include "util/utf8.h"

namespace ferrylo::cli {
namespace {

// The relay's part of the screen: the session's state, or why it could not be had.
struct Remote {
  std::optional<PairStatus> status;
  std::string error;
};

// A failed registration only leaves the relay's status out, and says why; a cancelled one ends
// the command.
Result<Remote> try_register(const CliContext& context, const storage::PairingRecord& record) {
  auto status = relay::register_pair_device(context, record);
  if (status) return Remote{.status = std::move(*status), .error = {}};
  if (relay::is_cancelled(status.error())) return util::fail(std::move(status).error());
  const StorageError error = with_relay_address_hint(context, std::move(status).error());
  return Remote{.status = std::nullopt, .error = error.text()};
}

Result<storage::PairingRecord> load_record(const CliContext& context) {
  return storage::load_or_create_pairing(*context.storage->db);
}

constexpr std::string_view TOKEN_KEPT = "the stored token was not changed.";

// A QR code of version 40 at level Medium holds this many bytes; a pair URL, which begins in
// lower case, is always encoded byte by byte.
constexpr size_t QR_MAX_URL_BYTES = 2331;

std::unexpected<StorageError> refuse_token(std::string_view why) {
  return util::fail_message(fmt::format("{}; {}", why, TOKEN_KEPT));
}

std::vector<console::FieldRow> token_rows(const storage::PairingRecord& record,
                                          bool with_device_id) {
  std::vector<console::FieldRow> rows;
  if (with_device_id) rows.push_back({"Device ID", record.device_id});
  rows.push_back({"Pair token", console::console_text(record.pairing_token)});
  rows.push_back({"Pair URL", pair_url(record.pairing_token)});
  return rows;
}

// After a token change: the record again, registration, the block and the screen.
Status show_changed(const CliContext& context, std::string_view title, bool with_device_id) {
  TRY_ASSIGN(const auto record, load_record(context));
  TRY_ASSIGN(const Remote remote, try_register(context, record));
  console::print_ok_block(title, token_rows(record, with_device_id));
  return print_pair_screen(record, context.config, remote.status, remote.error);
}

// The answer at the prompt, a paste taken whole; the end of input reads as an empty line. More
// lines right behind it (typed ahead, or pasted where the terminal has no bracketed paste) are
// refused with it, as a paste with a line break would be.
Result<std::string> read_prompt_line() {
  TRY_ASSIGN(platform::TerminalPrompt prompt, platform::TerminalPrompt::open("pair> "));
  TRY_ASSIGN(auto line, prompt.read_line());
  if (prompt.finish()) {
    return util::fail_message(
        "Pair token must be one line, and more lines came after it; the stored token was not "
        "changed.");
  }
  return line.value_or(std::string());
}

Status run_prompt(const CliContext& context) {
  console::print("\npair> ");
  if (std::fflush(stdout) != 0) return util::fail_errno(errno);
  TRY_ASSIGN(const std::string line, read_prompt_line());
  if (!util::is_valid_utf8(line)) return refuse_token("Pair token is not valid UTF-8");
  const std::string_view answer = util::trim_unicode_whitespace(line);
  if (answer.empty()) return {};
  if (util::ascii_iequals(answer, "/open")) {
    TRY_ASSIGN(const auto record, load_record(context));
    TRY_STATUS(open_pair_page(record.pairing_token));
    console::print_line(console::tag_ok() + " opened the browser pair page.");
    return {};
  }
  if (util::ascii_iequals(answer, "/reset")) {
    TRY_STATUS(storage::rotate_pairing_token(*context.storage->db));
    return show_changed(context, "Fresh pair token ready", false);
  }
  if (answer.starts_with('/')) {
    return util::fail_message(
        fmt::format("unknown prompt command '{}': type /open or /reset; {}", answer, TOKEN_KEPT));
  }
  TRY_ASSIGN(const std::string_view token, checked_pair_token(line));
  TRY_STATUS(storage::save_pairing_token(*context.storage->db, std::string(token)));
  return show_changed(context, "Pair token updated", false);
}

}  // namespace

size_t max_pair_token_bytes() {
  return QR_MAX_URL_BYTES - pair_url("").size();
}

Result<std::string_view> checked_pair_token(std::string_view text) {
  if (!util::is_valid_utf8(text)) return refuse_token("Pair token is not valid UTF-8");
  // A token travels in JSON, query strings and one-line fields, which carry one line of text:
  // one pasted with the next line, or with a stray escape, is refused whole rather than cut, as
  // neither part can be told to be the token meant. White space around it is no part of it.
  const std::string_view token = util::trim_unicode_whitespace(text);
  for (size_t pos = 0; pos < token.size();) {
    if (util::is_terminal_control(util::next_scalar(token, pos))) {
      return refuse_token("Pair token must be one line without control characters");
    }
  }
  // An unset variable (`pair "$TOKEN"`), a mistyped option or prompt command: none is a token
  // another device could have shown, and taking one would leave the session for an empty one.
  if (token.empty()) return refuse_token("Pair token is empty");
  if (token.front() == '-') {
    return refuse_token("Pair token must not begin with '-', as an option does");
  }
  if (token.front() == '/') {
    return refuse_token("Pair token must not begin with '/', as a prompt command does");
  }
  // The pair screen shows the token's URL as a QR code, which other devices scan to join.
  if (const size_t url = pair_url(token).size(); url > QR_MAX_URL_BYTES) {
    return refuse_token(fmt::format(
        "Pair token is too long for the pair screen's QR code: its pair URL takes {} bytes, and "
        "a QR code holds {} (a token of at most {} letters and digits)",
        url, QR_MAX_URL_BYTES, max_pair_token_bytes()));
  }
  return token;
}

std::string device_seen_time(int64_t last_seen_ms) {
  const util::UtcTime seen = util::UtcTime::from_unix_millis(last_seen_ms);
  if (!util::in_calendar_range(seen)) return "unknown";
  std::string text = util::format_local(seen, "%Y-%m-%d %H:%M");
  return text.empty() ? "unknown" : text;
}

std::string pair_device_line(const PairDevice& device) {
  return fmt::format("  {} {} [{} / {} / seen {}]", console::paint("1;36", ">"),
                     console::console_text(device.label), console::console_text(device.device_type),
                     console::console_text(device.transport_preference),
                     device_seen_time(device.last_seen_at));
}

util::JsonValue pair_result_json(const storage::PairingRecord& record, const CliConfig& config,
                                 const std::optional<PairStatus>& status, bool reset) {
  util::JsonValue out{
      {"device_id", record.device_id},
      {"ok", true},
      {"pair_token", record.pairing_token},
      {"pair_url", pair_url(record.pairing_token)},
      {"remote", pair_status_json(status).value_or(nullptr)},
      {"transport_mode", model::transport_mode_json(config.transport_mode)},
  };
  if (reset) out["reset"] = true;
  return out;
}

Status print_pair_screen(const storage::PairingRecord& record, const CliConfig& config,
                         const std::optional<PairStatus>& status, std::string_view remote_error) {
  const std::string url = pair_url(record.pairing_token);
  console::print_banner("Pair this CLI into the same Ferrylo session as your desktop or browser.");
  console::print_section("Session");
  console::print_field("Device ID", record.device_id);
  console::print_field("Pair token", console::console_text(record.pairing_token));
  console::print_field("Transport", model::as_str(config.transport_mode));
  console::print_field("Pair URL", url);

  console::print_section("Remote");
  if (status) {
    const uint64_t others = status->paired_device_count > 0 ? status->paired_device_count - 1 : 0;
    console::print_field("Paired devices", fmt::format("{}", others));
    console::print_field("Remote items", fmt::format("{}", status->item_count));
    console::print_field("Linked", status->paired ? "yes" : "no");
    if (!status->devices.empty()) {
      console::print_section("Devices");
      for (const PairDevice& device : status->devices) {
        console::print_line(pair_device_line(device));
      }
    }
  } else {
    // The relay's own error text may be any text.
    console::print_line(console::tag_warn() + " remote status unavailable" +
                        (remote_error.empty() ? "." : ": " + console::console_text(remote_error)));
  }

  console::print_section("Scan");
  TRY_ASSIGN(const std::string qr, console::terminal_qr_code(url));
  console::print(qr + "\n");
  const std::string tip = console::paint("90", "tip");
  console::print_line(tip + " Scan from the phone camera, or open the pair URL above.");
  console::print_line(
      tip + " Press Enter to keep this token, paste a new token, or type /open or /reset.");
  return {};
}

std::vector<std::string> browser_programs() {
  std::vector<std::string> programs;
  if (const char* browser = std::getenv("BROWSER")) {
    std::string_view rest = browser;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) programs.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (programs.empty()) programs.emplace_back("xdg-open");
  return programs;
}

Status open_pair_page(std::string_view token) {
  const std::string url = pair_url(token);
  // The first program that starts has the page; a browser is not waited for.
  std::string cause;
  for (const std::string& program : browser_programs()) {
    const std::vector<std::string> argv{program, url};
    const auto started = platform::start_detached(argv);
    if (started) return {};
    // Each program named, as a user may have listed several in $BROWSER.
    if (!cause.empty()) cause += "; ";
    cause += platform::start_failure(argv, started.error()).text();
  }
  return util::fail_message("failed to open the browser pair page: " + cause);
}

Status run_pair(const CliContext& context, const std::optional<std::string>& token, bool reset,
                bool open) {
  if (reset) {
    TRY_STATUS(storage::rotate_pairing_token(*context.storage->db));
    TRY_ASSIGN(const auto record, load_record(context));
    TRY_ASSIGN(const Remote remote, try_register(context, record));
    if (context.json) {
      return console::print_json_line(
          pair_result_json(record, context.config, remote.status, true));
    }
    console::print_ok_block("Fresh pair token ready", token_rows(record, true));
    return print_pair_screen(record, context.config, remote.status, remote.error);
  }

  if (token) {
    TRY_ASSIGN(const std::string_view trimmed, checked_pair_token(*token));
    TRY_STATUS(storage::save_pairing_token(*context.storage->db, std::string(trimmed)));
    TRY_ASSIGN(const auto record, load_record(context));
    TRY_ASSIGN(const Remote remote, try_register(context, record));
    if (context.json) {
      return console::print_json_line(
          pair_result_json(record, context.config, remote.status, false));
    }
    console::print_ok_block("Pair token updated", token_rows(record, true));
    return print_pair_screen(record, context.config, remote.status, remote.error);
  }

  TRY_ASSIGN(const auto record, load_record(context));
  TRY_ASSIGN(const Remote remote, try_register(context, record));
  if (context.json) {
    return console::print_json_line(pair_result_json(record, context.config, remote.status, false));
  }
  if (open) {
    TRY_STATUS(open_pair_page(record.pairing_token));
    console::print_line(console::tag_ok() + " opened your pair page in the browser.");
  }
  TRY_STATUS(print_pair_screen(record, context.config, remote.status, remote.error));
  if (!open && platform::interactive_terminal()) return run_prompt(context);
  return {};
}

}  // namespace ferrylo::cli
