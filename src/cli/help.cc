/*
 * Produces the help, as text or JSON, and the shell completion scripts. The text help is printed
 * from constant tables of sections and rows, while help_json builds its own shorter usage lines
 * and notes, so a changed command has to be edited in both, and in the three scripts as well. Help
 * for a single command keeps no text of its own: it filters those same two sources by the command
 * word through is_usage_of. A completion script is picked by shell, trimmed of the line breaks its
 * literal carries, and printed with nothing around it.
 */
#include "cli/help.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/color.h"
#include "console/print.h"

namespace ferrylo::cli {
namespace {

// Both fields are views, so a row owns no text; the tables below fill them from string literals,
// which live as long as the program.
struct HelpRow {
  std::string_view usage;
  std::string_view description;
};

// Each usage for a command has to begin with "ferrylo-cli " and then the command word, since
// print_command_help finds its rows by that word. All four rows here belong to `pair`, so its own
// help shows them all.
constexpr HelpRow CONNECT_ROWS[] = {
    {"ferrylo-cli pair", "Show your token, QR, and paired session status."},
    {"ferrylo-cli pair TOKEN", "Switch to a different pair session token."},
    {"ferrylo-cli pair --open", "Open the browser pairing page for your token."},
    {"ferrylo-cli pair --reset", "Mint a fresh token for this CLI device."},
};

// The three command words share the beginning "send", yet each row shows up only in the help of
// its own command, because is_usage_of wants a space or the end of the text after the word.
constexpr HelpRow SEND_ROWS[] = {
    {"ferrylo-cli send <file> [more files]",
     "Queue files, sync relay blobs, and publish into your Ferrylo stream."},
    {"ferrylo-cli send-text [text]",
     "Send a note directly, or prompt interactively when no text is provided."},
    {"ferrylo-cli send-bundle [--title TITLE] [--source LABEL] [--url URL] "
     "[--transcript-file PATH] [--file PATH]... [--attachment PATH]...",
     "Package a transcript, referenced files, and docs into one conversation bundle item."},
};

constexpr HelpRow INSPECT_ROWS[] = {
    {"ferrylo-cli list", "Show your local Ferrylo cache."},
    {"ferrylo-cli pull", "Pull newly shared items from the active pair session."},
    {"ferrylo-cli tui", "Open the full terminal dashboard for stream, devices, and activity."},
    {"ferrylo-cli status", "Show device, pair, relay, and cache status."},
    {"ferrylo-cli status --watch", "Live-refresh the session view until you exit."},
    {"ferrylo-cli transport --mode <auto|p2p|relay>",
     "Set the preferred transport label Ferrylo advertises for this device."},
};

// The last row belongs to no command: without the program's name it begins with "--json", which is
// no command word, so it appears in the full help only.
constexpr HelpRow SETUP_ROWS[] = {
    {"ferrylo-cli completions powershell",
     "Emit shell completions so install scripts can wire them in automatically."},
    {"ferrylo-cli completions bash",
     "Emit bash completions; load them with source <(ferrylo-cli completions bash)."},
    {"ferrylo-cli completions zsh",
     "Emit zsh completions; save them as _ferrylo-cli in a folder of your fpath."},
    {"ferrylo-cli --json ...", "Switch any result-shaped command into scriptable JSON."},
};

// `rows` is a span over one of the arrays above and copies nothing; those arrays sit at namespace
// scope, so the span stays valid. It takes its length from the array, so a row added there needs
// no count changed here.
struct HelpSection {
  std::string_view title;
  std::span<const HelpRow> rows;
};

// The order here is the order on the screen, for the full help and for the rows of one command
// alike. A new table of rows stays unseen until it is listed here.
constexpr HelpSection HELP_SECTIONS[] = {
    {"Connect", CONNECT_ROWS},
    {"Send", SEND_ROWS},
    {"Inspect", INSPECT_ROWS},
    {"Setup", SETUP_ROWS},
};

// Raw literals let the quotes and "$HOME" stand just as a user would type them.
constexpr std::string_view HELP_EXAMPLES[] = {
    R"(ferrylo-cli pair)",
    R"(ferrylo-cli send "$HOME/Videos/clip.mp4")",
    R"(ferrylo-cli send-text)",
    R"(cat notes.txt | ferrylo-cli send-text)",
    R"(ferrylo-cli send-bundle --title "Dialoga session" --source Dialoga --transcript-file ./conversation.md --file src/components/Canvas.tsx --attachment ./summary.md)",
    R"(ferrylo-cli status --watch)",
    R"(ferrylo-cli tui)",
};

// Two notes, not three: the adjacent literals of the second join into one. They are printed by the
// full text help alone; the help of one command takes its notes from help_json, so a note about a
// single command belongs there.
constexpr std::string_view HELP_NOTES[] = {
    "CLI v1 still uses the hosted relay session path for transfer orchestration.",
    "The CLI keeps its own local Ferrylo cache under $XDG_DATA_HOME/ferrylo/cli (else "
    "~/.local/share/ferrylo/cli) and pairs into the same token when linked.",
};

// What every script offers: command words only where the command goes; after a command, its
// options not given yet (--file and --attachment repeat), a mode after --mode, a shell after
// `completions`; nothing where a value or free text goes (after --title, --source and --url, a
// note's text, a token); and file names after `send` and the three path options, where each
// shell completes them itself. The words that count are those before the one being completed,
// without "--json", which may stand anywhere.
constexpr std::string_view POWERSHELL_SCRIPT = R"SCRIPT(
Register-ArgumentCompleter -Native -CommandName ferrylo-cli -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)

  $words = @($commandAst.CommandElements | Select-Object -Skip 1 |
    Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
    ForEach-Object { $_.Extent.Text } |
    Where-Object { $_ -cne '--json' })
  $root = @('pair', 'send', 'send-text', 'send-bundle', 'list', 'pull', 'tui', 'status', 'transport', 'completions', 'help')
  $candidates = @()

  if ($words.Count -eq 0) {
    $candidates = $root
  } else {
    $used = @($words | Select-Object -Skip 1)
    $unused = { param($offered) @($offered | Where-Object { $used -cnotcontains $_ }) }
    switch -CaseSensitive ($words[0]) {
      'pair' {
        $candidates = & $unused @('--reset', '--open')
      }
      'status' {
        $candidates = & $unused @('--watch')
      }
      'send-bundle' {
        if (@('--title', '--source', '--url', '--transcript-file', '--file', '--attachment') -cnotcontains $words[-1]) {
          $candidates = @(& $unused @('--title', '--source', '--url', '--transcript-file')) + @('--file', '--attachment')
        }
      }
      'transport' {
        if ($words[-1] -ceq '--mode') {
          $candidates = @('auto', 'p2p', 'relay')
        } else {
          $candidates = & $unused @('--mode')
        }
      }
      'completions' {
        if ($used.Count -eq 0) {
          $candidates = @('powershell', 'bash', 'zsh')
        }
      }
    }
  }

  $candidates |
    Where-Object { $_ -like "$wordToComplete*" } |
    ForEach-Object {
      [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)SCRIPT";

// File names are readline's own (`compopt -o default` with no words of ours), so a name comes
// whole, a line feed in it included, folders get their slash and odd characters are quoted.
constexpr std::string_view BASH_SCRIPT = R"SCRIPT(
_ferrylo_cli() {
  local cur word i command="" prev=""
  local -a used=()
  COMPREPLY=()
  cur="${COMP_WORDS[COMP_CWORD]}"
  for (( i = 1; i < COMP_CWORD; i++ )); do
    word="${COMP_WORDS[i]}"
    [[ "$word" == --json ]] && continue
    if [[ -z "$command" ]]; then
      command="$word"
    else
      used+=( "$word" )
      prev="$word"
    fi
  done

  # The words of "$@" that are not among those given after the command.
  _ferrylo_cli_unused() {
    local offered given
    for offered in "$@"; do
      for given in "${used[@]}"; do
        [[ "$given" == "$offered" ]] && continue 2
      done
      printf '%s\n' "$offered"
    done
  }
  _ferrylo_cli_offer() {
    mapfile -t COMPREPLY < <(compgen -W "$*" -- "$cur")
  }

  case "$command" in
    "")
      _ferrylo_cli_offer pair send send-text send-bundle list pull tui status transport completions help
      ;;
    pair)
      _ferrylo_cli_offer $(_ferrylo_cli_unused --reset --open)
      ;;
    send)
      compopt -o default 2>/dev/null
      ;;
    send-bundle)
      case "$prev" in
        --title|--source|--url)
          ;;
        --transcript-file|--file|--attachment)
          compopt -o default 2>/dev/null
          ;;
        *)
          _ferrylo_cli_offer $(_ferrylo_cli_unused --title --source --url --transcript-file) --file --attachment
          ;;
      esac
      ;;
    status)
      _ferrylo_cli_offer $(_ferrylo_cli_unused --watch)
      ;;
    transport)
      if [[ "$prev" == --mode ]]; then
        _ferrylo_cli_offer auto p2p relay
      else
        _ferrylo_cli_offer $(_ferrylo_cli_unused --mode)
      fi
      ;;
    completions)
      (( ${#used[@]} == 0 )) && _ferrylo_cli_offer powershell bash zsh
      ;;
  esac
  return 0
}
complete -F _ferrylo_cli ferrylo-cli
)SCRIPT";

// Loaded from fpath the file is the body of its autoloaded function, which (re)defines the real
// one and calls it, at its first call and every later one; sourced or evaluated it registers
// that function. `commands` is a special parameter of zsh, so the list has a name of its own.
// Where nothing is offered the function adds nothing and fails, which zsh takes as no match.
constexpr std::string_view ZSH_SCRIPT = R"SCRIPT(
#compdef ferrylo-cli

_ferrylo_cli() {
  local -a ferrylo_commands
  ferrylo_commands=(
    'pair:Show pairing status and QR'
    'send:Queue files into Ferrylo'
    'send-text:Send terminal text'
    'send-bundle:Send a bundled conversation transcript'
    'list:Show local cache'
    'pull:Pull newly shared items'
    'tui:Open the Ferrylo terminal dashboard'
    'status:Show session status'
    'transport:Set the preferred transport mode'
    'completions:Print shell completions'
    'help:Show help'
  )

  local -a args offered unused
  local i word
  for (( i = 2; i < CURRENT; i++ )); do
    [[ $words[i] == --json ]] || args+=( "$words[i]" )
  done
  if (( $#args == 0 )); then
    _describe 'commands' ferrylo_commands
    return
  fi
  case $args[1] in
    pair)
      offered=( --reset --open )
      ;;
    send)
      _files
      return
      ;;
    send-bundle)
      case $args[-1] in
        --title|--source|--url)
          return 1
          ;;
        --transcript-file|--file|--attachment)
          _files
          return
          ;;
      esac
      offered=( --title --source --url --transcript-file )
      ;;
    status)
      offered=( --watch )
      ;;
    transport)
      if [[ $args[-1] == --mode ]]; then
        compadd -- auto p2p relay
        return
      fi
      offered=( --mode )
      ;;
    completions)
      (( $#args == 1 )) || return 1
      compadd -- powershell bash zsh
      return
      ;;
    *)
      return 1
      ;;
  esac
  for word in $offered; do
    (( ${args[(Ie)$word]} )) || unused+=( $word )
  done
  [[ $args[1] == send-bundle ]] && unused+=( --file --attachment )
  (( $#unused )) || return 1
  compadd -- $unused
}

if [[ $zsh_eval_context[-1] == (loadautofunc|shfunc) ]]; then
  _ferrylo_cli "$@"
else
  compdef _ferrylo_cli ferrylo-cli
fi
)SCRIPT";

// Starts from an explicit array, so that the result is a JSON array whatever number of texts is
// given.
util::JsonValue string_array(std::initializer_list<std::string_view> texts) {
  util::JsonValue array = util::JsonValue::array();
  for (const std::string_view text : texts) array.push_back(text);
  return array;
}

// Returns a view into `text`, which must outlive it. For "\nab\n" the first kept index is 1 and
// the last is 2, so the length is 2 - 1 + 1 = 2. Text of nothing but spaces is answered early,
// because substr with npos as its start would throw.
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  const size_t begin = text.find_first_not_of(SPACE);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(SPACE) - begin + 1);
}

// Whether a usage text (without or with the program's name before it) is one of `command`'s:
// "send-text [text]" is not one of "send".
bool is_usage_of(std::string_view usage, std::string_view command) {
  // The rows of the text help carry the program's name and the JSON usages don't; dropping it here
  // lets one test serve both.
  if (usage.starts_with("ferrylo-cli "))
    usage.remove_prefix(std::string_view("ferrylo-cli ").size());
  return usage.starts_with(command) &&
         (usage.size() == command.size() || usage[command.size()] == ' ');
}

// The JSON notes that speak of `command`, which begin with its word.
std::vector<std::string> notes_of(const util::JsonValue& help, std::string_view command) {
  // A note has the same shape as a usage, its command word and then a space, so the same test
  // sorts both. "send-bundle reads stdin when --transcript-file is omitted" is thus a note of
  // `send-bundle` and not of `send`. No match gives an empty list, not an error.
  std::vector<std::string> notes;
  for (const auto& note : help["notes"]) {
    if (is_usage_of(note.get<std::string>(), command)) notes.push_back(note.get<std::string>());
  }
  return notes;
}

}  // namespace

// Builds a new value at each call, which lets callers take it apart freely. Usages are written
// without the program's name and may fold several rows of the text help into one: "pair [TOKEN]"
// stands for two rows there, and "completions <powershell|bash|zsh>" for three.
util::JsonValue help_json() {
  util::JsonValue commands = util::JsonValue::object();
  commands["connect"] = string_array({"pair [TOKEN]", "pair --reset", "pair --open"});
  commands["send"] = string_array(
      {"send <file> [more files]", "send-text [text]",
       "send-bundle [--title TITLE] [--source LABEL] [--url URL] [--transcript-file PATH] "
       "[--file PATH]... [--attachment PATH]..."});
  commands["inspect"] = string_array(
      {"list", "pull", "tui", "status", "status --watch", "transport --mode <auto|p2p|relay>"});
  commands["setup"] = string_array({"completions <powershell|bash|zsh>"});

  util::JsonValue help = util::JsonValue::object();
  help["commands"] = std::move(commands);
  help["name"] = "ferrylo-cli";
  // The first word decides where a note appears. The first three open with a command word and so
  // also reach that command's help, in text and in JSON; the last two open with "the" and "use"
  // and stay in the full help.
  help["notes"] = string_array({
      "send-text reads stdin when no text argument is provided",
      "send-bundle reads stdin when --transcript-file is omitted",
      "pair shows a shareable browser URL and terminal QR code",
      "the CLI keeps its own local Ferrylo cache and pairs into the same session token when "
      "linked",
      "use ferrylo-cli --json ... for compact scripting output",
  });
  help["ok"] = true;
  help["tagline"] = "Advanced companion for fast device-to-device handoff";
  return help;
}

Status print_help(bool json) {
  // Returns before the banner and sections, so that a script reading the output gets the JSON line
  // without decoration around it.
  if (json) return console::print_json_line(help_json());

  console::print_banner("Advanced companion for fast device-to-device handoff.");
  for (const HelpSection& section : HELP_SECTIONS) {
    console::print_section(section.title);
    for (const HelpRow& row : section.rows) console::print_help_row(row.usage, row.description);
  }
  console::print_section("Examples");
  for (const std::string_view example : HELP_EXAMPLES) {
    console::print("  " + std::string(example) + "\n");
  }
  console::print_section("Notes");
  for (const std::string_view note : HELP_NOTES) {
    console::print("  " + console::tag_info() + " " + std::string(note) + "\n");
  }
  return {};
}

// Gathers the usages from all groups of help_json, dropping the group names. For `status` this
// gives "status" and "status --watch". An unknown command is no error here: `usage` and `notes`
// come out as empty arrays and `ok` is still true.
util::JsonValue command_help_json(std::string_view command) {
  // Kept in a named variable because the loops below walk references into it; iterating over parts
  // of a temporary would leave them dangling.
  const util::JsonValue help = help_json();
  util::JsonValue usage = util::JsonValue::array();
  for (const auto& [group, usages] : help["commands"].items()) {
    for (const auto& text : usages) {
      if (is_usage_of(text.get<std::string>(), command)) usage.push_back(text);
    }
  }
  util::JsonValue notes = util::JsonValue::array();
  for (std::string& note : notes_of(help, command)) notes.push_back(std::move(note));
  return util::JsonValue{{"command", std::string(command)},
                         {"notes", std::move(notes)},
                         {"ok", true},
                         {"usage", std::move(usage)}};
}

// Text and JSON can differ in their number of lines for one command: `pair` has four rows in the
// tables but three usages in the JSON. A command without rows gets the "Usage" heading alone.
Status print_command_help(std::string_view command, bool json) {
  if (json) return console::print_json_line(command_help_json(command));
  console::print_section("Usage");
  for (const HelpSection& section : HELP_SECTIONS) {
    for (const HelpRow& row : section.rows) {
      if (is_usage_of(row.usage, command)) console::print_help_row(row.usage, row.description);
    }
  }
  // The notes come from the JSON help even for text output, because HELP_NOTES has no entries that
  // begin with a command word.
  const std::vector<std::string> notes = notes_of(help_json(), command);
  // The blank line parts the notes from the usage rows, so it is left out when there are no notes.
  if (!notes.empty()) console::print_line("");
  for (const std::string& note : notes) {
    console::print("  " + console::tag_info() + " " + note + "\n");
  }
  return {};
}

// Returns the script for one shell, ready to be written to a file or sourced. The switch has no
// default, so a compiler can warn when a new CompletionShell value is left without a script.
std::string completion_script(CompletionShell shell) {
  std::string_view script;
  switch (shell) {
    case CompletionShell::PowerShell:
      script = POWERSHELL_SCRIPT;
      break;
    case CompletionShell::Bash:
      script = BASH_SCRIPT;
      break;
    case CompletionShell::Zsh:
      script = ZSH_SCRIPT;
      break;
  }
  // Each raw literal begins with a line break right after its opening parenthesis. It has to go:
  // zsh's completion system looks for the "#compdef" tag on the first line of a file. The trim
  // also takes the break at the end, and the line below puts exactly one back.
  std::string out(trim_ascii_space(script));
  out += '\n';
  return out;
}

// Prints the script with no heading or note, since the output is meant to be loaded by a shell, as
// in source <(ferrylo-cli completions bash), where any extra line would be run as a command.
Status print_completions(CompletionShell shell) {
  console::print(completion_script(shell));
  return {};
}

}  // namespace ferrylo::cli
