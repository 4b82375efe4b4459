// The front end through the real binary: help, completions, errors, transport and list.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/storage.h"

// Runs the real binary as a child process and checks its exit status, its two output streams and
// the files it leaves behind. All tests but the last go through a Sandbox of their own, and the
// runs inside one test build on each other: a mode set by one run is read back by the next, so
// their order matters. The last test spawns the binary itself, because it needs a standard output
// whose reader is already gone, and hands on this process's environment through `environ`.
extern char** environ;

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The newline count is what demands one-line output, since the parser would also accept JSON
// spread over several lines. A wrong count is recorded without stopping; text that is not JSON
// throws out of the test.
json parse_line(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return json::parse(out);
}

TEST(CliBasics, HelpForms) {
  Sandbox sb;
  // The empty list is a run without arguments, which must show help too; the last entry shows that
  // a word after `help` is tolerated.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}, {"help", "x"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Ferrylo CLI"), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no escapes on a pipe";
    EXPECT_EQ(r.err, "");
  }
  auto j = sb.run({"--json"});
  ASSERT_EQ(j.status, 0);
  const json help = parse_line(j.out);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
  // the program prints. The comparison is exact: a new key in the help object fails here until it
  // is listed.
  for (const auto& [k, v] : help.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"commands", "name", "notes", "ok", "tagline"}));
  EXPECT_EQ(help["ok"], true);
}

TEST(CliBasics, CompletionScriptsParse) {
  Sandbox sb;
  auto bash = sb.run({"completions", "bash", "extra"});
  ASSERT_EQ(bash.status, 0);
  write_file(sb.home() / "c.bash", bash.out);
  // `bash -n` parses the script without executing it, so this catches syntax errors only, and it
  // needs bash on the machine that runs the test.
  EXPECT_EQ(std::system(("bash -n " + (sb.home() / "c.bash").string()).c_str()), 0);
  // The shell name is trimmed and matched without regard to case, and `pwsh` is taken although the
  // usage line names only `powershell`.
  EXPECT_EQ(sb.run({"completions", " PWSH "}).status, 0);
  EXPECT_EQ(sb.run({"--json", "completions", "zsh"}).out, sb.run({"completions", "zsh"}).out);
  auto fish = sb.run({"completions", "fish"});
  EXPECT_EQ(fish.status, 1);
  EXPECT_EQ(fish.err, "Ferrylo CLI error: usage: ferrylo-cli completions <powershell|bash|zsh>\n");
}

TEST(CliBasics, UsageErrorsGoToStandardErrorOnly) {
  Sandbox sb;
  // Command names, unlike shell names, are case-sensitive, so HELP is unknown. With --json the
  // error is still plain text, and a --json that follows --title does not become the title.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"x"}, "unknown command 'x'. Run 'ferrylo-cli help'."},
      {{"--json", "HELP"}, "unknown command 'HELP'. Run 'ferrylo-cli help'."},
      {{"send"}, "usage: ferrylo-cli send <file> [more files]"},
      {{"status", "extra"}, "usage: ferrylo-cli status [--watch]"},
      {{"send-bundle", "--title", "--json"},
       "usage: ferrylo-cli send-bundle [--title TITLE] [--source LABEL] [--url URL] "
       "[--transcript-file PATH] "
       "[--file PATH]... [--attachment PATH]..."},
      {{"transport", "--mode", "fast"}, "invalid transport mode 'fast'; use auto, p2p, or relay"},
  };
  for (const auto& c : cases) {
    auto r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    EXPECT_EQ(r.err, std::string("Ferrylo CLI error: ") + c.error + "\n");
  }
  // Usage errors come before the store: nothing was created.
  EXPECT_FALSE(fs::exists(sb.data_dir()));
}

TEST(CliBasics, TransportShowAndSet) {
  Sandbox sb;
  auto show = sb.run({"transport", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  // No configuration file exists yet, so this is the default mode.
  EXPECT_EQ(show.out, "{\"ok\":true,\"transport_mode\":\"auto\"}\n");

  auto set = sb.run({"transport", "--mode", " P2P "});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("[ok] Transport preference updated\n"), std::string::npos);
  EXPECT_EQ(read_file(sb.data_dir() / "ferrylo-cli.toml"), "transport_mode = \"p2p\"\n");
  EXPECT_EQ(sb.run({"--json", "transport"}).out, "{\"ok\":true,\"transport_mode\":\"p2p\"}\n");

  // Setting the mode rewrites the file: the stored address survives, the unknown key `x` is
  // dropped, and the address from the environment must not leak into the file.
  write_file(sb.data_dir() / "ferrylo-cli.toml",
             "api_base_url = \"http://kept\"\ntransport_mode = \"p2p\"\nx = 1\n");
  sb.set_env("FERRYLO_API_BASE_URL", "http://from-env");
  ASSERT_EQ(sb.run({"transport", "--mode", "relay", "--json"}).out,
            "{\"ok\":true,\"transport_mode\":\"relay\"}\n");
  EXPECT_EQ(read_file(sb.data_dir() / "ferrylo-cli.toml"),
            "transport_mode = \"relay\"\napi_base_url = \"http://kept\"\n");

  auto pretty = sb.run({"transport"});
  EXPECT_NE(pretty.out.find("CLI mode:"), std::string::npos);
  EXPECT_NE(
      pretty.out.find("[info] Use 'ferrylo-cli transport --mode auto|p2p|relay' to change it.\n"),
      std::string::npos);
}

// The error names the file and what is wrong with it.
TEST(CliBasics, BrokenConfigurationStopsAllButHelpAndCompletions) {
  Sandbox sb;
  const fs::path file = sb.data_dir() / "ferrylo-cli.toml";
  const std::string no_mode = "api_base_url = \"https://relay.example\"\n";
  write_file(file, no_mode);
  EXPECT_EQ(sb.run({"list"}).err,
            "Ferrylo CLI error: failed to parse CLI config at " + file.string() +
                ": transport_mode is missing; set it to \"auto\", \"p2p\" or \"relay\"\n");
  // Even the command that would supply the missing mode fails, and it must leave the broken file
  // as it was.
  EXPECT_EQ(sb.run({"transport", "--mode", "auto"}).status, 1);
  EXPECT_EQ(read_file(file), no_mode);
  EXPECT_EQ(sb.run({"help"}).status, 0);
  EXPECT_EQ(sb.run({"completions", "bash"}).status, 0);

  write_file(file, "transport_mode = \"auto\"\napi_base_url = https://relay.example\n");
  const std::string bad_toml = sb.run({"status"}).err;
  EXPECT_TRUE(bad_toml.starts_with("Ferrylo CLI error: failed to parse CLI config at " +
                                   file.string() + ": "))
      << bad_toml;
  EXPECT_TRUE(bad_toml.ends_with(" (line 2)\n")) << bad_toml;
}

TEST(CliBasics, FallsBackToTheSecondProfile) {
  Sandbox sb;
  // A file where the primary profile's parent folder should be.
  write_file(sb.home() / ".local/share/ferrylo", "not a folder");
  // With a regular file in that place no folder can be made beneath it, so the command must
  // succeed by using the other profile and leave the file alone.
  auto r = sb.run({"transport", "--mode", "relay"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(sb.home() / ".local/share/ferrylo-cli/ferrylo-cli.toml"));
  EXPECT_EQ(read_file(sb.home() / ".local/share/ferrylo"), "not a folder");
}

TEST(CliBasics, ListEmptyAndFilled) {
  Sandbox sb;
  auto empty = sb.run({"list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_NE(empty.out.find("[info] Nothing is cached locally yet.\n"), std::string::npos);
  EXPECT_EQ(empty.out.find("Cache summary"), std::string::npos);
  EXPECT_EQ(sb.run({"list", "--json"}).out, "{\"items\":[],\"ok\":true}\n");

  {
    // Fills the store in-process, under the profile the binary reads by default. The enclosing
    // block destroys the handle before the binary opens the same store.
    auto store = storage::open_storage_under(sb.home() / ".local/share", "ferrylo\\cli");
    ASSERT_TRUE(store) << store.error().text();
    std::string long_text;
    // Each round adds three characters in four bytes, so 30 rounds give 90 characters in 120 bytes
    // and the listing has to cope with multi-byte text.
    for (int i = 0; i < 30; ++i) long_text += "w\xC3\xA9 ";
    ASSERT_TRUE(storage::save_text_note(**store, "line one\nline two " + long_text));
  }
  auto filled = sb.run({"list"});
  ASSERT_EQ(filled.status, 0) << filled.err;
  EXPECT_NE(filled.out.find(field_row("Items", "1")), std::string::npos) << filled.out;
  EXPECT_NE(filled.out.find(field_row("Text", "1")), std::string::npos);
  EXPECT_NE(filled.out.find("  text     "), std::string::npos);  // padded to 7 columns
  EXPECT_NE(filled.out.find("  Pasted text\n"), std::string::npos);

  // --json is accepted before and after the command, even both at once.
  const json listed = parse_line(sb.run({"--json", "list", "--json"}).out);
  ASSERT_EQ(listed["items"].size(), 1u);
  const json& item = listed["items"][0];
  // Pins the number of fields; those without a value are written as null, as `storage_path` is
  // here, rather than left out.
  EXPECT_EQ(item.size(), 18u);
  EXPECT_EQ(item["type"], "text");
  EXPECT_TRUE(item["storage_path"].is_null());
  EXPECT_TRUE(item["text_content"].get<std::string>().starts_with("line one\nline two"));
  EXPECT_TRUE(item["content_ref"].get<std::string>().starts_with("notes/"));
}

TEST(CliBasics, AReaderThatWentAwayEndsTheProgramQuietlyWithStatusOne) {
  // As in `ferrylo-cli help | head -1`: every write meets a pipe without a reader.
  int p[2], err[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(pipe(err), 0);
  // The read end goes before the child starts, so its very first write already fails; closed
  // later, the help text could fit in the pipe buffer and the run would pass as a success.
  close(p[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawn takes an array of non-const char*, so the arguments live in strings whose data()
  // is writable.
  std::string bin = FERRYLO_CLI_BINARY, help = "help";
  char* argv[] = {bin.data(), help.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  // Unless this process gives up its own copy of the write end, the read loop below never sees end
  // of file and the test hangs.
  close(err[1]);
  std::string errors;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, n);
  close(err[0]);
  int raw = 0;
  // Waiting comes after the pipe is drained, so a child with much to say on standard error cannot
  // block on a full pipe while this process waits for it.
  waitpid(pid, &raw, 0);
  // SIGPIPE kills a process by default, so a normal exit shows that the program handles the failed
  // write itself.
  ASSERT_TRUE(WIFEXITED(raw)) << "killed by signal " << WTERMSIG(raw);
  EXPECT_EQ(WEXITSTATUS(raw), 1) << "output that went nowhere is no success";
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace ferrylo::e2e
