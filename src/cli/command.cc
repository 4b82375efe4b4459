/*
 * Turns the words of a command line into one typed CliCommand, or into an error that holds the
 * message. collect_args copies the words, remove_json_flags takes the output flag out of them, and
 * parse_command picks a parser by the first word and hands it the rest. The flag has to go first,
 * since no parser knows it: "status --json" would otherwise fail as an unknown option. The parsers
 * share no state and only judge the words; files named there are not opened here.
 */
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

constexpr std::string_view LIST_USAGE = "usage: ferrylo-cli list";
constexpr std::string_view PULL_USAGE = "usage: ferrylo-cli pull";
constexpr std::string_view TUI_USAGE = "usage: ferrylo-cli tui";
constexpr std::string_view SEND_TEXT_USAGE = "usage: ferrylo-cli send-text [text]";

// Ends the options of the commands whose other words are data: a file name or a text that
// begins with '-' stands after it.
constexpr std::string_view END_OF_OPTIONS = "--";

// The result converts to a failed Result of whatever type the caller returns, so a parser can
// return it directly.
std::unexpected<StorageError> usage(std::string_view text) {
  return util::fail_message(std::string(text));
}

bool is_help_word(std::string_view word) {
  return word == "--help" || word == "-h";
}

// A lone "-" is an ordinary word, as it is for most tools.
bool looks_like_option(std::string_view word) {
  // "--" passes this test too, so a parser that gives it a meaning must compare with
  // END_OF_OPTIONS first.
  return word.size() > 1 && word.front() == '-';
}

// `hint` says how to pass a word that only looks like an option.
std::unexpected<StorageError> unknown_option(std::string_view command, std::string_view option,
                                             std::string_view usage_text,
                                             std::string_view hint = {}) {
  // The second placeholder is the space before the hint; without a hint it stays empty, and the
  // text reads "unknown option '-x' for pair. usage: ..." with single spaces.
  return util::fail_message(fmt::format("unknown option '{}' for {}.{}{} {}", option, command,
                                        hint.empty() ? "" : " ", hint, usage_text));
}

// Whether --help or -h stands among the words before any "--".
bool asks_for_help(Words args) {
  // Runs ahead of the real parsing, so help wins over mistakes elsewhere: "pair --bogus --help"
  // gives help, while "send -- --help" names a file.
  for (const std::string& word : args) {
    if (word == END_OF_OPTIONS) return false;
    if (is_help_word(word)) return true;
  }
  return false;
}

CliCommand help_for(std::string_view command) {
  return CliCommand{CliCommand::Help{std::string(command)}};
}

// Commands that take no words of their own: extra words are ignored, but an option is not.
Result<CliCommand> parse_bare(std::string_view command, Words args, std::string_view usage_text,
                              CliCommand parsed) {
  // "list foo" parses as list and "list -x" fails. "--" has no meaning of its own here and is
  // refused like an option.
  if (asks_for_help(args)) return help_for(command);
  for (const std::string& word : args) {
    if (looks_like_option(word)) return unknown_option(command, word, usage_text);
  }
  return parsed;
}

Result<CliCommand> parse_pair(Words args) {
  if (asks_for_help(args)) return help_for("pair");
  CliCommand::Pair pair;
  // Turns false at the first "--"; from then on each word is data, so "pair -- --reset" takes
  // "--reset" as the token.
  bool options = true;
  for (const std::string& word : args) {
    if (options && word == END_OF_OPTIONS) {
      options = false;
    } else if (options && word == "--reset") {
      pair.reset = true;
    } else if (options && word == "--open") {
      pair.open = true;
    } else if (options && looks_like_option(word)) {
      return unknown_option("pair", word, PAIR_USAGE);
    } else if (!pair.token) {
      pair.token = word;
    } else {
      // A second token is an error and does not replace the first.
      return usage(PAIR_USAGE);
    }
  }
  return CliCommand{std::move(pair)};
}

// Options may stand anywhere before "--": a file name rarely begins with '-', and one that
// does is named after "--" or as ./-name.
Result<CliCommand> parse_send(Words args) {
  if (asks_for_help(args)) return help_for("send");
  CliCommand::Send send;
  bool options = true;
  for (const std::string& word : args) {
    if (options && word == END_OF_OPTIONS) {
      // Only the first "--" is dropped: "send a -- -b" gives the files "a" and "-b", and another
      // "--" after it would be a file name.
      options = false;
    } else if (options && looks_like_option(word)) {
      return unknown_option("send", word, SEND_USAGE,
                            "To send a file whose name begins with '-', put '--' before it.");
    } else {
      send.files.push_back(word);
    }
  }
  // Also reached by "send --", which has words but no file.
  if (send.files.empty()) return usage(SEND_USAGE);
  return CliCommand{std::move(send)};
}

// Options only before the first word of the text, which may then hold any word ("a -5 degree
// night", "see --help").
Result<CliCommand> parse_send_text(Words args) {
  // Looks at the first word alone and does not use asks_for_help, which would also find a "--help"
  // inside the text.
  size_t first = 0;
  if (!args.empty() && looks_like_option(args[0])) {
    if (is_help_word(args[0])) return help_for("send-text");
    if (args[0] != END_OF_OPTIONS) {
      return unknown_option("send-text", args[0], SEND_TEXT_USAGE,
                            "To send a text that begins with '-', put '--' before it.");
    }
    first = 1;
  }
  CliCommand::SendText send;
  // Without words the text stays unset, which differs from an empty text given as "".
  if (first < args.size()) {
    std::string text = args[first];
    for (size_t i = first + 1; i < args.size(); ++i) {
      // The shell has already split the words, so they are joined again by one space each,
      // whatever spacing was typed unquoted.
      text += ' ';
      text += args[i];
    }
    send.text = std::move(text);
  }
  return CliCommand{std::move(send)};
}

Result<CliCommand> parse_send_bundle(Words args) {
  CliCommand::SendBundle bundle;
  // Words are read in pairs, option then value, so only even positions are checked as options:
  // "--title --help" sets the title to "--help". A repeated --title, --source, --url or
  // --transcript-file keeps its last value, while --file and --attachment add up. No words at all
  // give an empty bundle.
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    if (is_help_word(option)) return help_for("send-bundle");
    const bool known = option == "--title" || option == "--source" || option == "--url" ||
                       option == "--transcript-file" || option == "--file" ||
                       option == "--attachment";
    if (!known && looks_like_option(option)) {
      return unknown_option("send-bundle", option, SEND_BUNDLE_USAGE);
    }
    // Catches a stray plain word and a known option that ends the line; the read of args[i + 1]
    // below relies on it.
    if (!known || i + 1 >= args.size()) return usage(SEND_BUNDLE_USAGE);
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
    } else {
      bundle.attachments.push_back(value);
    }
  }
  return CliCommand{std::move(bundle)};
}

Result<CliCommand> parse_status(Words args) {
  if (asks_for_help(args)) return help_for("status");
  if (args.empty()) return CliCommand{CliCommand::Status{false}};
  if (args.size() == 1 && args[0] == "--watch") return CliCommand{CliCommand::Status{true}};
  // Valid forms have returned by now, so this only chooses the message: "status --watch -x" names
  // "-x", "status --watch --watch" gets the usage.
  for (const std::string& word : args) {
    if (looks_like_option(word) && word != "--watch") {
      return unknown_option("status", word, STATUS_USAGE);
    }
  }
  return usage(STATUS_USAGE);
}

Result<CliCommand> parse_transport(Words args) {
  if (asks_for_help(args)) return help_for("transport");
  if (args.empty()) return CliCommand{CliCommand::Transport{}};
  // Tested before the word count, so that "transport --mod p2p" names the wrong option.
  if (looks_like_option(args[0]) && args[0] != "--mode") {
    return unknown_option("transport", args[0], TRANSPORT_USAGE);
  }
  if (args.size() != 2 || args[0] != "--mode") return usage(TRANSPORT_USAGE);
  const auto mode = model::parse_transport_mode(args[1]);
  if (!mode) return fail(model::invalid_transport_mode_error(args[1]));
  return CliCommand{CliCommand::Transport{*mode}};
}

Result<CliCommand> parse_completions(Words args) {
  if (asks_for_help(args)) return help_for("completions");
  if (args.empty()) return usage(COMPLETIONS_USAGE);
  // Case and surrounding whitespace don't matter, so " Bash " is bash. Words after the shell are
  // ignored.
  const std::string word = util::ascii_lower(util::trim_unicode_whitespace(args[0]));
  if (word == "powershell" || word == "pwsh") {
    return CliCommand{CliCommand::Completions{CompletionShell::PowerShell}};
  }
  if (word == "bash") return CliCommand{CliCommand::Completions{CompletionShell::Bash}};
  if (word == "zsh") return CliCommand{CliCommand::Completions{CompletionShell::Zsh}};
  if (looks_like_option(args[0])) return unknown_option("completions", args[0], COMPLETIONS_USAGE);
  return usage(COMPLETIONS_USAGE);
}

}  // namespace

// Starts at 1 to skip the program name.
std::vector<std::string> collect_args(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

JsonFlagSplit remove_json_flags(std::vector<std::string> words) {
  // Matches whole words at any position, even after "--", and repeats count as one. A longer
  // quoted word that merely contains the flag stays.
  const auto removed = std::erase(words, "--json");
  return {std::move(words), removed > 0};
}

Result<CliCommand> parse_command(Words words) {
  if (words.empty()) return CliCommand{CliCommand::Help{}};
  const std::string& word = words[0];
  // A view into the caller's words, valid because the empty case has returned above; parsers copy
  // what they keep.
  const Words args = words.subspan(1);
  // Further words of help are ignored.
  if (word == "help" || word == "-h" || word == "--help") return CliCommand{CliCommand::Help{}};
  if (word == "list") return parse_bare(word, args, LIST_USAGE, CliCommand{CliCommand::List{}});
  if (word == "pull") return parse_bare(word, args, PULL_USAGE, CliCommand{CliCommand::Pull{}});
  if (word == "tui") return parse_bare(word, args, TUI_USAGE, CliCommand{CliCommand::Tui{}});
  if (word == "pair") return parse_pair(args);
  if (word == "send") return parse_send(args);
  if (word == "send-text") return parse_send_text(args);
  if (word == "send-bundle") return parse_send_bundle(args);
  if (word == "status") return parse_status(args);
  if (word == "transport") return parse_transport(args);
  if (word == "completions") return parse_completions(args);
  // Names match exactly, case included, so "List" ends here.
  return util::fail_message(fmt::format("unknown command '{}'. Run 'ferrylo-cli help'.", word));
}

}  // namespace ferrylo::cli
