// The mervo-directory program itself: flags, start, serve, stop on a signal, restart.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>

#include "tests/directory/process_support.h"
#include "tests/directory/test_support.h"

namespace mervo::directory {
namespace {

using testing::ChildProcess;
using testing::http_call;
using testing::random_pad_address;
using testing::random_wg_key;
using testing::registration_body;

std::uint16_t listening_port(ChildProcess& process) {
  auto line = process.wait_for_line("mervo-directory listening on 127.0.0.1:");
  if (!line) return 0;
  return static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
}

// Each test gets its own temporary folder for the database and socket paths, and a fresh gateway
// public key that the registration answer must echo back.
class DirectoryProcessTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const std::string gateway_key = random_wg_key();

  std::vector<std::string> arguments(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{MERVO_DIRECTORY_BINARY, "--listen", "127.0.0.1:0", "--db", dir.file("pads.db"),
                                  "--pool", "127.0.10.0/24", "--gateway-pubkey", gateway_key,
                                  "--endpoint-host", "gw.example.net", "--pad-port", "2345"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(DirectoryProcessTest, HelpListsEveryFlag) {
  ChildProcess help({MERVO_DIRECTORY_BINARY, "--help"});
  ASSERT_TRUE(help.started());
  EXPECT_EQ(help.wait_exit(), 0);
  for (const char* flag : {"--listen", "--db", "--pool", "--pad-port", "--gateway-pubkey", "--endpoint-host",
                           "--wg-socket", "--debug"}) {
    EXPECT_NE(help.output().find(flag), std::string::npos) << flag;
  }
}

// Each case must exit with 2 and print usage on stderr: an unknown flag, a pool whose address is
// not the network address, and a flag with no value.
TEST_F(DirectoryProcessTest, BadFlagsExitWithTwo) {
  for (std::vector<std::string> args : {std::vector<std::string>{MERVO_DIRECTORY_BINARY, "--no-such-flag"},
                                        std::vector<std::string>{MERVO_DIRECTORY_BINARY, "--pool", "10.0.0.1/8"},
                                        std::vector<std::string>{MERVO_DIRECTORY_BINARY, "--listen"}}) {
    ChildProcess bad(args);
    EXPECT_EQ(bad.wait_exit(), 2) << args[1];
    EXPECT_NE(bad.errors().find("Usage"), std::string::npos);
  }
}

// The database's parent folder does not exist, so opening storage fails; that failure exits with
// 1, unlike the flag errors above.
TEST_F(DirectoryProcessTest, UnusableDatabaseExitsWithOne) {
  ChildProcess directory({MERVO_DIRECTORY_BINARY, "--listen", "127.0.0.1:0", "--db", dir.file("missing/pads.db")});
  EXPECT_EQ(directory.wait_exit(), 1);
}

// The first process lives in an inner block, so it is gone before the restart opens the same
// database file; the record registered there must still be found afterwards.
TEST_F(DirectoryProcessTest, ServesStopsOnSignalsAndKeepsRecords) {
  const std::string padaddr = random_pad_address();
  const std::string body = registration_body(padaddr, "Process Pad", random_wg_key(), random_wg_key());
  {
    // --debug makes the process log each request, which the check after stopping relies on.
    ChildProcess directory(arguments({"--debug"}));
    std::uint16_t port = listening_port(directory);
    ASSERT_NE(port, 0) << directory.output();
    auto registered = http_call(port, "POST", "/mervo-pad/register", body);
    EXPECT_EQ(registered.status, 201);
    // .2 is the first pad address of the pool, and the key is the one passed as --gateway-pubkey.
    EXPECT_EQ(registered.body, R"({"vpnip":"127.0.10.2","wg_server_pub_key":")" + gateway_key + R"("})");
    EXPECT_EQ(http_call(port, "GET", "/mervo-pad/getvpn").body, R"({"server":"gw.example.net"})");
    // A stop with SIGTERM must end in exit status 0.
    EXPECT_EQ(directory.stop(SIGTERM), 0);
    EXPECT_NE(directory.output().find("POST /mervo-pad/register 201"), std::string::npos) << directory.output();
  }
  ChildProcess restarted(arguments());
  std::uint16_t port = listening_port(restarted);
  ASSERT_NE(port, 0);
  auto found = http_call(port, "GET", "/mervo-pad/pad/" + padaddr);
  EXPECT_EQ(found.status, 200);
  // connaddr joins the stored tunnel address with the --pad-port value 2345.
  EXPECT_EQ(found.body, R"({"padaddr":")" + padaddr + R"(","connaddr":"127.0.10.2:2345","alias":"Process Pad"})");
  EXPECT_EQ(restarted.stop(SIGINT), 0);
  // Without --debug no request lines are written.
  EXPECT_EQ(restarted.output().find("GET /mervo-pad/pad/"), std::string::npos);
}

TEST_F(DirectoryProcessTest, FailedGatewayProvisioningStoresNothing) {
  // Nothing listens on this socket path, so adding the peer to the gateway fails during
  // registration.
  ChildProcess directory(arguments({"--wg-socket", dir.file("no-gateway.sock")}));
  std::uint16_t port = listening_port(directory);
  ASSERT_NE(port, 0);
  const std::string padaddr = random_pad_address();
  auto refused = http_call(port, "POST", "/mervo-pad/register", registration_body(padaddr, "x", random_wg_key(), random_wg_key()));
  // The failure must reach the client as a 500 with an "error" field, and the lookup after it must
  // find no stored pad.
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(boost::json::parse(refused.body).as_object().contains("error"));
  EXPECT_EQ(http_call(port, "GET", "/mervo-pad/pad/" + padaddr).status, 404);
  EXPECT_EQ(directory.stop(), 0);
  EXPECT_NE(directory.output().find("cannot add pad"), std::string::npos);
}

}  // namespace
}  // namespace mervo::directory
