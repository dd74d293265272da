// The mervo-pad program started as a user starts it: flags, exit codes, the local address it serves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using mervo::testing::Process;
using mervo::testing::TempDir;
using mervo::testing::wait_for_port;
using mervo::testing::write_text;

namespace {

const std::string kPad = MERVO_PAD_BINARY;

// One raw HTTP/1.0 request; gives the whole answer.
std::string raw_get(const std::string& ip, int port, const std::string& path, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::map<std::string, std::string> env_for(const TempDir& dir) { return {{"XDG_CONFIG_HOME", dir.path()}}; }

TEST(Startup, HelpListsTheFiveFlags) {
  TempDir dir;
  for (std::string flag : {"-h", "-help", "--help"}) {
    Process pad(kPad, {flag}, env_for(dir));
    EXPECT_EQ(pad.wait_for(10s), 0) << flag;
    auto out = pad.output();
    for (const char* text : {"newpad", "Generate new PAD configuration, keys and address", "debug", "for debugging", "noui",
                             "for no ui run", "address", "for specific address", "no-vpn",
                             "no-vpn default false, set it to 'true' to run pad without vpn"})
      EXPECT_NE(out.find(text), std::string::npos) << flag << ": " << text;
  }
}

TEST(Startup, BadFlagsExitWithTwo) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"-nosuchflag"}, {"--debug=maybe"}, {"-address"}}) {
    Process pad(kPad, args, env_for(dir));
    EXPECT_EQ(pad.wait_for(10s), 2) << args[0];
  }
}

TEST(Startup, EmptyFolderServesThePageOnLoopback8080) {
  TempDir dir;
  // Flags after the first non-flag argument are ignored.
  Process pad(kPad, {"-noui", "-debug", "extra", "-nosuchflag"}, env_for(dir));
  ASSERT_TRUE(wait_for_port("127.0.0.1", 8080, 20s)) << pad.output();
  auto page = raw_get("127.0.0.1", 8080, "/", "127.0.0.1:8080");
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("MERVO-CHAT"), std::string::npos);
  EXPECT_NE(raw_get("127.0.0.1", 8080, "/", "localhost:8080").find("200 OK"), std::string::npos);
  EXPECT_NE(raw_get("127.0.0.1", 8080, "/no/such/file", "127.0.0.1:8080").find("404"), std::string::npos);

  auto foreign = raw_get("127.0.0.1", 8080, "/", "evil.example:8080");
  EXPECT_NE(foreign.find("403"), std::string::npos) << foreign;
  EXPECT_NE(pad.output().find("started in noui mode"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/mervo-pad"));

  // A second pad on the same address cannot listen.
  Process second(kPad, {"-noui"}, env_for(dir));
  EXPECT_EQ(second.wait_for(20s), 1);
  EXPECT_NE(second.output().find("level=error msg=\"listen tcp :8080: Address already in use\""), std::string::npos)
      << second.output();
  pad.kill();
}

TEST(Startup, DefaultsFileNamesTheLocalAddress) {
  TempDir dir;
  write_text(dir.path() + "/mervo-pad/mervo-pad.conf.default", "[mynode]\r\nWebClientHostAndPort = 127.0.0.3:18080\r\n");
  Process pad(kPad, {"-noui"}, env_for(dir));
  ASSERT_TRUE(wait_for_port("127.0.0.3", 18080, 20s)) << pad.output();
  EXPECT_NE(raw_get("127.0.0.3", 18080, "/index.html", "127.0.0.3:18080").find("MERVO-CHAT"), std::string::npos);
  pad.kill();
}

TEST(Startup, UnknownConfigurationDirectoryExitsWithOne) {
  Process pad(kPad, {"-noui"}, {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(pad.wait_for(10s), 1);
}

}  // namespace
