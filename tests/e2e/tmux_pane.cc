/*
 * Drives a program inside a private tmux server by running one short tmux client command per
 * action. The constructor builds a shell command with a fixed environment and starts a detached
 * session; input and screen reads then go through tmux(), which adds the pane's socket and hands
 * over to run_program(). Waiting is done by polling the captured screen. The destructor stops the
 * server, and with it the pane.
 */
#include "e2e/tmux_pane.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace ferrylo::e2e {

using namespace std::chrono_literals;

namespace {

int next_pane_number() {
  // Counts from 1 across the whole process, so sockets in one home folder get different names:
  // tmux-1.sock, tmux-2.sock.
  static std::atomic<int> count{0};
  return ++count;
}

}  // namespace

// Status stays -1 when the pipe or the program cannot be started. A normal exit gives its own
// code, and a signal gives 128 plus its number: SIGTERM (15) reads as 143.
ProgramOutput run_program(const std::vector<std::string>& args, bool quiet) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copy made onto
  // descriptor 1 does not inherit that flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  // The pointers lead into `args`, which must stay unchanged until the spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, which would otherwise never see end of
  // file.
  close(pipe_fds[1]);
  ProgramOutput result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
    int status = 0;
    // Reaped only after the output is drained: a program blocked on a full pipe would never exit.
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(pipe_fds[0]);
  return result;
}

bool tmux_available() {
  return run_program({"tmux", "-V"}).status == 0;
}

std::optional<std::string> make_unreadable(Sandbox& sb, const std::filesystem::path& path) {
  // Written first, since an ordinary user could not open the file for writing once its mode is
  // 000.
  write_file(path, "secret");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (::geteuid() != 0) return path.filename().string();
  const std::vector<std::string> launcher{"setpriv", "--bounding-set",
                                          "-dac_override,-dac_read_search"};
  std::vector<std::string> probe = launcher;
  probe.insert(probe.end(), {"cat", path.string()});
  // cat exits with 1 when it cannot open the file. 0 would mean root still reads it, and -1 that
  // setpriv did not start; neither sets the launcher.
  if (run_program(probe, true).status != 1) return std::nullopt;
  sb.set_launcher(launcher);
  return path.filename().string();
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TmuxPane::TmuxPane(const Sandbox& sandbox, const std::string& relay_url, uint16_t width,
                   uint16_t height, const std::string& script,
                   const std::vector<std::pair<std::string, std::string>>& extra)
    // A socket per pane: a server just told to stop may still hold the previous one.
    : socket_((sandbox.home() / ("tmux-" + std::to_string(next_pane_number()) + ".sock")).string()),
      buffer_file_((sandbox.home() / "tmux-paste").string()) {
  const auto home = sandbox.home();
  // Starts from nothing, so the pane sees only the variables named here and in `extra`, not those
  // given to the sandbox with set_env.
  std::string env = "env -i";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
           {"HOME", home.string()},
           {"XDG_DATA_HOME", (home / ".local/share").string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"FERRYLO_NO_INTRO", "1"},
           {"FERRYLO_API_BASE_URL", relay_url},
           {"TZ", "UTC"},
           {"LANG", "C.UTF-8"},
           {"NO_PROXY", "*"},
           {"TERM", "tmux-256color"},
           {"ASAN_OPTIONS", getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : ""},
           {"TSAN_OPTIONS", getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : ""},
       }) {
    env.append(" ").append(shell_quoted(name + "=" + value));
  }
  // Placed after the fixed ones because env lets the last assignment of a name win.
  for (const auto& [name, value] : extra) env.append(" ").append(shell_quoted(name + "=" + value));
  // The sleep keeps the pane alive after the script ends, so its last output can still be read.
  // The script is quoted once more because a shell started by tmux parses the whole line first.
  const std::string command = "cd " + shell_quoted(home.string()) + " && " + env + " sh -c " +
                              shell_quoted(script + "; sleep 600");
  // Success means tmux created the session, not that the script's program is running.
  started_ = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                   command},
                  true)
                 .status == 0;
}

TmuxPane::~TmuxPane() {
  tmux({"kill-server"});
}

void TmuxPane::keys(const std::string& key) {
  tmux({"send-keys", key});
  // Keys sent together could arrive as one escape sequence (Esc then q reads as Alt+q).
  std::this_thread::sleep_for(150ms);
}

void TmuxPane::type(const std::string& text) {
  tmux({"send-keys", "-l", text});
  std::this_thread::sleep_for(150ms);
}

void TmuxPane::paste(const std::string& text, bool bracketed) {
  // Going through a file keeps a long text off the command line.
  write_file(buffer_file_, text);
  tmux({"load-buffer", buffer_file_});
  std::vector<std::string> args{"paste-buffer", "-d"};
  if (bracketed) args.push_back("-p");
  tmux(args);
  std::this_thread::sleep_for(150ms);
}

void TmuxPane::send_bytes(const std::string& bytes) {
  std::vector<std::string> args{"send-keys", "-H"};
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char c : bytes) {
    // Without the cast a byte above 0x7f could be negative and index outside HEX. ESC, 0x1b,
    // becomes "1b".
    const auto b = static_cast<unsigned char>(c);
    args.push_back({HEX[b >> 4], HEX[b & 15]});
  }
  tmux(args);
}

void TmuxPane::paste_in_pieces(const std::string& text, size_t piece,
                               std::chrono::milliseconds gap) {
  std::string sent = text;
  // send-keys -H changes nothing in the bytes, so the line feeds are converted here.
  std::replace(sent.begin(), sent.end(), '\n', '\r');
  send_bytes("\x1b[200~");
  // `piece` must be above 0 or the loop never advances. The last piece may be shorter: 10 bytes by
  // 4 go as 4, 4 and 2.
  for (size_t at = 0; at < sent.size(); at += piece) {
    send_bytes(sent.substr(at, piece));
    std::this_thread::sleep_for(gap);
  }
  send_bytes("\x1b[201~");
  std::this_thread::sleep_for(150ms);
}

void TmuxPane::resize(uint16_t width, uint16_t height) {
  tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxPane::screen() {
  return tmux({"capture-pane", "-p"}).out;
}

std::string TmuxPane::wait_for(const std::function<bool(const std::string&)>& ready,
                               std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // `ready` sees at least one screen, even with a limit of zero. A timeout is not reported, so
  // callers check the returned screen themselves.
  std::string shown = screen();
  while (!ready(shown) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    shown = screen();
  }
  return shown;
}

std::string TmuxPane::wait_for_text(const std::string& text) {
  // The capture has a line break at each row's end, so a text wrapped over two rows is not found.
  return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
}

ProgramOutput TmuxPane::tmux(std::vector<std::string> args, bool quiet) {
  args.insert(args.begin(), {"tmux", "-S", socket_});
  return run_program(args, quiet);
}

}  // namespace ferrylo::e2e
