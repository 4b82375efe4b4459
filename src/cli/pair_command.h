#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/answer_records.h"
#include "relay/context.h"
#include "storage/pairing_record.h"
#include "util/error.h"
#include "util/json_writer.h"

// The `pair` command: shows this device's pairing identity and the session, sets or rotates the
// pair token, opens the pair page, and asks its one-line prompt on an interactive terminal.
namespace ferrylo::cli {

using relay::CliConfig;
using relay::CliContext;
using relay::PairDevice;
using relay::PairStatus;

// `--reset` wins over a TOKEN; every way registers after any token change, and a failed
// registration only leaves the remote part out, its warning giving the error and how to point
// the program at a relay where that is the cause. A
// token, given or answered at the prompt, passes `checked_pair_token` (an answer with more lines
// behind it fails too), and a prompt answer beginning with '/' is /open, /reset or an unknown
// prompt command; a refused one leaves the stored token as it was, unregistered.
Status run_pair(const CliContext& context, const std::optional<std::string>& token, bool reset,
                bool open);

// The token that `text` gives, trimmed: one line without control characters, not empty, not
// beginning with '-' or '/', and short enough for its pair URL to fit a QR code. Else the
// refusal, which says that the stored token was not changed.
Result<std::string_view> checked_pair_token(std::string_view text);
// The longest token of letters and digits whose pair URL fits a QR code.
size_t max_pair_token_bytes();

// Banner, Session, Remote (and Devices), the QR code of the pair URL and the two tips; without a
// status, Remote is a warning ending with `remote_error`. Fails only when the URL does not fit
// a QR code, after everything up to the Scan title.
Status print_pair_screen(const storage::PairingRecord& record, const CliConfig& config,
                         const std::optional<PairStatus>& status, std::string_view remote_error);

// Opens the pair URL with the first program of $BROWSER (':'-separated entries, tried in turn)
// or else xdg-open that can be started, the URL as the one argument, and does not wait for it.
// Fails with "failed to open the browser pair page: " and why each program could not be started
// when none can be.
Status open_pair_page(std::string_view token);

// The programs open_pair_page tries, in order.
std::vector<std::string> browser_programs();

// The JSON result: device_id, ok, pair_token, pair_url, remote, reset (with --reset only) and
// transport_mode.
util::JsonValue pair_result_json(const storage::PairingRecord& record, const CliConfig& config,
                                 const std::optional<PairStatus>& status, bool reset);

// "  > label [type / transport / seen 2025-01-02 03:04]", peer text made safe for a terminal.
std::string pair_device_line(const PairDevice& device);

// A last-seen time in local "%Y-%m-%d %H:%M", or "unknown" outside the calendar's range.
std::string device_seen_time(int64_t last_seen_ms);

}  // namespace ferrylo::cli
