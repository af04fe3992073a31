#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server_process.h"
#include "netkit/enet_version.h"
#include "testclient/kit_client.h"

namespace {
// This machine's IPv4 addresses, as the server lists them.
std::vector<std::string> localIpv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Sends a three-byte server query to the game port; the reply or "" (a few tries).
std::string query(uint16_t port, const char* what) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "";
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt) {
    sendto(fd, what, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}
}  // namespace

TEST(NetworkE2ETest, ListensOnEveryAddressAndASecondServerOnThePortFails) {
  ServerProcess first;
  first.writeConfig();
  ASSERT_TRUE(first.startAndWait()) << first.output();
  const std::string port = std::to_string(first.port());
  const std::string out = first.output();
  const auto addresses = localIpv4();
  ASSERT_FALSE(addresses.empty());
  for (const std::string& ip : addresses)
    EXPECT_NE(out.find("Listening on: " + ip + ":" + port + "\n"), std::string::npos) << ip << "\n" << out;
  // The lines follow the settings and come before the file patcher.
  EXPECT_LT(out.find("Listening on: "), out.find("-= File Patcher =-"));
  // Server queries are answered on the game port by the network thread.
  EXPECT_NE(query(first.port(), "VQi").find("e2e"), std::string::npos);

  ServerProcess second;
  second.writeFile("config.xml", ServerProcess::minimalConfig(first.port()));
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitForOutput("Server failed to start...")) << second.output();
  const std::string failed = second.output();
  const auto error = failed.find("[error] Network: Port already in use! (Address already in use)\n");
  EXPECT_NE(error, std::string::npos) << failed;
  EXPECT_LT(error, failed.find("Server failed to start..."));
  EXPECT_EQ(failed.find("Listening on: "), std::string::npos);
  EXPECT_EQ(second.stop(SIGINT), 1);

  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(SIGINT), 0) << first.output();
}

TEST(NetworkE2ETest, IncomingPasswordComesFromTheEnvironment) {
  ServerProcess server;
  server.writeConfig();
  const std::string password = "another-32-byte-handshake-secret";
  ::setenv("HARROWMERE_INCOMING_PASSWORD", password.c_str(), 1);
  const bool started = server.startAndWait();
  ::unsetenv("HARROWMERE_INCOMING_PASSWORD");
  ASSERT_TRUE(started) << server.output();

  testclient::KitClient builtIn;
  EXPECT_EQ(builtIn.connect("127.0.0.1", server.port()), netkit::kInvalidPassword);

  testclient::KitClient::Options options;
  options.password = password;
  testclient::KitClient knowing(options);
  EXPECT_EQ(knowing.connect("127.0.0.1", server.port()), netkit::kConnectionRequestAccepted);
  knowing.disconnect();
  EXPECT_EQ(server.stop(), 0);
}

TEST(NetworkE2ETest, ServerKeyComesFromTheEnvironmentAndClientsCheckIt) {
  netkit::KeyPair key;
  ASSERT_TRUE(netkit::generateKeyPair(key));
  ServerProcess server;
  server.writeConfig();
  ::setenv("HARROWMERE_SERVER_KEY", netkit::keyToHex(key.privateKey).c_str(), 1);
  const bool started = server.startAndWait();
  ::unsetenv("HARROWMERE_SERVER_KEY");
  ASSERT_TRUE(started) << server.output();

  testclient::KitClient builtIn;  // expects the built-in key
  EXPECT_EQ(builtIn.connect("127.0.0.1", server.port()), netkit::kPublicKeyMismatch);

  // The console gives the owner the public half to hand to clients, never
  // the private one.
  const std::string output = server.output();
  const std::string shown = "Network: the server's public key (give it to clients): ";
  const size_t at = output.find(shown);
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.substr(at + shown.size(), 65), netkit::keyToHex(key.publicKey) + "\n");
  EXPECT_EQ(output.find(netkit::keyToHex(key.privateKey)), std::string::npos) << output;

  testclient::KitClient::Options options;
  options.serverPublicKey = output.substr(at + shown.size(), 64);
  testclient::KitClient knowing(options);
  EXPECT_EQ(knowing.connect("127.0.0.1", server.port()), netkit::kConnectionRequestAccepted);
  knowing.disconnect();
  EXPECT_EQ(server.stop(), 0);
}

// A key setting that names no readable key file ends the start at once, with
// the file and the reason on the console and as what ended the start, and the
// server then ends on Ctrl+C or SIGTERM as every failed start does: a named
// pipe holds nothing up.
TEST(NetworkE2ETest, AnUnreadableServerKeyFileFailsTheStartWithItsReason) {
  const std::string unreadable = "HARROWMERE_SERVER_KEY: neither 64 hex digits nor a readable key file: ";
  const struct {
    const char* setting;
    std::string reason;
    int sig;
  } rows[] = {
      {"not-a-key-file", unreadable + "not-a-key-file (No such file or directory)", SIGINT},
      {"keys", unreadable + "keys (it is a folder)", SIGINT},
      {"key.pipe", unreadable + "key.pipe (it is a named pipe)", SIGINT},
      {"key.pipe", unreadable + "key.pipe (it is a named pipe)", SIGTERM},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    ServerProcess server;
    server.writeConfig();
    std::filesystem::create_directory(server.dir() / "keys");
    ASSERT_EQ(::mkfifo((server.dir() / "key.pipe").c_str(), 0600), 0);
    ::setenv("HARROWMERE_SERVER_KEY", row.setting, 1);
    const bool started = server.start();
    ::unsetenv("HARROWMERE_SERVER_KEY");
    ASSERT_TRUE(started);
    EXPECT_TRUE(server.waitForOutput("Server failed to start...")) << server.output();
    expectInOrder(server.output(), {"[error] Network: " + row.reason + "!\n", "Server failed to start..."});
    // What ended the start, in short, in the log just before the failure line.
    expectInOrder(server.log(), {"[error] Start-up ended: " + row.reason + "\r\n", "Server failed to start..."});
    EXPECT_EQ(server.stop(row.sig), 1);
  }
}

// The server refuses to run with an ENet other than the one it was built
// against, even one under the same soname.
TEST(NetworkE2ETest, AnotherEnetLibraryFailsTheStart) {
  ServerProcess server;
  server.writeConfig();
  ::setenv("LD_PRELOAD", OTHER_ENET_VERSION_PATH, 1);
  const bool started = server.start();
  ::unsetenv("LD_PRELOAD");
  ASSERT_TRUE(started);
  EXPECT_TRUE(server.waitForOutput("Server failed to start...")) << server.output();
  const std::string reason =
      "the ENet library loaded is version " + netkit::enetVersionText(netkit::builtEnetVersion() + 1) +
      ", but the server was built against " + netkit::enetVersionText(netkit::builtEnetVersion()) +
      " and works with that version only; install ENet " + netkit::enetVersionText(netkit::builtEnetVersion());
  expectInOrder(server.output(), {"[error] Network: " + reason + "!\n", "Server failed to start..."});
  expectInOrder(server.log(), {"[error] Start-up ended: " + reason + "\r\n", "Server failed to start..."});
  EXPECT_EQ(server.stop(SIGINT), 1);
}
