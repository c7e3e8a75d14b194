/*
 * Tests the form's once-a-second meters and its watchdog. SpeedCounter_Timer turns BytesThisSecond
 * into the speed and remaining-time captions and resets the counter. Timeouter_Timer counts idle
 * ticks only while a download runs and, on the tick after three idle ones, closes the file and
 * reconnects so the next session resumes from the bytes on disk. The form binds three manual
 * timers and sets their intervals to 0 when destroyed. QueryFileSize reports a file's size only
 * when it fits in 32 signed bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/app/form1_fixture.h"

namespace tolvane::testing {
namespace {

using MetersTest = Form1Test;

TEST_F(MetersTest, TheWindowBindsItsOwnTimersAndLetsGoOfThem) {
  Load();
  Announce("p1");
  SendSize(100);  // a download under way: the watchdog counts
  timeouter.Tick();
  // With a download under way and no bytes counted, one watchdog tick raises IdleTicks from 0 to
  // 1.
  EXPECT_EQ(form->IdleTicks, 1);
  form->BytesThisSecond = 2048;
  speed_counter.Tick();
  // 2048 bytes in one second show as 2 kilobytes.
  EXPECT_EQ(form->Window().lbSpeed.Caption, u"2");
  reconnecter.Tick();  // nothing held back: nothing happens
  EXPECT_EQ(socket.connects, 1);
  // Destroying the form must stop all three timers: each interval falls to 0, and a tick already
  // queued must not reach the freed form.
  form.reset();
  for (ManualTimer* timer : {&speed_counter, &timeouter, &reconnecter}) {
    EXPECT_EQ(timer->Interval(), 0);
    timer->Tick();  // a tick already queued reaches nothing
  }
}

TEST_F(MetersTest, SpeedIsKilobytesCutToHundredthsThenRoundedHalfToEven) {
  Load();
  // Bytes are divided by 1024 and cut to two decimals before rounding half to even: 522 gives
  // 0.5097, cut to 0.50, shown 0; 523 gives 0.51, shown 1; 1536 and 3584 give 1.5 and 3.5, shown 2
  // and 4; 2560 gives 2.5, shown 2; INT32_MAX gives 2097151.99, shown 2097152.
  const std::pair<std::int32_t, std::u16string> cases[] = {
      {0, u"0"},    {1024, u"1"},         {512, u"0"},
      {522, u"0"},  {523, u"1"},          {1536, u"2"},
      {2560, u"2"}, {2570, u"2"},         {3584, u"4"},
      {1535, u"1"}, {10240000, u"10000"}, {std::numeric_limits<std::int32_t>::max(), u"2097152"}};
  for (const auto& [bytes, shown] : cases) {
    form->BytesThisSecond = bytes;
    // Each call sets the speed timer's interval to 1000 once, so the history is cleared to see
    // only this call's setting.
    speed_counter.history.clear();
    form->SpeedCounter_Timer();
    EXPECT_EQ(form->Window().lbSpeed.Caption, shown) << bytes;
    // The counter is reset after every reading so the next second starts from zero.
    EXPECT_EQ(form->BytesThisSecond, 0);
    EXPECT_EQ(speed_counter.history, std::vector<int>{1000});
  }
}

TEST_F(MetersTest, RemainingTimeInSecondsUpToAMinuteThenWholeMinutes) {
  Load();
  struct Case {
    std::int32_t total, received, per_second;
    std::u16string shown;
  };
  // Remaining seconds are (total minus received) divided by the speed, cut down to whole seconds
  // (−0.1 becomes −1): up to 60 they show as seconds, above that as whole minutes, so 66 s shows 1
  // min and 7199 s shows 119 min; a zero speed shows dashes instead of dividing. The last case
  // needs 2147483647 − (−2147483648) = 4294967295 s, or 71582788 min.
  const Case cases[] = {
      {1000, 0, 0, u"-----"},
      {600000, 0, 10000, u"60 sec"},
      {600000, 0, 9000, u"1 min"},  // 66 s
      {3600, 0, 1, u"60 min"},
      {7199, 0, 1, u"119 min"},
      {100, 100, 7, u"0 sec"},
      {0, 1, 10, u"-1 sec"},  // received more than announced
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 1,
       u"71582788 min"},  // the difference does not wrap
  };
  for (const Case& c : cases) {
    form->TotalBytes = c.total;
    form->ReceivedBytes = c.received;
    form->BytesThisSecond = c.per_second;
    form->SpeedCounter_Timer();
    EXPECT_EQ(form->Window().lbRemain.Caption, c.shown) << c.total << " " << c.per_second;
  }
}

// A download that has started: the file is open and the watchdog watches.
class WatchdogTest : public Form1Test {
 protected:
  // Leaves 100 of 10000 bytes on disk, which the resume after a stall asks for as RESM-100.
  void SetUp() override {
    Load();
    Announce("p1");
    SendSize(10000);
    socket.Arrive(PatchBytes(0, 100));
    clock.Advance(5000);
  }
  // The meter runs before the watchdog because a tick counts as idle when the shown speed is 0:
  // 522 or 100 bytes show 0 and count, 5000 bytes show 5 and do not.
  void Tick(std::int32_t bytes_this_second) {
    form->BytesThisSecond = bytes_this_second;
    form->SpeedCounter_Timer();
    form->Timeouter_Timer();
  }
};

TEST_F(WatchdogTest, TheFourthTickAfterThreeIdleOnesReconnectsAndResumes) {
  for (int i = 1; i <= 3; ++i) {
    Tick(522);  // shown as 0
    EXPECT_EQ(form->IdleTicks, i);
  }
  ASSERT_EQ(socket.connects, 1);
  Tick(50000);  // the stall action does not look at the current speed
  // The fourth tick acts: the counter is reset, the file and the socket are closed, a new
  // connection opens and the download waits to resume.
  EXPECT_EQ(form->IdleTicks, 0);
  EXPECT_EQ(files.OpenHandles("_Downloading.mpq"), 0);
  EXPECT_EQ(socket.closes, 1);
  EXPECT_EQ(socket.connects, 2);
  EXPECT_EQ(form->State(), DownloadState::kResuming);
  EXPECT_EQ(StatusPicture(), PictureId::kConnecting);

  std::size_t before = socket.sent.size();
  Announce("p1");
  SendSize(10000);
  // The new session resumes from byte 100, the length of the file on disk.
  EXPECT_EQ(SentSince(before), (std::vector<std::string>{"SIZE-", "RESM-100"}));
}

TEST_F(WatchdogTest, IdleTicksAddUpOverTheWholeDownload) {
  Tick(0);
  Tick(5000);
  Tick(0);
  Tick(5000);
  Tick(100);
  // Busy ticks do not reset the count: three idle ticks among five are enough for the next tick to
  // act, busy as it is.
  EXPECT_EQ(form->IdleTicks, 3);
  EXPECT_EQ(socket.connects, 1);
  Tick(5000);
  EXPECT_EQ(socket.connects, 2);
  EXPECT_EQ(form->IdleTicks, 0);
}

TEST_F(MetersTest, WithoutADownloadTheWatchdogNeverCounts) {
  Load();
  // With no download, ten ticks leave the counter, the connects and the closes untouched.
  for (int i = 0; i < 10; ++i) form->Timeouter_Timer();
  EXPECT_EQ(form->IdleTicks, 0);
  EXPECT_EQ(socket.connects, 1);
  EXPECT_EQ(socket.closes, 0);
}

TEST_F(MetersTest, QueryFileSizeGivesZeroOnEveryFailure) {
  Make();
  files.Put("part", std::string(12345, 'x'));
  EXPECT_EQ(form->QueryFileSize("part"), 12345);
  EXPECT_EQ(form->QueryFileSize("missing"), 0);
  // Sizes up to 2^31 − 1 are returned as they are; 2^31, and anything with higher bits such as 5 ×
  // 2^32, give 0 rather than a truncated or negative value.
  files.OverrideSize(std::int64_t{2147483647});
  EXPECT_EQ(form->QueryFileSize("part"), 2147483647);
  files.OverrideSize(std::int64_t{2147483648});
  EXPECT_EQ(form->QueryFileSize("part"), 0);
  files.OverrideSize(std::int64_t{5} << 32);
  EXPECT_EQ(form->QueryFileSize("part"), 0);
}

}  // namespace
}  // namespace tolvane::testing
