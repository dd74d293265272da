/*
 * Starts the pad process. It parses the flags, creates the config folder under the user's config
 * directory, optionally asks on the console for a new pad, and loads the configuration. It then
 * serves the local web API and the embedded page files on WebClientHostAndPort, and opens the page
 * in the desktop's browser. The caller exits with the returned code: 0 for help or a normal end, 2
 * for bad flags, 1 for setup or server failure.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "assets/embedded_content.h"
#include "pad/config.h"
#include "pad/frontend.h"
#include "pad/newnode.h"
#include "pad/ws_api.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/web_server.h"

extern char** environ;

namespace mervo {

// Spawns the opener found on PATH with the URL as its single argument. A spawn failure is returned
// as an error in the form exec: "xdg-open": <reason>.
Status start_frontend(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The URL is one argument, never shell text.
  std::string program = opener;
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ); err != 0)
    return Error(std::string("exec: \"") + opener + "\": " + std::strerror(err));
  // Waiting on a detached thread reaps the opener when it exits, so no zombie is left and the
  // caller does not block.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

// An empty variable counts as unset. For example, with XDG_CONFIG_HOME unset and HOME=/home/u, the
// result is /home/u/.config.
Result<std::string> user_config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
  return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

namespace {

// create_directories also succeeds when the folder already exists. chmod then limits it to the
// owner either way.
Status make_config_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  ::chmod(path.c_str(), 0700);
  return {};
}

std::vector<StaticFile> web_client_files() {
  std::vector<StaticFile> files;
  for (const auto& f : embedded_files()) files.push_back(StaticFile{f.path, f.data});
  return files;
}

}  // namespace

int run_pad(int argc, char** argv, PadState& state) {
  log().set_output(stdout);
  log().set_level(LogLevel::info);

  // argc can be 0, in which case "mervo-pad" names the program in usage text.
  FlagSet flags(argc > 0 ? argv[0] : "mervo-pad");
  flags.add_bool("no-vpn", false, "no-vpn default false, set it to 'true' to run pad without vpn", &state.flag_no_vpn);
  flags.add_bool("newpad", false, "Generate new PAD configuration, keys and address");
  flags.add_bool("debug", false, "for debugging");
  flags.add_bool("noui", false, "for no ui run");
  flags.add_text("address", "", "for specific address", &state.vpn_address);
  auto parsed = flags.parse(argc, argv);
  if (parsed.kind == FlagOutcome::Kind::help) {
    std::fputs(parsed.message.c_str(), stderr);
    return 0;
  }
  if (parsed.kind == FlagOutcome::Kind::bad) {
    std::fputs(parsed.message.c_str(), stderr);
    return 2;
  }
  if (flags.get_bool("debug")) {
    log().set_level(LogLevel::debug);
    log().set_report_caller(true);
  }

  auto config_dir = user_config_dir();
  if (!config_dir) {
    LOG_ERROR(config_dir.error());
    return 1;
  }
  // For example, the config directory /home/u/.config gives the pad folder
  // /home/u/.config/mervo-pad.
  state.exPath = *config_dir + "/mervo-pad";
  if (auto made = make_config_folder(state.exPath); !made) {
    LOG_ERROR(made.error());
    return 1;
  }

  // Defaults come before the new-pad step because its registration reads DnsUrl from
  // state.node_config.
  load_default_config(state);
  if (flags.get_bool("newpad")) {
    NewConfigFromCLI(state);
    LOG_DEBUG("New PAD created!");
  }
  // Loading after the new-pad step lets a file written just now be read.
  loadConfig(state);
  if (!state.vpn_address.empty()) LOG_DEBUG("using vpn address=", state.vpn_address);

  // The handlers capture nothing, so api has static storage to stay reachable from them after
  // run_pad's locals.
  static LocalApi api(state);
  WebServer server;
  server.handle("/wsapi", [](WebRequest& r) { api.wsapi_handler(r); });
  server.handle("/events", [](WebRequest& r) { api.events_handler(r); });
  server.serve_files(web_client_files());

  const std::string web_address = state.node_config.get().WebClientHostAndPort;
  auto bound = server.listen(web_address);
  std::string url = "http://" + (web_address.starts_with(":") ? "127.0.0.1" + web_address : web_address);
  // The browser opens only after the address is bound. Its first request then waits until serve
  // runs instead of failing.
  if (flags.get_bool("noui")) {
    LOG_DEBUG("started in noui mode");
  } else if (bound) {
    (void)start_frontend(url);  // the user can open the address by hand
  }
  if (!bound) {
    LOG_ERROR(bound.error());
    return 1;
  }
  // serve blocks for the life of the server. Reaching 0 means it ended without error.
  if (auto served = server.serve(); !served) {
    LOG_ERROR(served.error());
    return 1;
  }
  return 0;
}

}  // namespace mervo
