// The frame synchroniser over a scripted transport: pairing, phase alignment, Third catch-up,
// the unbuffered budget and the bounds of every loop.

#include <gtest/gtest.h>

#include <stdexcept>

#include "HXDeviceTestSupport.h"
#include "hxdevice/HXFrameSync.h"

namespace hxdevicetest {
namespace {

// Runs the frame synchroniser on scripted frame numbers, so each result can be worked out by hand.
// A test configures the streams through a bit mask (1 depth, 2 left/right, 4 Third), queues
// numbers for each stream and then grabs. Successive grabs fill the same group, so values from an
// earlier grab stay visible when a later one leaves them alone. The transport records its takes
// and their timeouts, and the tests use these to show that the loops end.
class FrameSync : public ::testing::Test {
  protected:
    struct Group {
        uint8_t* z = nullptr;
        uint8_t* lr = nullptr;
        uint8_t* third = nullptr;
        uint32_t lrzNumber = 0;
        uint32_t thirdNumber = 0;
        double lrzTime = -1.0;
        double lrzSecondTime = -1.0;
        // The negative start value lets a test see that a grab wrote no time at all.
        double thirdTime = -1.0;
    };
    // Appends to the queue, so mixed calls of script and misses play back in the order they were
    // made.
    void script(int stream, std::initializer_list<long> numbers) {
        transport.frames[stream].insert(transport.frames[stream].end(), numbers);
    }
    // A queued -1 stands for one take that yields no frame.
    void misses(int stream, int n) {
        for (int i = 0; i < n; ++i) transport.frames[stream].push_back(-1);
    }
    void grab() {
        sync.grabGroup(g.z, g.lr, g.third, g.lrzNumber, g.thirdNumber, g.lrzTime, g.lrzSecondTime,
                       g.thirdTime);
    }

    // Declared before sync, which keeps a pointer to it: members are built in this order and
    // destroyed in reverse.
    ScriptedTransport transport;
    HXFrameSync sync{&transport};
    Group g;
};

TEST_F(FrameSync, BufferedConfigurationDerivesWaitsRatioAndPhase) {
    sync.configure(7, false, 0, 0, 0, 30, 15, true, 0);
    EXPECT_TRUE(sync.isBuffered());
    // 30 / 15 gives two pairs for each Third frame, and phase 1 makes the odd pair numbers the
    // ones that bring it.
    EXPECT_EQ(sync.getRatio(), 2u);
    EXPECT_EQ(sync.getPhase(), 1u);
    EXPECT_EQ(sync.waitTime(0), 5000);
    EXPECT_EQ(sync.waitTime(1), 5000);
    EXPECT_EQ(sync.waitTime(2), 10000);
}

TEST_F(FrameSync, UnbufferedConfigurationDerivesWaitsAndBudget) {
    sync.configure(3, false, 0, 0, 0, 30, 0, false, 0);
    // Matches 10000 / 30 cut to whole milliseconds; the Third wait below matches 2000 / 15 = 133
    // in the same way.
    EXPECT_EQ(sync.waitTime(0), 333);
    EXPECT_EQ(sync.waitTime(1), 333);
    EXPECT_EQ(sync.getBudget(), 4000u);
    sync.configure(4, false, 0, 0, 0, 0, 15, false, 0);
    EXPECT_EQ(sync.waitTime(2), 133);
    EXPECT_EQ(sync.getBudget(), 3000u);
    // With both rates at zero there is no frame period to derive a wait from, so configure itself
    // throws.
    expectThrow<std::runtime_error>([&] { sync.configure(3, false, 0, 0, 0, 0, 0, false, 0); },
                                    "Bad FPS specified");
}

TEST_F(FrameSync, ThirdTakenOnlyAtThePhaseOfTheRatio) {
    sync.configure(7, false, 0, 0, 0, 30, 15, true, 0);
    script(1, {0, 1, 2, 3});
    script(0, {0, 1, 2, 3});
    script(2, {1, 3});
    grab();  // pairs 0, aligns to 1, takes Third 1
    EXPECT_EQ(g.lrzNumber, 1u);
    EXPECT_EQ(g.thirdNumber, 1u);
    EXPECT_EQ(g.thirdTime, 1001.0);  // the depth frame's system time
    EXPECT_EQ(g.lrzSecondTime, 51.0);
    grab();  // even: the previous Third frame stays
    EXPECT_EQ(g.lrzNumber, 2u);
    EXPECT_EQ(g.thirdNumber, 1u);
    // Still one take after two grabs: at an even number the Third stream is not even polled, so
    // frame 3 stays queued for the next grab.
    EXPECT_EQ(transport.takeCount(2), 1);
    grab();
    EXPECT_EQ(g.lrzNumber, 3u);
    EXPECT_EQ(g.thirdNumber, 3u);
    EXPECT_EQ(g.thirdTime, 1003.0);
}

TEST_F(FrameSync, PairingGivesUpAfterFourUnequalPasses) {
    sync.configure(3, false, 0, 0, 0, 30, 15, true, 0);
    script(1, {12, 14, 16, 18});
    script(0, {10, 11, 12, 13, 14, 15, 16, 17});
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to sync LR and Z frames");
    // The counts fit one left/right take and two depth takes a pass: 12 against 10 and 11, 14
    // against 12 and 13, up to 18 against 16 and 17. Depth gains on the other stream within a pass
    // but is never equal.
    EXPECT_EQ(transport.takeCount(1), 4);
    EXPECT_EQ(transport.takeCount(0), 8);
}

TEST_F(FrameSync, PairingCatchesTheLaggingStreamUp) {
    sync.configure(3, false, 0, 0, 0, 30, 15, true, 0);
    script(1, {12});
    // Depth 11 is behind 12, so one more depth take completes the pair without a second left/right
    // frame.
    script(0, {11, 12});
    grab();
    EXPECT_EQ(g.lrzNumber, 12u);
    EXPECT_NE(g.z, nullptr);
    EXPECT_NE(g.lr, nullptr);
}

TEST_F(FrameSync, ThirdRepeatingItsNumberSixTimesFails) {
    sync.configure(7, false, 0, 0, 0, 30, 30, true, 0);
    script(1, {10});
    script(0, {10});
    script(2, {5, 5, 5, 5, 5, 5, 5});
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to grab the Third frame with valid");
    // The first take plus six repeats. A number that stands still is an error, unlike the lag in
    // the next test.
    EXPECT_EQ(transport.takeCount(2), 7);
}

TEST_F(FrameSync, ThirdStayingBehindEndsTheCatchUpAfterSixTakes) {
    sync.configure(7, false, 0, 0, 0, 30, 30, true, 0);
    script(1, {10});
    script(0, {10});
    script(2, {3, 4, 5, 6, 7, 8, 9});
    grab();
    // Still behind pair 10, yet accepted: the number moved on with each take (3, then 4 to 9), so
    // the bound ends the loop without a throw.
    EXPECT_EQ(g.thirdNumber, 9u);
    EXPECT_EQ(transport.takeCount(2), 7);
}

TEST_F(FrameSync, ThirdTakeFailureIsReported) {
    sync.configure(7, false, 0, 0, 0, 30, 30, true, 0);
    // Only the pair is queued; the Third stream has nothing to deliver, so its take fails after
    // pairing has succeeded.
    script(1, {10});
    script(0, {10});
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to grab the Third frame");
}

TEST_F(FrameSync, LeftRightAlignmentIsBounded) {
    // Left/right numbers that never meet the phase: the alignment stops after six more takes.
    sync.configure(6, false, 0, 0, 0, 30, 15, true, 0);
    // No Third frame at that phase; the lagging Third stream is then caught up once.
    script(1, {0, 2, 4, 6, 8, 10, 12});
    script(2, {11});
    grab();
    EXPECT_EQ(transport.takeCount(1), 7);
    EXPECT_EQ(transport.takeCount(2), 1);
    EXPECT_EQ(g.lrzNumber, 12u);
    // One behind the pair number 12 and still returned, since the catch-up does not insist on
    // equality here.
    EXPECT_EQ(g.thirdNumber, 11u);
}

TEST_F(FrameSync, DepthAlignmentMeetsThePhase) {
    sync.configure(5, false, 0, 0, 0, 30, 15, true, 0);
    // Depth 4 is even and gets dropped; 5 % 2 = 1 meets the phase, and Third 5 goes with it.
    script(0, {4, 5});
    script(2, {5});
    grab();
    EXPECT_EQ(g.lrzNumber, 5u);
    EXPECT_EQ(g.thirdNumber, 5u);
}

TEST_F(FrameSync, NoStreamEnabled) {
    sync.configure(0, false, 0, 0, 0, 30, 15, true, 0);
    expectThrow<std::runtime_error>([&] { grab(); }, "No video stream enabled");
}

TEST_F(FrameSync, UnbufferedToleratesTwelveMissedTakes) {
    sync.configure(3, false, 0, 0, 0, 30, 0, false, 0);
    misses(1, 12);
    script(1, {7});
    script(0, {7});
    grab();
    EXPECT_EQ(g.lrzNumber, 7u);
    // Twelve misses use 12 * 333 = 3996 ms of the 4000 ms budget, so a thirteenth take is still
    // allowed, and it asks for the full wait too. One more miss would make 4329 ms.
    EXPECT_EQ(transport.totalWait(1), 13u * 333u);
}

TEST_F(FrameSync, UnbufferedThirteenthMissedTakeFails) {
    sync.configure(3, false, 0, 0, 0, 30, 0, false, 0);
    misses(1, 13);
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to grab the left/right frame");
}

TEST_F(FrameSync, UnbufferedBudgetIsSharedByTheStreams) {
    sync.configure(3, false, 0, 0, 0, 30, 0, false, 0);
    misses(1, 6);
    script(1, {7});
    // Neither stream exceeds the budget alone (1998 ms and 2331 ms), but the thirteen misses
    // together do, and the error names the stream that was waiting at that point.
    misses(0, 7);
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to grab the depth frame");
}

TEST_F(FrameSync, UnbufferedThirdOnlyTakesTwiceThenFails) {
    sync.configure(4, false, 0, 0, 0, 0, 15, false, 0);
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to grab the third frame");
    // With the Third stream alone the number of takes is the limit: two waits of 133 ms, far below
    // the 3000 ms budget.
    ASSERT_EQ(transport.takes.size(), 2u);
    EXPECT_EQ(transport.takes[0].timeoutMs, 133u);
    EXPECT_EQ(transport.takes[1].timeoutMs, 133u);
    EXPECT_EQ(g.thirdTime, -1.0);
}

TEST_F(FrameSync, UnbufferedThirdWithOthersWaitsForItsFirstFrameWithinTheBudget) {
    sync.configure(7, false, 0, 0, 0, 30, 15, false, 0);
    script(1, {1});
    script(0, {1});
    expectThrow<std::runtime_error>([&] { grab(); }, "Failed to grab the third frame");
    // Every take of the Third stream waited: the loop never spun.
    for (const auto& t : transport.takes) EXPECT_GE(t.timeoutMs, HXFrameSync::kMinPollMs);
    // The extra kMinPollMs leaves room for a last wait that starts just inside the budget.
    EXPECT_LE(transport.totalWait(2), 7000u + HXFrameSync::kMinPollMs);
}

TEST_F(FrameSync, UnbufferedThirdWithOthersRepeatsThePreviousFrame) {
    sync.configure(7, false, 0, 0, 0, 30, 15, false, 0);
    script(1, {1, 2});
    script(0, {1, 2});
    script(2, {9});
    grab();
    EXPECT_EQ(g.thirdNumber, 9u);
    // The time comes from depth frame 1, although the Third frame is number 9.
    EXPECT_EQ(g.thirdTime, 1001.0);
    grab();  // no new Third frame: the held one again, its time unchanged
    EXPECT_EQ(g.thirdNumber, 9u);
    EXPECT_NE(g.third, nullptr);
    EXPECT_EQ(g.thirdTime, 1001.0);
    // With a frame already held, the Third stream is only polled; a wait here would delay each
    // pair that has no new Third frame.
    EXPECT_EQ(transport.takes.back().timeoutMs, 0u);
}

TEST_F(FrameSync, ThirdTimeStaysWithoutDepth) {
    sync.configure(6, false, 0, 0, 0, 30, 15, false, 0);
    script(1, {1});
    script(2, {1});
    grab();
    // The Third time is taken from the depth frame, so without the depth stream nothing writes it,
    // even though a Third frame arrived.
    EXPECT_EQ(g.thirdTime, -1.0);
}

}  // namespace
}  // namespace hxdevicetest
