#include "cli/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>

#include "build_config.h"
#include "model/transport_mode.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "storage/storage.h"
#include "util/fd.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace ferrylo::cli {
namespace {

// JSON's escapes are all valid in a TOML basic string; TOML also wants DEL escaped, and a 0x7F
// byte can only ever stand for DEL in UTF-8.
void append_toml_string(std::string& out, std::string_view s) {
  std::string escaped;
  util::append_json_string(escaped, s);
  for (const char c : escaped) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
}

}  // namespace

namespace {

constexpr std::string_view MODE_WORDS = "\"auto\", \"p2p\" or \"relay\"";

// The configuration a text holds, or what is wrong with it, in words that say how to mend it.
std::expected<CliConfig, std::string> parse_config_text(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} (line {})", e.description(), e.source().begin.line));
  }
  CliConfig config;
  const toml::node* mode_node = table.get("transport_mode");
  if (mode_node == nullptr) {
    return std::unexpected(fmt::format("transport_mode is missing; set it to {}", MODE_WORDS));
  }
  const auto mode = mode_node->value<std::string>();
  if (!mode)
    return std::unexpected(fmt::format("transport_mode must be the string {}", MODE_WORDS));
  auto parsed = model::transport_mode_variant_from_str(*mode);
  if (!parsed) {
    return std::unexpected(fmt::format("transport_mode \"{}\" is none of {}", *mode, MODE_WORDS));
  }
  config.transport_mode = *parsed;
  if (const toml::node* url = table.get("api_base_url")) {
    if (!url->is_string()) return std::unexpected("api_base_url must be a string");
    config.api_base_url = url->as_string()->get();
  }
  return config;
}

}  // namespace

namespace {

// Two short lines are all the file needs; anything near this size is not a configuration.
constexpr size_t MAX_CONFIG_BYTES = 64 * 1024;

// The file's text, or none when it does not exist. Only a regular file (or a link to one) is
// read, opened without blocking so that a FIFO in its place cannot hang every command.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path) {
  const auto failure = [&](std::string_view why) {
    return util::fail(StorageError::io(
        fmt::format("failed to read CLI config at {}: {}", platform::path_display(path), why)));
  };
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return failure(platform::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(platform::os_error_text(errno));
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > MAX_CONFIG_BYTES) {
      return failure(fmt::format("larger than {} KiB", MAX_CONFIG_BYTES / 1024));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (!util::is_valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<CliConfig> load_cli_config(const std::filesystem::path& root) {
  const std::filesystem::path path = root / CONFIG_FILE_NAME;
  TRY_ASSIGN(const auto text, read_config_text(path));
  if (!text) return CliConfig{};
  auto config = parse_config_text(*text);
  if (!config) {
    return util::fail_message(fmt::format("failed to parse CLI config at {}: {}",
                                          platform::path_display(path), config.error()));
  }
  return std::move(*config);
}

std::string serialize_cli_config(const CliConfig& config) {
  std::string out = "transport_mode = ";
  append_toml_string(out, model::as_str(config.transport_mode));
  out += '\n';
  if (config.api_base_url) {
    out += "api_base_url = ";
    append_toml_string(out, *config.api_base_url);
    out += '\n';
  }
  return out;
}

Status write_cli_config(const std::filesystem::path& root, const CliConfig& config) {
  if (auto made = platform::create_dir_all(root); !made) {
    return util::fail(platform::path_error("create the data folder", root, made.error()));
  }
  auto written = platform::write_file_atomic(root / CONFIG_FILE_NAME, serialize_cli_config(config));
  if (!written) return util::fail(storage::owned_file_failure(root, written.error()));
  return {};
}

Result<std::string> resolve_api_base(const CliConfig& config) {
  // `FERRYLO_API_BASE_URL= cmd` and an export of an unset variable mean no address, not an
  // empty one that fails every request while the configured one goes unused.
  if (const char* env = std::getenv("FERRYLO_API_BASE_URL"); env && *env != '\0') {
    if (!util::is_valid_utf8(env)) {
      return util::fail_message(
          "FERRYLO_API_BASE_URL is not valid UTF-8; set it to the relay's address, such as "
          "https://relay.example/api, or unset it to use the configured one.");
    }
    return std::string(env);
  }
  if (config.api_base_url) return *config.api_base_url;
  return std::string(FERRYLO_DEFAULT_API_BASE_URL);
}

}  // namespace ferrylo::cli
