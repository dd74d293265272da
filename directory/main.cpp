// mervo-directory: the directory service pads register with and look each other up in.
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "directory/directory_service.h"
#include "directory/gateway_control.h"
#include "directory/http_server.h"
#include "directory/options.h"
#include "directory/sqlite_store.h"
#include "platform/log.h"

using namespace mervo;
using namespace mervo::directory;

namespace {

// Blocks the stop signals in this thread and every thread started after it,
// so that only wait_for_stop_signal() sees them.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

int wait_for_stop_signal(const sigset_t& signals) {
  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  return signal_number;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto command_line = parse_command_line(args);
  if (!command_line.ok()) {
    std::fprintf(stderr, "%s\n%s", command_line.error().text().c_str(), usage_text().c_str());
    return 2;
  }
  if (command_line->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  const Options& options = command_line->options;

  log().set_output(stdout);
  log().set_level(options.debug ? LogLevel::debug : LogLevel::info);
  // The database holds pre-shared keys: whatever this process creates is its owner's alone.
  ::umask(077);
  const sigset_t stop_signals = block_stop_signals();

  auto pool = AddressPool::parse(options.pool);  // checked by the flag parser already
  if (!pool.ok()) {
    LOG_ERROR(pool.error().text());
    return 2;
  }
  auto store = SqliteStore::open(options.db_path);
  if (!store.ok()) {
    LOG_ERROR("cannot open the pad database: ", store.error().text());
    return 1;
  }

  std::unique_ptr<WgControlSocket> gateway;
  if (!options.wg_socket.empty()) gateway = std::make_unique<WgControlSocket>(options.wg_socket);
  DirectoryService service(**store, DirectorySettings{*pool, options.pad_port, options.gateway_pubkey, options.endpoint_host},
                           gateway.get());
  // The gateway may have restarted and forgotten its peers; registrations keep
  // being served (and fail) while it is away, so this is not fatal.
  if (auto status = service.provision_all(); !status) {
    LOG_ERROR("cannot add the stored pads to the gateway: ", status.error().text());
  }

  auto server = HttpServer::start(options.listen_host, options.listen_port, [&service](const HttpRequest& request) {
    return service.handle(request.method, request.target, request.body);
  });
  if (!server.ok()) {
    LOG_ERROR(server.error().text());
    return 1;
  }
  std::printf("mervo-directory listening on %s:%u\n", options.listen_host.c_str(), static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  int signal_number = wait_for_stop_signal(stop_signals);
  LOG_DEBUG("stopping on signal ", signal_number);
  (*server)->stop();
  return 0;
}
