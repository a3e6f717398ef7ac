/*
 * Exercises the traffic counters, the text formatting, the boxed report and the session's monitor
 * thread. The first tests feed explicit times and values into fresh objects, so rates, averages
 * and rows come out as exact results. The monitor tests share a fixture with a manual clock, a
 * scripted ping and an event sink that collects the log lines the assertions search. Where a test
 * needs a tick, it waits until the monitor sleeps on the clock before advancing it, then waits for
 * what the tick leaves behind.
 */
#include "tunnel/dataplane/traffic_stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/fake_command_runner.h"
#include "fakes/loopback_socket.h"
#include "fakes/test_host.h"
#include "tunnel/session_helper.h"

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using testing::SessionHarness;

// ---- formatting

struct FormatCase {
  std::string got;
  std::string want;
};

TEST(PerformanceFormatting, BytesLatencyAndDurationReadAsInTheReport) {
  // The values sit on the edges where the unit changes: 1023 stays in bytes, 1024 becomes 1.0 KB,
  // and 1536 / 1024 gives 1.5. The unit is picked before rounding, so 59.6 s reads "60s" and not
  // "1m0s". From an hour on the seconds are dropped: 3725 s is 1 h 2 min 5 s and reads "1h2m".
  const std::vector<FormatCase> cases = {
      {perf::formatBytes(0), "0 B"},
      {perf::formatBytes(1023), "1023 B"},
      {perf::formatBytes(1024), "1.0 KB"},
      {perf::formatBytes(1536), "1.5 KB"},
      {perf::formatBytes(1048576), "1.0 MB"},
      {perf::formatBytes(1073741824), "1.0 GB"},
      {perf::formatBytes(uint64_t{1} << 62), "4.0 EB"},
      {perf::formatLatency(999ns), "999ns"},
      {perf::formatLatency(1500ns), "1.5μs"},
      {perf::formatLatency(1ms), "1.0ms"},
      {perf::formatLatency(1500ms), "1.50s"},
      {perf::formatDuration(59600ms), "60s"},
      {perf::formatDuration(61s), "1m1s"},
      {perf::formatDuration(3725s), "1h2m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- counters

TEST(SendStats, TheFastPathRecomputesThroughputOnlyOnEveryTenthPacket) {
  SendStats s;
  const WallTime t0 = WallTime{} + 1000h;
  // Nine packets, at t0 to t0 + 8 s, stay below the tenth that triggers the calculation, so the
  // throughput is still its initial 0.
  for (int i = 0; i < 9; ++i) s.updateStatsFast(1000, t0 + std::chrono::seconds(i));
  EXPECT_EQ(std::get<3>(s.GetStats()), 0.0);
  s.updateStatsFast(1000, t0 + 9s);
  auto [packets, bytes, dropped, mbps] = s.GetStats();
  EXPECT_EQ(packets, 10u);
  EXPECT_EQ(bytes, 10000u);
  EXPECT_EQ(dropped, 0u);
  // The span runs from the first packet to the tenth, which is nine seconds and not ten: 80000
  // bits / 9 s is about 0.0089 Mbps.
  EXPECT_DOUBLE_EQ(mbps, 10000.0 * 8 / 9 / 1e6);
  EXPECT_EQ(s.startTime(), t0) << "the start is the first packet's time";
}

TEST(SendStats, UpdateStatsRecomputesEveryTimeButKeepsTheValueWhenNoTimePassed) {
  SendStats s;
  const WallTime t0 = WallTime{} + 1000h;
  s.UpdateStats(500, t0);
  // The first call has no elapsed time to divide by, so the initial 0 stays.
  EXPECT_EQ(std::get<3>(s.GetStats()), 0.0);
  s.UpdateStats(500, t0 + 2s);
  // Both packets count over the two seconds since the first: 8000 bits / 2 s = 0.004 Mbps.
  EXPECT_DOUBLE_EQ(std::get<3>(s.GetStats()), 1000.0 * 8 / 2 / 1e6);
}

TEST(LatencyStats, KeepsCurrentMinimumMaximumAndIntegerAverage) {
  LatencyStats l;
  const WallTime now = WallTime{} + 1h;
  l.UpdateLatency(30ms, now);
  l.UpdateLatency(10ms, now);
  // The odd nanosecond makes the sum 60000001, which does not divide by three. The integer average
  // is 20000000, one less than this sample, so current and average cannot be confused.
  l.UpdateLatency(Duration(20000001), now);
  auto [current, average, max, min] = l.GetLatencyStats();
  EXPECT_EQ(current, Duration(20000001));
  EXPECT_EQ(average, Duration(60000001 / 3));
  EXPECT_EQ(max, 30ms);
  EXPECT_EQ(min, 10ms);
}

// ---- the boxed report

TEST(PerformanceReport, RendersTheBoxWithPaddedRows) {
  perf::ReportValues v;
  v.bytesSent = 1536;
  v.bytesReceived = 100;
  v.throughputMbps = 1.234;
  v.currentLatency = 1500us;
  v.connectionDuration = 61s;
  const std::vector<std::string> want = {
      "┌───────────────────────────────────┐",
      "│   Performance statistics report   │",
      "├───────────────────────────────────┤",
      "│ Bytes sent                 1.5 KB │",
      "│ Bytes received              100 B │",
      "│ Average speed           1.23 Mbps │",
      "│ Current latency             1.5ms │",
      "│ Connection duration          1m1s │",
      "└───────────────────────────────────┘",
  };
  // Each row is 35 columns between the borders: a blank, the label padded to 20, a blank, the
  // value right-aligned in 12, and a blank. "Bytes sent" therefore gets ten blanks of padding, and
  // "1.5 KB" six in front.
  EXPECT_EQ(perf::reportLines(Translator("en"), v), want);
}

TEST(PerformanceReport, LeavesOutLatencyAndDurationUntilTheyExist) {
  perf::ReportValues v;
  v.bytesSent = 0;
  v.bytesReceived = 0;
  v.throughputMbps = 0;
  v.currentLatency = Duration::zero();
  auto lines = perf::reportLines(Translator("en"), v);
  // The full box has nine lines; without the two optional rows seven remain. A zero latency counts
  // as not yet measured, and the duration is left unset here.
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("Current latency"), std::string::npos);
    EXPECT_EQ(l.find("Connection duration"), std::string::npos);
  }
}

TEST(PerformanceReport, WideTextCountsTwoColumnsPerCharacter) {
  perf::ReportValues v;
  v.bytesSent = 2048;
  auto lines = perf::reportLines(Translator("zh"), v);
  // "性能统计报告" is 12 columns: 10 blanks left, 11 right of it.
  EXPECT_EQ(lines[1], "│           性能统计报告            │");
  // "发送字节数" is 10 columns: 10 blanks pad it to 20.
  EXPECT_EQ(lines[3], "│ 发送字节数" + std::string(10, ' ') + " " + "      2.0 KB │");
  EXPECT_EQ(perf::displayWidth("性能a"), 5u);
}

TEST(PerformanceReport, AnOverlongTitleIsCutAndAnOverlongLabelWidensItsRow) {
  std::string title, kept;
  for (int i = 0; i < 20; ++i) title += "统";
  for (int i = 0; i < 16; ++i) kept += "统";
  // The title field is 33 columns. Sixteen wide characters take 32, a seventeenth would need 34,
  // so the cut falls before it and one blank fills the last column.
  EXPECT_EQ(perf::centredTitle(title), kept + " ");
  // The 25-column label is kept whole and gets no padding, which makes the row five columns wider
  // than the box. The next check shows the same for a value of 21 columns.
  EXPECT_EQ(perf::reportRow("A label wider than twenty", "1 B"), "│ A label wider than twenty          1 B │");
  EXPECT_EQ(perf::reportRow("Short", "a value wider than 12"), "│ Short                a value wider than 12 │");
}

// ---- the session's monitor

// The host's tools as the monitor's ping reaches them: whichever scripted
// runner the test put behind it last.
class SwappableTools : public CommandRunner {
 public:
  // The runner is looked up at each call, so a test can swap it after the session was built. A
  // target must be set before the first command, since it is dereferenced unchecked, and swapped
  // only while no command is running.
  CommandResult run(const CommandSpec& spec) override { return target->run(spec); }
  std::shared_ptr<CommandRunner> target;
};

SessionDeps depsWithTools(const std::shared_ptr<CommandRunner>& tools) {
  SessionDeps deps;
  deps.host = fakes::hostWithTools(tools, std::make_shared<MacHostSimulator>(*machost::seedScenario("wifi-dhcp")));
  return deps;
}

// Member order matters here: the constructor passes clock and tools to h, so both are declared
// before it. mu and lines also come before h and thus outlive the session whose event sink writes
// to them.
class Monitor : public ::testing::Test {
 protected:
  Monitor() : clock(std::make_shared<ManualClock>(WallTime{} + 1000h)), h(clock, depsWithTools(tools)) {}
  void SetUp() override {
    // Set before the session is promoted, so lines from that step are collected too. The monitor
    // logs from its own thread, hence the lock.
    h.session->SetEventSink([this](const CoreEvent& e) {
      std::lock_guard lock(mu);
      lines.push_back(e.Message);
    });
    runner = std::make_shared<FakeCommandRunner>();
    runner->on("/sbin/ping -c 1 -W 3000 127.0.0.1", FakeCommandRunner::Reply::ok("1 packets received\n"));
    tools->target = runner;
    conn = h.promote();
    h.markConnected();
  }
  void TearDown() override {
    // The monitor goes first, so that no tick is running while the connection is closed and the
    // fixture's members are destroyed.
    h.session->stopPerformanceMonitor();
    if (conn) conn->closeRaw();
  }
  // Counts the lines that contain the text, not its occurrences; a line that has it twice counts
  // once.
  int count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool waitFor(const std::string& text, int times = 1) {
    // The limit is real time, although the session runs on the manual clock: the lines come from
    // another thread, which needs real time to run.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (count(text) >= times) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<SwappableTools> tools = std::make_shared<SwappableTools>();
  SessionHarness h;
  std::shared_ptr<FakeCommandRunner> runner;
  std::shared_ptr<fakes::ScriptedConn> conn;
};

TEST_F(Monitor, TicksAtTheConfiguredIntervalMeasuringLatencyAndWritingTheReport) {
  h.config.StatsInterval = 30;
  h.session->sendStats->UpdateStats(1536, clock->now());
  h.session->startPerformanceMonitor();
  ASSERT_TRUE(waitFor("Performance monitor started, interval: 30s"));
  // Advancing before the monitor sleeps would be lost: its deadline would then be set from the
  // already advanced time.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(29s);
  // A line that must not appear cannot be waited for, so a wrongly early tick gets a short real
  // pause in which to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count("Running periodic performance check..."), 0) << "no report before one full period";
  clock->advance(1s);
  ASSERT_TRUE(waitFor("Connection duration"));
  EXPECT_EQ(count("Running periodic performance check..."), 1);
  EXPECT_EQ(count("Bytes sent                 1.5 KB"), 1);
  EXPECT_EQ(runner->callCount("/sbin/ping -c 1 -W 3000 127.0.0.1"), 1u);
  EXPECT_GT(std::get<0>(h.session->latencyStats->GetLatencyStats()), Duration::zero());
}

TEST_F(Monitor, ADefaultIntervalOfFiveMinutesAndASecondStartIsSkipped) {
  h.config.StatsInterval = 0;
  h.session->startPerformanceMonitor();
  h.session->startPerformanceMonitor();
  ASSERT_TRUE(waitFor("Performance monitor started, interval: 5m0s"));
  EXPECT_EQ(count("Performance monitor already running, skipping duplicate start"), 1);
  EXPECT_EQ(count("Performance monitor started"), 1);
}

TEST_F(Monitor, StopEndsTheThreadAndAllowsANewStart) {
  h.session->startPerformanceMonitor();
  ASSERT_TRUE(waitFor("Performance monitor started"));
  h.session->stopPerformanceMonitor();
  ASSERT_TRUE(waitFor("Performance monitor stopped"));
  EXPECT_EQ(count("Performance monitor stop signal received"), 1);
  {
    // The monitor thread shares this flag, so it is read under the session's mutex, and only after
    // the "stopped" line has been seen.
    std::shared_lock lock(h.session->mutex);
    EXPECT_FALSE(h.session->perfMonitorRunning);
  }
  h.session->startPerformanceMonitor();
  // Collected lines are not cleared, so the second start shows as a second match.
  EXPECT_TRUE(waitFor("Performance monitor started", 2));
}

TEST_F(Monitor, ATickWhileDisconnectedDoesNothing) {
  h.config.StatsInterval = 10;
  h.session->startPerformanceMonitor();
  ASSERT_TRUE(clock->waitForSleepers(1));
  // Kept from before the advance, so that the following deadline, exactly one interval later, can
  // be told from this one.
  const MonoTime firstTick = *clock->nextDeadline();
  {
    std::unique_lock lock(h.session->mutex);
    h.session->connected = false;
  }
  clock->advance(10s);
  // The tick has been handled once the monitor sleeps towards the next one.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (clock->nextDeadline() != std::optional<MonoTime>(firstTick + 10s) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock->nextDeadline(), std::optional<MonoTime>(firstTick + 10s));
  EXPECT_EQ(count("Running periodic performance check..."), 0);
  EXPECT_EQ(runner->calls().size(), 0u);
}

TEST_F(Monitor, AFailedPingFallsBackToTimingATCPConnect) {
  runner = std::make_shared<FakeCommandRunner>();
  runner->on("/sbin/ping -c 1 -W 3000 127.0.0.1", FakeCommandRunner::Reply::exit(2));
  tools->target = runner;
  // The backlog lets the kernel complete the connect although the test never accepts it.
  fakes::LoopbackSocket listener = fakes::openLoopbackSocket(SOCK_STREAM, {.backlog = 4});
  h.session->serverPort = listener.port;
  h.session->measureLatency();
  EXPECT_EQ(h.session->latencyStats->MeasurementCount, 1u);
  listener.fd.reset();

  // Nothing listens any more: the failure is a warning, nothing recorded.
  h.session->measureLatency();
  EXPECT_EQ(h.session->latencyStats->MeasurementCount, 1u);
  EXPECT_EQ(count("Latency measurement failed: "), 1);
}

TEST_F(Monitor, ThePerformanceMapCarriesEveryCounterAndTheConfiguration) {
  h.session->sendStats->UpdateStats(100, clock->now());
  h.session->receiveStats->UpdateReceiveStats(40, clock->now());
  auto stats = h.session->GetPerformanceStats();
  // The lookups pin the types as well as the values: std::get throws if a counter is no longer
  // unsigned or a setting no longer signed.
  EXPECT_EQ(std::get<uint64_t>(stats.at("packets_sent")), 1u);
  EXPECT_EQ(std::get<uint64_t>(stats.at("bytes_sent")), 100u);
  EXPECT_EQ(std::get<uint64_t>(stats.at("bytes_received")), 40u);
  EXPECT_EQ(std::get<int64_t>(stats.at("mtu_optimized_buffer")), 1472);
  EXPECT_EQ(std::get<int64_t>(stats.at("worker_threads")), h.config.WorkerThreads);
  // Pins the whole map: a key added or removed fails here even if the lookups above still pass.
  EXPECT_EQ(stats.size(), 12u);
}

}  // namespace
}  // namespace tessaro
