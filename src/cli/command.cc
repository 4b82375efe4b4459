#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "model/transport_mode.h"
#include "util/utf8.h"

namespace ferrylo::cli {
namespace {

using Words = std::span<const std::string>;

constexpr std::string_view PAIR_USAGE = "usage: ferrylo-cli pair [TOKEN] [--reset] [--open]";
constexpr std::string_view SEND_USAGE = "usage: ferrylo-cli send <file> [more files]";
constexpr std::string_view SEND_BUNDLE_USAGE =
    "usage: ferrylo-cli send-bundle [--title TITLE] [--source LABEL] [--url URL] "
    "[--transcript-file PATH] [--file PATH]... [--attachment PATH]...";
constexpr std::string_view STATUS_USAGE = "usage: ferrylo-cli status [--watch]";
constexpr std::string_view TRANSPORT_USAGE = "usage: ferrylo-cli transport --mode <auto|p2p|relay>";
constexpr std::string_view COMPLETIONS_USAGE =
    "usage: ferrylo-cli completions <powershell|bash|zsh>";

std::unexpected<StorageError> usage(std::string_view text) {
  return util::fail_message(std::string(text));
}

Result<CliCommand> parse_pair(Words args) {
  CliCommand::Pair pair;
  for (const std::string& word : args) {
    if (word == "--reset") {
      pair.reset = true;
    } else if (word == "--open") {
      pair.open = true;
    } else if (!pair.token) {
      pair.token = word;
    } else {
      return usage(PAIR_USAGE);
    }
  }
  return CliCommand{std::move(pair)};
}

Result<CliCommand> parse_send(Words args) {
  if (args.empty()) return usage(SEND_USAGE);
  return CliCommand{CliCommand::Send{{args.begin(), args.end()}}};
}

CliCommand parse_send_text(Words args) {
  CliCommand::SendText send;
  if (!args.empty()) {
    std::string text = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      text += ' ';
      text += args[i];
    }
    send.text = std::move(text);
  }
  return CliCommand{std::move(send)};
}

Result<CliCommand> parse_send_bundle(Words args) {
  CliCommand::SendBundle bundle;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(SEND_BUNDLE_USAGE);
    const std::string& option = args[i];
    // A value is taken as it stands, even when it looks like an option.
    const std::string& value = args[i + 1];
    if (option == "--title") {
      bundle.title = value;
    } else if (option == "--source") {
      bundle.source = value;
    } else if (option == "--url") {
      bundle.url = value;
    } else if (option == "--transcript-file") {
      bundle.transcript_file = value;
    } else if (option == "--file") {
      bundle.files.push_back(value);
    } else if (option == "--attachment") {
      bundle.attachments.push_back(value);
    } else {
      return usage(SEND_BUNDLE_USAGE);
    }
  }
  return CliCommand{std::move(bundle)};
}

Result<CliCommand> parse_status(Words args) {
  if (args.empty()) return CliCommand{CliCommand::Status{false}};
  if (args.size() == 1 && args[0] == "--watch") return CliCommand{CliCommand::Status{true}};
  return usage(STATUS_USAGE);
}

Result<CliCommand> parse_transport(Words args) {
  if (args.empty()) return CliCommand{CliCommand::Transport{}};
  if (args.size() != 2 || args[0] != "--mode") return usage(TRANSPORT_USAGE);
  const auto mode = model::parse_transport_mode(args[1]);
  if (!mode) return fail(model::invalid_transport_mode_error(args[1]));
  return CliCommand{CliCommand::Transport{*mode}};
}

Result<CliCommand> parse_completions(Words args) {
  if (args.empty()) return usage(COMPLETIONS_USAGE);
  const std::string word = util::ascii_lower(util::trim_unicode_whitespace(args[0]));
  if (word == "powershell" || word == "pwsh") {
    return CliCommand{CliCommand::Completions{CompletionShell::PowerShell}};
  }
  if (word == "bash") return CliCommand{CliCommand::Completions{CompletionShell::Bash}};
  if (word == "zsh") return CliCommand{CliCommand::Completions{CompletionShell::Zsh}};
  return usage(COMPLETIONS_USAGE);
}

}  // namespace

std::vector<std::string> collect_args(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

JsonFlagSplit remove_json_flags(std::vector<std::string> words) {
  const auto removed = std::erase(words, "--json");
  return {std::move(words), removed > 0};
}

Result<CliCommand> parse_command(Words words) {
  if (words.empty()) return CliCommand{CliCommand::Help{}};
  const std::string& word = words[0];
  const Words args = words.subspan(1);
  // Further words of these commands are ignored.
  if (word == "help" || word == "-h" || word == "--help") return CliCommand{CliCommand::Help{}};
  if (word == "list") return CliCommand{CliCommand::List{}};
  if (word == "pull") return CliCommand{CliCommand::Pull{}};
  if (word == "tui") return CliCommand{CliCommand::Tui{}};
  if (word == "pair") return parse_pair(args);
  if (word == "send") return parse_send(args);
  if (word == "send-text") return parse_send_text(args);
  if (word == "send-bundle") return parse_send_bundle(args);
  if (word == "status") return parse_status(args);
  if (word == "transport") return parse_transport(args);
  if (word == "completions") return parse_completions(args);
  return util::fail_message(fmt::format("unknown command '{}'. Run 'ferrylo-cli help'.", word));
}

}  // namespace ferrylo::cli
