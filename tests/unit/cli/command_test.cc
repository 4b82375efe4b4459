/*
 * Checks how command-line words become a command or an error text, by running tables of word lists
 * through remove_json_flags and parse_command, and argv through collect_args. Most tests loop over
 * rows that pair the words with the exact result expected, and print the words of a row that
 * fails. The tables also set rules against each other: a word such as --help can be a value, plain
 * text or a request for usage, depending on where it stands.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrylo::cli {
namespace {

using model::TransportMode;
using Words = std::vector<std::string>;

// Brackets keep word borders visible in failure messages: {"a b", ""} gives "[a b][]", which a
// plain join with spaces would blur.
std::string joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out.empty() ? "(no words)" : out;
}

// The flag goes wherever it stands, even right after --title, where it might pass for a value, and
// the other words keep their order. Near spellings such as --JSON or --json=1 stay and do not set
// json.
TEST(RemoveJsonFlags, AnywhereAnyNumberOfTimesExactOnly) {
  struct Case {
    Words words;
    Words rest;
    bool json;
  } cases[] = {
      {{}, {}, false},
      {{"--json"}, {}, true},
      {{"list", "--json"}, {"list"}, true},
      {{"--json", "list", "--json"}, {"list"}, true},
      {{"send-bundle", "--title", "--json"}, {"send-bundle", "--title"}, true},
      {{"list", "--JSON", "--json=1", "--jsonx"}, {"list", "--JSON", "--json=1", "--jsonx"}, false},
  };
  for (const auto& c : cases) {
    const JsonFlagSplit split = remove_json_flags(c.words);
    EXPECT_EQ(split.words, c.rest) << joined(c.words);
    EXPECT_EQ(split.json, c.json) << joined(c.words);
  }
}

TEST(ParseCommand, EveryCommandWordAndOptionForm) {
  using C = CliCommand;
  // The fields of an expected Pair are token, reset and open; those of a SendBundle are title,
  // source, url, transcript file, files and attachments. A repeated --title keeps the last value,
  // while --file and --attachment each collect theirs in order. An option that needs a value takes
  // the next word as it is, so "--title --help" gives the title "--help". After "--", words that
  // look like options are plain ones.
  struct Case {
    Words words;
    CliCommand expected;
  } cases[] = {
      {{}, {C::Help{}}},
      {{"help"}, {C::Help{}}},
      {{"-h"}, {C::Help{}}},
      {{"--help"}, {C::Help{}}},
      {{"help", "extra", "words"}, {C::Help{}}},
      {{"list"}, {C::List{}}},
      {{"list", "extra"}, {C::List{}}},
      {{"list", "-"}, {C::List{}}},
      {{"pull", "x"}, {C::Pull{}}},
      {{"tui", "extra"}, {C::Tui{}}},

      {{"pair"}, {C::Pair{}}},
      {{"pair", "TOKEN"}, {C::Pair{"TOKEN", false, false}}},
      {{"pair", "--reset"}, {C::Pair{std::nullopt, true, false}}},
      {{"pair", "--open", "tok", "--reset"}, {C::Pair{"tok", true, true}}},
      {{"pair", "--reset", "--reset", "--open", "--open"}, {C::Pair{std::nullopt, true, true}}},
      {{"pair", "--", "--reset"}, {C::Pair{"--reset", false, false}}},

      {{"send", "a.txt"}, {C::Send{{"a.txt"}}}},
      {{"send", "a b.txt", "-"}, {C::Send{{"a b.txt", "-"}}}},
      {{"send", "a.txt", "--", "--open", "-h"}, {C::Send{{"a.txt", "--open", "-h"}}}},

      {{"send-text"}, {C::SendText{}}},
      {{"send-text", "hello", "world"}, {C::SendText{"hello world"}}},
      {{"send-text", "two  inner  spaces"}, {C::SendText{"two  inner  spaces"}}},
      {{"send-text", ""}, {C::SendText{""}}},
      // Options only stand before the text, which may hold any word after its first.
      {{"send-text", "see", "--help", "-5"}, {C::SendText{"see --help -5"}}},
      {{"send-text", "--", "-5", "degrees"}, {C::SendText{"-5 degrees"}}},
      {{"send-text", "-"}, {C::SendText{"-"}}},

      {{"send-bundle"}, {C::SendBundle{}}},
      {{"send-bundle", "--title", "T", "--source", "S", "--url", "U", "--transcript-file", "P"},
       {C::SendBundle{"T", "S", "U", "P", {}, {}}}},
      {{"send-bundle", "--title", "first", "--title", "last"},
       {C::SendBundle{"last", std::nullopt, std::nullopt, std::nullopt, {}, {}}}},
      {{"send-bundle", "--file", "a", "--attachment", "x", "--file", "b", "--attachment", "y"},
       {C::SendBundle{
           std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"a", "b"}, {"x", "y"}}}},
      {{"send-bundle", "--title", "--file"},
       {C::SendBundle{"--file", std::nullopt, std::nullopt, std::nullopt, {}, {}}}},
      {{"send-bundle", "--title", "--help"},
       {C::SendBundle{"--help", std::nullopt, std::nullopt, std::nullopt, {}, {}}}},

      {{"status"}, {C::Status{false}}},
      {{"status", "--watch"}, {C::Status{true}}},

      {{"transport"}, {C::Transport{}}},
      {{"transport", "--mode", "auto"}, {C::Transport{TransportMode::Auto}}},
      {{"transport", "--mode", " P2P "}, {C::Transport{TransportMode::P2p}}},
      {{"transport", "--mode", "Relay"}, {C::Transport{TransportMode::Relay}}},

      {{"completions", "powershell"}, {C::Completions{CompletionShell::PowerShell}}},
      {{"completions", "PWSH"}, {C::Completions{CompletionShell::PowerShell}}},
      {{"completions", "bash", "extra"}, {C::Completions{CompletionShell::Bash}}},
      {{"completions", " zsh "}, {C::Completions{CompletionShell::Zsh}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.words);
    // An ASSERT, since the next check dereferences the result; a failure here ends the test and
    // skips the remaining rows.
    ASSERT_TRUE(parsed) << joined(c.words) << ": " << parsed.error().text();
    // The index tells which kind of command came out. If it is the expected kind, the difference
    // lies in the fields.
    EXPECT_TRUE(*parsed == c.expected)
        << joined(c.words) << " parsed as variant " << parsed->value.index();
  }
}

// An unknown first word is quoted in the message, while wrong arguments to a known command mostly
// give its usage line. A bad transport mode has its own message, which quotes the value untrimmed,
// as in ' Fast '; an unknown shell such as "fish" gets just the usage. Command words are
// case-sensitive, though mode and shell names are not. A second --watch is an error, unlike a
// second --reset or --open.
TEST(ParseCommand, UsageErrorsVerbatim) {
  const std::string pair = "usage: ferrylo-cli pair [TOKEN] [--reset] [--open]";
  const std::string send = "usage: ferrylo-cli send <file> [more files]";
  const std::string bundle =
      "usage: ferrylo-cli send-bundle [--title TITLE] [--source LABEL] [--url URL] "
      "[--transcript-file PATH] [--file PATH]... [--attachment PATH]...";
  const std::string status = "usage: ferrylo-cli status [--watch]";
  const std::string transport = "usage: ferrylo-cli transport --mode <auto|p2p|relay>";
  const std::string completions = "usage: ferrylo-cli completions <powershell|bash|zsh>";
  struct Case {
    Words words;
    std::string error;
  } cases[] = {
      {{"x"}, "unknown command 'x'. Run 'ferrylo-cli help'."},
      {{""}, "unknown command ''. Run 'ferrylo-cli help'."},
      {{"HELP"}, "unknown command 'HELP'. Run 'ferrylo-cli help'."},
      {{"Send", "a"}, "unknown command 'Send'. Run 'ferrylo-cli help'."},
      {{"--watch"}, "unknown command '--watch'. Run 'ferrylo-cli help'."},

      {{"pair", "one", "two"}, pair},
      {{"pair", "one", "--open", "two"}, pair},
      {{"send"}, send},
      {{"send-bundle", "--title"}, bundle},
      {{"send-bundle", "--title", "T", "--file"}, bundle},
      {{"send-bundle", "name", "x"}, bundle},
      {{"send-bundle", "stray"}, bundle},
      {{"status", "extra"}, status},
      {{"status", "--watch", "--watch"}, status},
      {{"transport", "--mode"}, transport},
      {{"transport", "auto"}, transport},
      {{"transport", "--mode", "auto", "extra"}, transport},
      {{"transport", "--mode", "fast"}, "invalid transport mode 'fast'; use auto, p2p, or relay"},
      {{"transport", "--mode", " Fast "},
       "invalid transport mode ' Fast '; use auto, p2p, or relay"},
      {{"transport", "--mode", ""}, "invalid transport mode ''; use auto, p2p, or relay"},
      {{"completions"}, completions},
      {{"completions", ""}, completions},
      {{"completions", "   "}, completions},
      {{"completions", "fish"}, completions},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.words);
    ASSERT_FALSE(parsed) << joined(c.words) << " parsed as variant " << parsed->value.index();
    // Compares the whole error with one built by StorageError::message, not just its text.
    EXPECT_EQ(parsed.error(), StorageError::message(c.error)) << joined(c.words);
  }
}

// --help and -h after a command word ask for that command's usage, and run nothing.
TEST(ParseCommand, HelpAfterACommandWordAsksForItsUsage) {
  // Help wins over valid words before it, such as TOKEN or a complete --title pair. For transport,
  // -h right after --mode still asks for usage, whereas send-bundle takes --help after --title as
  // the title. For send-text it counts only before the text starts.
  struct Case {
    Words words;
    const char* command;
  } cases[] = {
      {{"pair", "--help"}, "pair"},
      {{"pair", "TOKEN", "-h"}, "pair"},
      {{"send", "a.txt", "--help"}, "send"},
      {{"send-text", "-h"}, "send-text"},
      {{"send-text", "--help", "hello"}, "send-text"},
      {{"send-bundle", "--title", "T", "--help"}, "send-bundle"},
      {{"list", "--help"}, "list"},
      {{"pull", "-h"}, "pull"},
      {{"tui", "--help"}, "tui"},
      {{"status", "--watch", "--help"}, "status"},
      {{"transport", "--mode", "-h"}, "transport"},
      {{"completions", "--help"}, "completions"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.words);
    ASSERT_TRUE(parsed) << joined(c.words) << ": " << parsed.error().text();
    // Help carries the command word here; a bare "help" or "--help" is expected to give a Help
    // without one.
    EXPECT_TRUE(*parsed == CliCommand{CliCommand::Help{c.command}})
        << joined(c.words) << " parsed as variant " << parsed->value.index();
  }
}

// The message names the option and the command, then gives the usage line. For send and send-text
// a hint about "--" comes in between, because a file name or a text may begin with '-'. A number
// such as -5 counts as an option too. The extra word in "pull extra --all" is let through, but the
// option after it is not.
TEST(ParseCommand, AnUnknownOptionIsAUsageErrorNamingIt) {
  struct Case {
    Words words;
    std::string error;
  } cases[] = {
      {{"list", "-x"}, "unknown option '-x' for list. usage: ferrylo-cli list"},
      {{"pull", "extra", "--all"}, "unknown option '--all' for pull. usage: ferrylo-cli pull"},
      {{"pair", "--RESET"},
       "unknown option '--RESET' for pair. usage: ferrylo-cli pair [TOKEN] [--reset] [--open]"},
      {{"send", "a.txt", "-v"},
       "unknown option '-v' for send. To send a file whose name begins with '-', put '--' before "
       "it. usage: ferrylo-cli send <file> [more files]"},
      {{"send-text", "-5", "degrees"},
       "unknown option '-5' for send-text. To send a text that begins with '-', put '--' before "
       "it. usage: ferrylo-cli send-text [text]"},
      {{"send-bundle", "--titel", "x"},
       "unknown option '--titel' for send-bundle. usage: ferrylo-cli send-bundle [--title TITLE] "
       "[--source LABEL] [--url URL] [--transcript-file PATH] [--file PATH]... [--attachment "
       "PATH]..."},
      {{"status", "-w"}, "unknown option '-w' for status. usage: ferrylo-cli status [--watch]"},
      {{"transport", "--set", "auto"},
       "unknown option '--set' for transport. usage: ferrylo-cli transport --mode "
       "<auto|p2p|relay>"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_command(c.words);
    ASSERT_FALSE(parsed) << joined(c.words) << " parsed as variant " << parsed->value.index();
    EXPECT_EQ(parsed.error().text(), c.error) << joined(c.words);
  }
}

TEST(ParseCommand, JsonFlagIsRemovedBeforeParsing) {
  // "--json" where a value belongs leaves the option without one.
  const auto split = remove_json_flags({"send-bundle", "--title", "--json"});
  // Only "send-bundle --title" is left to parse, so the error is the one for a missing value.
  const auto parsed = parse_command(split.words);
  ASSERT_FALSE(parsed);
  // Checks just the start of the line; UsageErrorsVerbatim holds the full text.
  EXPECT_TRUE(parsed.error().text().starts_with("usage: ferrylo-cli send-bundle"));

  // The flag stands between the command and its option, and taking it out must leave "status
  // --watch" whole.
  const auto status = remove_json_flags({"status", "--json", "--watch"});
  EXPECT_TRUE(status.json);
  EXPECT_TRUE(parse_command(status.words) == CliCommand{CliCommand::Status{true}});
}

TEST(CollectArgs, SkipsTheProgramName) {
  const char* argv[] = {"ferrylo-cli", "send", "a b", ""};
  // Words with spaces and empty words must come through unchanged. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(collect_args(4, argv), (Words{"send", "a b", ""}));
  // The same array with a count of 1 gives no words, so the count sets the end and not the array's
  // contents.
  EXPECT_EQ(collect_args(1, argv), Words{});
}

}  // namespace
}  // namespace ferrylo::cli
