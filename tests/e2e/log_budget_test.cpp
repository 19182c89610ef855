// The real server under a flood from a sender without the key: its log stays within the
// service's budget while the pair relays on, what is left out is said, and a node with the key
// is still logged.
#include <chrono>
#include <string>

#include "harness.hpp"

namespace e2e {
namespace {

TEST(LogBudget, FloodWithoutTheKeyKeepsTheLogSmallWhileThePairRelays) {
  RunningService svc;
  ASSERT_TRUE(svc.ready()) << svc.server().err();
  UdpNode a, b, flooder;
  ASSERT_TRUE(svc.admit(a, "a", "r1"));
  ASSERT_TRUE(svc.admit(b, "b", "r1", 2));
  svc.add_secret("not-the-key");

  // Requests of 1,373 bytes with a wrong key, whose room fills the map, record and room lines
  // (about 4 kB of log each), and junk datagrams; one socket as fast as it sends, with one of
  // the pair's datagrams after every 50 of them (fewer than the relay's receive
  // buffer holds), for 2 s.
  const std::string request = auth_request("not-the-key", "x", std::string(1313, 'r'));
  ASSERT_EQ(request.size(), 1373u);
  const size_t log_before = svc.server().err().size();
  const auto start = std::chrono::steady_clock::now();
  int relayed = 0, tries = 0;
  uint64_t sent = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    for (int i = 0; i < 50; ++i, ++sent) {
      flooder.send_to(svc.port(), i % 2 == 0 ? std::string_view(request)
                                             : std::string_view("junk of 25 bytes, no mark"));
    }
    ++tries;
    relayed += svc.expect_relayed(a, b, "through the flood") ? 1 : 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The service's budget, plus one request's lines beyond it and the summary line. Without
  // it, the requests alone would have written about 200 kB for every 100 of them sent.
  const std::string port = std::to_string(svc.port());
  ASSERT_TRUE(svc.server().wait_until(
      [&](const std::string&, const std::string& err) {
        return err.find("log budget spent (service) at 127.0.0.1:" + port + " left out ") !=
               std::string::npos;
      },
      kMustHappen))
      << sent << " sent";
  const size_t grown = svc.server().err().size() - log_before;
  EXPECT_LE(grown, 128 * 1024 + 40 * 1024 * (seconds + 1) + 8 * 1024) << sent << " sent";
  EXPECT_GT(sent / 2 * 4000, 4 * grown) << "the flood was big enough to be cut";
  EXPECT_GT(relayed, tries / 2) << relayed << " of " << tries << " relayed during the flood";

  // After it: the pair relays, and a node with the key is logged in full.
  EXPECT_TRUE(svc.expect_relayed(b, a, "after the flood"));
  UdpNode c;
  EXPECT_TRUE(svc.expect_answer(c, auth_request(kServiceKey, "c", "r1"), kAuthCapacityFull));
  EXPECT_TRUE(svc.server().wait_for_log("room r1 reached maximum capacity"));
  svc.finish();
}

}  // namespace
}  // namespace e2e
