#include "runtime/serial_dial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

// How the time left is split: equal shares among the addresses not yet
// tried, never under 2 s while that much is left, nothing once it is gone.
TEST(SerialDialDeadline, SharesTheTimeLeftWithAFloorOfTwoSeconds) {
  const MonoTime now{};
  struct Row {
    Duration left;
    size_t addressesLeft;
    std::optional<Duration> share;
  };
  const Row rows[] = {
      {9s, 3, 3s},        // an equal share
      {9s, 1, 9s},        // the last address has all of it
      {9s, 0, 9s},        // no count: as for one
      {3s, 2, 2s},        // a share under the floor is raised to it
      {1500ms, 4, 1500ms},  // the floor never passes the time left
      {0s, 2, std::nullopt},
      {-1s, 1, std::nullopt},
  };
  for (const Row& r : rows) {
    const auto got = serialDialDeadline(now, now + r.left, r.addressesLeft);
    if (!r.share) {
      EXPECT_FALSE(got) << r.left.count() << " left, " << r.addressesLeft << " addresses";
      continue;
    }
    ASSERT_TRUE(got) << r.left.count() << " left, " << r.addressesLeft << " addresses";
    EXPECT_EQ(*got - now, *r.share) << r.left.count() << " left, " << r.addressesLeft << " addresses";
  }
}


// What one address does when it is tried.
struct Outcome {
  std::string error;  // empty: it connects
  DialStage reached = DialStage::Connect;
  bool last = false;
};

struct SerialRow {
  std::string name;
  std::vector<Outcome> addresses;
  size_t tried;              // how many addresses the dial tries
  std::string want;          // "#<index>" for the address that connected, else the error
};

void PrintTo(const SerialRow& row, std::ostream* os) { *os << row.name; }

class SerialDial : public ::testing::TestWithParam<SerialRow> {};

TEST_P(SerialDial, TriesInTurnAndReportsTheAddressThatGotFurthest) {
  const SerialRow& row = GetParam();
  size_t tried = 0;
  auto got = serialDial(Background(), row.addresses.size(), std::chrono::steady_clock::now() + 60s,
                        [&](size_t i, std::optional<MonoTime> connectBy) -> DialAttempt {
                          EXPECT_EQ(i, tried) << "the addresses are tried in their order, once each";
                          EXPECT_TRUE(connectBy.has_value());
                          ++tried;
                          const Outcome& o = row.addresses[i];
                          return {o.error.empty() ? Error{} : Error::New(o.error), o.reached, o.last};
                        });
  EXPECT_EQ(tried, row.tried);
  EXPECT_EQ(got ? "#" + std::to_string(*got) : got.error().message(), row.want);
}

constexpr auto kConnect = DialStage::Connect;
constexpr auto kHandshake = DialStage::Handshake;

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialDial,
    ::testing::Values(
        SerialRow{"TheFirstThatConnectsEndsTheDial", {{"refused"}, {""}, {""}}, 2, "#1"},
        SerialRow{"AmongFailedConnectsTheFirstErrorIsReported", {{"i/o timeout"}, {"refused"}}, 2, "i/o timeout"},
        SerialRow{"AHandshakeFailureOutranksAnEarlierConnectFailure",
                  {{"i/o timeout"}, {"reset", kHandshake}, {"refused"}}, 3, "reset"},
        SerialRow{"AmongHandshakeFailuresTheFirstIsReported",
                  {{"reset", kHandshake}, {"refused"}, {"eof", kHandshake}}, 3, "reset"},
        SerialRow{"ALastFailureEndsTheDialWithTheFurthestError",
                  {{"reset", kHandshake}, {"bad certificate", kHandshake, true}, {""}}, 2, "reset"},
        SerialRow{"NoAddressIsAnError", {}, 0, "no address"}),
    [](const auto& info) { return info.param.name; });

// Once no time is left, the address in hand is told so (and gives its
// time-out) and no later address is tried.
TEST(SerialDialTime, AnAddressWithoutTimeLeftIsTheLastTried) {
  std::vector<bool> hadTime;
  auto got = serialDial(Background(), 3, std::chrono::steady_clock::now() - 1ms,
                        [&](size_t, std::optional<MonoTime> connectBy) -> DialAttempt {
                          hadTime.push_back(connectBy.has_value());
                          return {Error::New("i/o timeout")};
                        });
  EXPECT_EQ(hadTime, std::vector<bool>{false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "i/o timeout");
}

// A context that has ended tries nothing; one that ends during an attempt
// ends the dial with that attempt's error, the next address untried.
TEST(SerialDialTime, TheEndOfTheContextEndsTheDial) {
  auto ended = WithCancel(Background());
  ended.cancel();
  size_t tried = 0;
  auto got = serialDial(ended.ctx, 2, std::chrono::steady_clock::now() + 60s,
                        [&](size_t, std::optional<MonoTime>) -> DialAttempt {
                          ++tried;
                          return {Error::New("refused")};
                        });
  EXPECT_EQ(tried, 0u);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), ErrContextCanceled)) << got.error().message();

  auto during = WithCancel(Background());
  got = serialDial(during.ctx, 2, std::chrono::steady_clock::now() + 60s,
                   [&](size_t, std::optional<MonoTime>) -> DialAttempt {
                     ++tried;
                     during.cancel();
                     return {Error::New("connect: context canceled")};
                   });
  EXPECT_EQ(tried, 1u);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connect: context canceled");
}

}  // namespace
}  // namespace tessaro
