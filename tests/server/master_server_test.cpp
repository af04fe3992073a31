#include "server/master_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/shared_console.h"
#include "foundation/logger.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for waiting on another thread; never reached when things work.
constexpr auto kPatience = 20s;

// A master server on loopback that records the announcements it receives.
class FakeMaster {
 public:
  explicit FakeMaster(int status = 200, std::string answer = "ok",
                      std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)), status_(status), answer_(std::move(answer)) {
    server_->Post(MasterServer::kAnnouncePath, [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        bodies_.push_back(req.body);
        contentTypes_.push_back(req.get_header_value("Content-Type"));
        received_.notify_all();
        // Held requests wait until the test releases them.
        received_.wait_for(lock, kPatience, [this] { return !hold_; });
      }
      res.status = status_;
      res.set_content(answer_, "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is only heard once the accept loop runs: wait for it.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  ~FakeMaster() {
    release();
    server_->stop();
    thread_.join();
  }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Waits until `n` announcements have arrived; false after kPatience.
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return received_.wait_for(lock, kPatience, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> contentTypes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentTypes_;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hold_ = false;
    }
    received_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int status_;
  std::string answer_;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> bodies_;
  std::vector<std::string> contentTypes_;
  bool hold_ = false;
};

class MasterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile = std::filesystem::temp_directory_path() / ("master_server_test_" + std::to_string(::getpid()) + ".log");
    logger = std::make_unique<Logger>(logFile.string(), consoleStream, false);
  }
  void TearDown() override {
    logger.reset();
    std::filesystem::remove(logFile);
  }
  // Starts `ms` and leaves its first announcement held by `master`.
  void startWithHeldRequest(FakeMaster& master, MasterServer& ms) {
    master.hold();
    ASSERT_TRUE(ms.start(master.url()));
    ms.announce();
    ASSERT_TRUE(master.waitForCount(1));
  }
  // A source that counts its calls; players = number of the call.
  MasterServer::SnapshotSource countingSource() {
    return [this] {
      MasterAnnouncement a;
      a.players = ++sourceCalls;
      a.uniquePlayers = a.players;
      a.maxSlots = 32;
      a.port = 28970;
      a.hostName = "abc";
      return a;
    };
  }

  SharedConsole console;
  std::ostream consoleStream{&console};
  std::filesystem::path logFile;
  std::unique_ptr<Logger> logger;
  std::atomic<int> sourceCalls{0};
};

TEST(MasterServerBody, CompactWithSortedKeys) {
  struct Case {
    MasterAnnouncement a;
    const char* expected;
  };
  const Case cases[] = {
      {{0, 0, 32, 28970, "abc", ""},
       R"({"description":"","hostname":"abc","max_slots":32,"players":0,"port":28970,"unique_players":0,"version":"0.3.2"})"},
      {{3, 2, 512, 1024, "say \"hi\"", "line\nnext"},
       R"({"description":"line\nnext","hostname":"say \"hi\"","max_slots":512,"players":3,"port":1024,"unique_players":2,"version":"0.3.2"})"},
      // Not UTF-8 (a single-byte code page): sent with a replacement character.
      {{0, 0, 1, 2, "Gr\xFC\xDF", ""},
       "{\"description\":\"\",\"hostname\":\"Gr\xEF\xBF\xBD\xEF\xBF\xBD\",\"max_slots\":1,\"players\":0,\"port\":2,"
       "\"unique_players\":0,\"version\":\"0.3.2\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(MasterServer::body(c.a, MasterServer::version()), c.expected);
}

TEST(MasterServerLog, RemoteTextIsCutAndStripped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"not found", "not found"},
      {"a\tb", "a\tb"},
      {"\x1b[2Jx\r\n\x7f", "?[2Jx???"},
      {"\xC2\x9B" "31m", "?31m"},  // C1 CSI in its UTF-8 form
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {std::string(600, 'x'), std::string(512, 'x') + "..."},
      // The cut never splits a UTF-8 sequence.
      {std::string(511, 'x') + "\xC3\xA9", std::string(511, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeForLog(c.in), c.out);
}

TEST_F(MasterServerTest, AnnouncesOnFirstUpdateThenEveryPeriod) {
  FakeMaster master;
  MasterServer ms(countingSource(), 1000, *logger);
  ASSERT_TRUE(ms.start(master.url()));

  const uint32_t t0 = 0xFFFFFE00u;  // the schedule crosses the 32-bit wrap
  ms.update(t0);
  ASSERT_TRUE(master.waitForCount(1));
  EXPECT_EQ(master.bodies()[0],
            R"({"description":"","hostname":"abc","max_slots":32,"players":1,"port":28970,"unique_players":1,"version":"0.3.2"})");
  EXPECT_EQ(master.contentTypes()[0], "application/json");

  for (uint32_t t : {t0, t0 + 1, t0 + 999}) ms.update(t);
  EXPECT_EQ(sourceCalls, 1);
  ms.update(t0 + 1000);
  EXPECT_EQ(sourceCalls, 2);
  ASSERT_TRUE(master.waitForCount(2));
  EXPECT_NE(master.bodies()[1].find(R"("players":2,)"), std::string::npos);

  // A restart keeps the running period rather than announcing at once.
  EXPECT_TRUE(ms.stop());
  ASSERT_TRUE(ms.start(master.url()));
  ms.update(t0 + 1500);
  EXPECT_EQ(sourceCalls, 2);
  ms.update(t0 + 2000);
  EXPECT_EQ(sourceCalls, 3);
  ASSERT_TRUE(master.waitForCount(3));
  EXPECT_TRUE(ms.stop());
  EXPECT_EQ(console.text(), "");
}

TEST_F(MasterServerTest, AnnouncesOnceAPeriodHasPassedHoweverLongTheServerWasPrivate) {
  const uint32_t half = 0x80000000u;
  const struct Row {
    uint32_t first;
    uint32_t later;  // ms after the first announcement that an update comes
    bool announces;
  } rows[] = {
      {100, 999, false},
      {100, 1000, true},
      {0xFFFFFE00u, 999, false},  // across the clock wrap
      {0xFFFFFE00u, 1000, true},
      {100, half + 60000, true},  // private for weeks, then public again
      {0xFFFFFE00u, half + 60000, true},
      {100, 0xFFFFFFFFu, true},
  };
  for (const Row& row : rows) {
    sourceCalls = 0;
    MasterServer ms(countingSource(), 1000, *logger);
    ms.update(row.first);
    ms.update(row.first + row.later);
    EXPECT_EQ(sourceCalls, row.announces ? 2 : 1) << row.first << " + " << row.later;
  }
}

TEST_F(MasterServerTest, RefusingMasterGivesWarningWithItsBody) {
  FakeMaster master(404, "not found\x1b[31m");
  MasterServer ms(countingSource(), 1000, *logger);
  ASSERT_TRUE(ms.start(master.url()));
  ms.update(1);
  ASSERT_TRUE(console.waitFor("\n"));
  EXPECT_EQ(console.text(), "[warn] MasterServer: Failed to announce server! not found?[31m\n");
}

TEST_F(MasterServerTest, UnreachableMasterGivesWarningWithErrorName) {
  std::string url;
  {
    FakeMaster gone;  // a port that was free a moment ago and is closed now
    url = gone.url();
  }
  MasterServer ms(countingSource(), 1000, *logger);
  ASSERT_TRUE(ms.start(url));
  ms.update(1);
  ASSERT_TRUE(console.waitFor("\n"));
  EXPECT_EQ(console.text(), "[warn] MasterServer: Failed to announce server! Details: Connection.\n");
  // The announcer goes on: the next period tries again.
  ms.update(1001);
  ASSERT_TRUE(console.waitFor("Connection.\n[warn] MasterServer: Failed to announce server! Details: Connection.\n"));
}

// A TLS master server whose certificate no authority signed: the
// announcement is refused before anything is sent.
TEST_F(MasterServerTest, HttpsMasterMustHaveATrustedCertificate) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  {
    FakeMaster master(200, "ok", std::make_unique<httplib::SSLServer>(cert, key));
    MasterServer ms(countingSource(), 1000, *logger);
    ASSERT_TRUE(ms.start(master.url("https")));
    ms.update(1);
    ASSERT_TRUE(console.waitFor("\n"));
    EXPECT_EQ(console.text(), "[warn] MasterServer: Failed to announce server! Details: SSLServerVerification.\n");
    EXPECT_TRUE(master.bodies().empty());
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(MasterServerTest, StartTwiceRunsOneThreadAndStopNeedsOne) {
  FakeMaster master;
  MasterServer ms(countingSource(), 1000, *logger);
  EXPECT_FALSE(ms.stop());
  EXPECT_TRUE(ms.start(master.url()));
  EXPECT_FALSE(ms.start(master.url()));
  EXPECT_TRUE(ms.isRunning());
  ms.announce();
  ASSERT_TRUE(master.waitForCount(1));
  EXPECT_TRUE(ms.stop());
  EXPECT_FALSE(ms.isRunning());
  EXPECT_FALSE(ms.stop());
}

TEST_F(MasterServerTest, UnusableUrlFailsToStart) {
  MasterServer ms(countingSource(), 1000, *logger);
  EXPECT_FALSE(ms.start("ftp://example.invalid"));
  EXPECT_FALSE(ms.isRunning());
  EXPECT_EQ(console.text().rfind("[error] MasterServer: Cannot use master url 'ftp://example.invalid'", 0), 0u);
  FakeMaster master;
  EXPECT_TRUE(ms.start(master.url()));
}

TEST_F(MasterServerTest, AnnouncementsDuringARequestMerge) {
  FakeMaster master;
  MasterServer ms(countingSource(), 1000, *logger);
  startWithHeldRequest(master, ms);
  // Made while the first request is held: one more request, latest values.
  ms.announce();
  ms.announce();
  master.release();
  ASSERT_TRUE(master.waitForCount(2));
  EXPECT_TRUE(ms.stop());
  auto bodies = master.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find(R"("players":3,)"), std::string::npos);
}

TEST_F(MasterServerTest, StopDropsAPendingAnnouncement) {
  FakeMaster master;
  MasterServer ms(countingSource(), 1000, *logger);
  startWithHeldRequest(master, ms);
  ms.announce();  // pending behind the held request
  std::thread stopper([&] { EXPECT_TRUE(ms.stop()); });
  // Release the request only once stop has cleared the running flag.
  for (int i = 0; i < 20000 && ms.isRunning(); ++i) std::this_thread::sleep_for(1ms);
  master.release();
  stopper.join();

  // After a restart the next request carries new values, not the dropped ones.
  ASSERT_TRUE(ms.start(master.url()));
  ms.announce();
  ASSERT_TRUE(master.waitForCount(2));
  EXPECT_TRUE(ms.stop());
  auto bodies = master.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find(R"("players":3,)"), std::string::npos) << bodies[1];
}

TEST_F(MasterServerTest, DestructionEndsTheThreadDuringARequest) {
  FakeMaster master;
  master.hold();
  {
    MasterServer ms(countingSource(), 1000, *logger);
    ASSERT_TRUE(ms.start(master.url()));
    ms.update(1);
    ASSERT_TRUE(master.waitForCount(1));
    // Destroyed while the master server still holds the request.
  }
  master.release();
  SUCCEED();
}

}  // namespace

// An announcement whose copy finds no memory on the announce thread is
// dropped with its line; the thread announces again next time.
TEST_F(MasterServerTest, AnAnnouncementWithoutMemoryIsDroppedAndTheNextGoesOut) {
  constexpr size_t kLarge = 1 << 20;
  FakeMaster master;
  MasterServer ms(
      [this] {
        MasterAnnouncement a = countingSource()();
        if (a.players == 1) {
          a.description.assign(kLarge, 'd');
          failing_allocations::failAbove(kLarge / 2);  // the announce thread cannot copy it
        }
        return a;
      },
      1000, *logger);
  ASSERT_TRUE(ms.start(master.url()));
  ms.announce();
  ASSERT_TRUE(console.waitFor("[warn] MasterServer: Failed to announce server! Details: not enough memory.\n"))
      << console.text();
  failing_allocations::disarm();
  ms.announce();
  ASSERT_TRUE(master.waitForCount(1));
  EXPECT_TRUE(ms.stop());
  EXPECT_NE(master.bodies()[0].find(R"("players":2,)"), std::string::npos) << master.bodies()[0];
}

// Every allocation of the announce thread fails until the test gives the
// memory back: each announcement handed over meanwhile is dropped with a line
// that needs no memory, once, and the thread waits for the next; with memory
// back the next goes out.
TEST_F(MasterServerTest, WithNoMemoryAtAllEachAnnouncementIsDroppedOnceAndTheThreadGoesOn) {
  namespace fa = failing_allocations;
  FakeMaster master;
  MasterServer ms(countingSource(), 1000, *logger);
  logger->logToFile("opened");  // as the server's is by then
  const auto waitIdle = [&ms] {
    for (int i = 0; i < 20000 && !ms.idle(); ++i) std::this_thread::sleep_for(1ms);
    return ms.idle();
  };
  ASSERT_TRUE(ms.start(master.url()));
  // One goes out first: the fake master's own threads are all made by then
  // (they too find no memory while it is short).
  ms.announce();
  ASSERT_TRUE(master.waitForCount(1));
  ASSERT_TRUE(waitIdle());
  const std::string line = "[warn] MasterServer: Failed to announce server! Details: not enough memory.\n";
  fa::failOnOtherThreads();
  for (size_t i = 1; i <= 2; ++i) {
    ms.announce();
    EXPECT_TRUE(console.waitFor(line, i)) << console.text();
    EXPECT_TRUE(waitIdle()) << "the thread did not wait for the next announcement";
    EXPECT_EQ(console.count(line), i) << console.text();
  }
  fa::disarm();
  ms.announce();
  ASSERT_TRUE(master.waitForCount(2));
  EXPECT_TRUE(waitIdle());
  EXPECT_TRUE(ms.stop());
  ASSERT_EQ(master.bodies().size(), 2u);
  EXPECT_NE(master.bodies()[1].find(R"("players":4,)"), std::string::npos) << master.bodies()[1];
  EXPECT_EQ(console.text(), line + line);
}
