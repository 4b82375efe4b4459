#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/enums.h"
#include "util/error.h"

namespace ferrylo::cli {

enum class CompletionShell { PowerShell, Bash, Zsh };

// One invocation's command, parsed from the words after the program name.
struct CliCommand {
  struct Pair {
    std::optional<std::string> token;
    bool reset = false;
    bool open = false;
    bool operator==(const Pair&) const = default;
  };
  struct Send {
    std::vector<std::string> files;  // at least one
    bool operator==(const Send&) const = default;
  };
  struct SendText {
    std::optional<std::string> text;  // none: read standard input
    bool operator==(const SendText&) const = default;
  };
  struct SendBundle {
    std::optional<std::string> title;
    std::optional<std::string> source;
    std::optional<std::string> url;
    std::optional<std::string> transcript_file;
    std::vector<std::string> files;
    std::vector<std::string> attachments;
    bool operator==(const SendBundle&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Pull {
    bool operator==(const Pull&) const = default;
  };
  struct Tui {
    bool operator==(const Tui&) const = default;
  };
  struct Status {
    bool watch = false;
    bool operator==(const Status&) const = default;
  };
  struct Transport {
    std::optional<model::TransportMode> mode;  // none: show the current mode
    bool operator==(const Transport&) const = default;
  };
  struct Completions {
    CompletionShell shell = CompletionShell::PowerShell;
    bool operator==(const Completions&) const = default;
  };
  struct Help {
    // The command word whose usage was asked for with --help or -h; none: the whole help.
    std::optional<std::string> command;
    bool operator==(const Help&) const = default;
  };

  using Variant = std::variant<Pair, Send, SendText, SendBundle, List, Pull, Tui, Status, Transport,
                               Completions, Help>;
  Variant value;

  bool operator==(const CliCommand&) const = default;
};

// The argument words after the program name.
std::vector<std::string> collect_args(int argc, const char* const* argv);

struct JsonFlagSplit {
  std::vector<std::string> words;  // every other word, in order
  bool json = false;               // at least one "--json" was removed
};
// Removes every word that is exactly "--json", wherever it stands.
JsonFlagSplit remove_json_flags(std::vector<std::string> words);

// Reads the words left after `remove_json_flags`; a malformed command fails with its usage
// text as a message error. "--help" or "-h" after a command word asks for that command's usage
// (except as the value of a send-bundle option); any other word that begins with '-' where an
// option may stand is an unknown option, a usage error naming it. After "--" the words of
// `pair`, `send` and `send-text` are taken as they are.
Result<CliCommand> parse_command(std::span<const std::string> words);

}  // namespace ferrylo::cli
