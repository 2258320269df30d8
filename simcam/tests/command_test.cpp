// The command channel on control 1: blocks, replies, the state machine of page transfers, and
// every command the host sends.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Host.h"

namespace simcam::test {
namespace {

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fake clock stands still until a test advances it, so no result here depends on real
        // time.
        clock = std::make_shared<platform::FakeClock>();
        CameraConfig config;
        config.clock = clock;
        config.firmwareVersion = "1.0.72.0";
        camera = Camera::create(config);
        xu = openExtensionUnit(*camera);
        ASSERT_TRUE(xu);
    }
    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<Camera> camera;
    // Declared after the camera, so it is destroyed first and the control is released while the
    // fixture still holds the camera.
    Ptr<IKsControl> xu;
};

TEST_F(CommandTest, ReplyEchoesTheRequestWordsAndAcknowledges) {
    // Words 1 and 2 come back as sent, but word 3 held the register address 0x1000 and returns as
    // the acknowledgement. Word 4 is the register's value, 0 here because nothing has written it.
    auto reply = command(xu.p, block(kCmdRegisterRead, kDeviceCamera, 41, 0x1000, 0));
    ASSERT_EQ(reply.size(), kBlockSize);
    EXPECT_EQ(word(reply, 0), kReplyDone);
    EXPECT_EQ(word(reply, 1), kDeviceCamera);
    EXPECT_EQ(word(reply, 2), 41u);
    EXPECT_EQ(word(reply, 3), kReplyAck);
    EXPECT_EQ(word(reply, 4), 0u);
}

TEST_F(CommandTest, ReadWithoutCommandAnswersFailedBlock) {
    auto r = xuRead(xu.p, kCommandChannel, kBlockSize);
    // The transfer itself succeeds even with nothing pending; the failure is in word 0 of the
    // block. Tests must therefore look at both the HRESULT and that word.
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(word(r.bytes, 0), kReplyFailed);
    // A reply is read once; the next read has nothing pending again.
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdVersion, 16, 1, 0, 0)), S_OK);
    EXPECT_EQ(word(xuRead(xu.p, kCommandChannel, kBlockSize).bytes, 0), kReplyDone);
    EXPECT_EQ(word(xuRead(xu.p, kCommandChannel, kBlockSize).bytes, 0), kReplyFailed);
    // A wrong length is refused without disturbing the channel.
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(255, 0)), E_INVALIDARG);
    EXPECT_EQ(xuRead(xu.p, kCommandChannel, 64).hr, E_INVALIDARG);
}

TEST_F(CommandTest, SecondCommandReplacesAnUnreadReply) {
    // The set command takes effect when it is written, not when its reply is read: the 77 is there
    // for the next command although this reply is dropped. The 2 in word 1 of the reply shows that
    // it belongs to the second command.
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdCompanionSet, 1, 16, 9, 77)), S_OK);
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdCompanionGet, 2, 16, 9, 0)), S_OK);
    auto reply = xuRead(xu.p, kCommandChannel, kBlockSize).bytes;
    EXPECT_EQ(word(reply, 1), 2u);
    EXPECT_EQ(word(reply, 4), 77u);
}

TEST_F(CommandTest, CameraAndImagerRegisters) {
    auto w = command(xu.p, block(kCmdRegisterWrite, kDeviceCamera, 1, 0x100004, 0xDEADBEEF));
    EXPECT_EQ(word(w, 0), kReplyDone);
    EXPECT_EQ(camera->cameraRegister(0x100004), 0xDEADBEEFu);
    EXPECT_EQ(word(command(xu.p, block(kCmdRegisterRead, kDeviceCamera, 2, 0x100004, 0)), 4), 0xDEADBEEFu);

    // The stored column is the value cut to the width of the target's registers. Left, right and
    // the third8 target keep 8 bits (0x1AB becomes 0xAB), third16 keeps 16 (0x12345 becomes
    // 0x2345) and third32 keeps all 32.
    struct Case {
        uint32_t target, value, stored;
    } cases[] = {{kTargetLeft, 0x1AB, 0xAB}, {kTargetRight, 0x12, 0x12}, {kTargetThird8, 0xFF07, 0x07},
                 {kTargetThird16, 0x12345, 0x2345}, {kTargetThird32, 0x89ABCDEF, 0x89ABCDEF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        uint32_t device = imagerDeviceWord(c.target);
        // Every target is written at the same address, 0x3012, so registers shared between imagers
        // would show up in the check after the loop.
        auto wr = command(xu.p, block(kCmdRegisterWrite, device, 3, 0x3012, c.value));
        EXPECT_EQ(word(wr, 0), kReplyDone);
        EXPECT_EQ(word(wr, 3), kReplyAck);
        auto rd = command(xu.p, block(kCmdRegisterRead, device, 4, 0x3012, 0));
        EXPECT_EQ(word(rd, 3), kReplyAck);
        EXPECT_EQ(word(rd, 4), c.stored);
        EXPECT_EQ(camera->imagerRegister(c.target, 0x3012), c.stored);
    }
    // Each imager has its own registers.
    EXPECT_EQ(camera->imagerRegister(kTargetLeft, 0x3012), 0xABu);
    // Neither the device word built for target 9 nor the raw word 0x50012 selects anything that
    // can be read, and both fail in the reply instead of in the transfer.
    EXPECT_EQ(word(command(xu.p, block(kCmdRegisterRead, imagerDeviceWord(9), 5, 0x3012, 0)), 0), kReplyFailed);
    EXPECT_EQ(word(command(xu.p, block(kCmdRegisterRead, 0x50012, 5, 0x3012, 0)), 0), kReplyFailed);
}

TEST_F(CommandTest, VersionTextAndCompanionConstants) {
    auto reply = ordinary(xu.p, kCmdVersion, 0, 0);
    EXPECT_EQ(word(reply, 0), kReplyDone);
    // The text starts at byte 20, after the five reply words, and must end in a zero byte because
    // the string constructor stops there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 20)), "1.0.72.0");

    // Companion commands carry the sequence in word 1 and 16 in word 2.
    EXPECT_EQ(word(command(xu.p, block(kCmdCompanionGet, 9, 16, 250, 0)), 4), 1u);
    EXPECT_EQ(word(command(xu.p, block(kCmdCompanionSet, 10, 16, 250, 0)), 0), kReplyDone);
    EXPECT_EQ(word(command(xu.p, block(kCmdCompanionSet, 11, 16, 161, 0x48584858)), 0), kReplyDone);
    EXPECT_EQ(camera->companionConstant(250), 0u);
    EXPECT_EQ(camera->companionConstant(161), 0x48584858u);
    EXPECT_EQ(word(command(xu.p, block(kCmdCompanionGet, 16, 12, 161, 0)), 0), kReplyFailed);  // words swapped
    // The word order is right this time, so it is the index 1024 that is refused.
    EXPECT_EQ(word(command(xu.p, block(kCmdCompanionGet, 13, 16, 1024, 0)), 0), kReplyFailed);
}

TEST_F(CommandTest, UnknownOrMalformedCommandsFail) {
    EXPECT_EQ(word(ordinary(xu.p, 99, 0, 0), 0), kReplyFailed);
    // Sub-code 17 in place of the ordinary 16 is enough to fail a command that is otherwise valid.
    EXPECT_EQ(word(command(xu.p, block(kCmdVersion, 17, 1, 0, 0)), 0), kReplyFailed);
    EXPECT_EQ(word(command(xu.p, block(kCmdFlashErase, 16, 1, 0xA4000, 0)), 0), kReplyFailed);  // erase kind
    // The bracket command accepts 0 to open and 1 to close; 2 is neither.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 2, 0), 0), kReplyFailed);
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xA0010, 256), 0), kReplyFailed);  // unaligned
    // Start and length are both whole pages, so the end alone causes the refusal: 0xFF000 + 0x1100
    // = 0x100100.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xFF000, 0x1100), 0), kReplyFailed);  // past the end
    // A length must be a non-zero multiple of the 256-byte page, which rules out 0 here and 100
    // below.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xA0000, 0), 0), kReplyFailed);
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xA0000, 100), 0), kReplyFailed);
}

TEST_F(CommandTest, PageReadsFollowAReadCommand) {
    // Taken straight from the camera, not through the channel, as an independent copy to compare
    // the pages with.
    auto expected = camera->readFlash(0xA0000, 512);
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xA0000, 512), 0), kReplyDone);
    // Once the reply has been read, the following reads return raw flash bytes with no reply words
    // in front. A length of 512 gives two such pages.
    auto p0 = xuRead(xu.p, kCommandChannel, kBlockSize);
    auto p1 = xuRead(xu.p, kCommandChannel, kBlockSize);
    EXPECT_EQ(p0.hr, S_OK);
    EXPECT_EQ(p0.bytes, std::vector<uint8_t>(expected.begin(), expected.begin() + 256));
    EXPECT_EQ(p1.bytes, std::vector<uint8_t>(expected.begin() + 256, expected.end()));
    // Both pages taken: back to commands.
    EXPECT_EQ(word(xuRead(xu.p, kCommandChannel, kBlockSize).bytes, 0), kReplyFailed);

    // A write during a page read starts a new command.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xA0000, 512), 0), kReplyDone);
    // Takes the first of two pages and leaves the second pending, so that the version command
    // arrives in the middle of the transfer.
    xuRead(xu.p, kCommandChannel, kBlockSize);
    auto reply = ordinary(xu.p, kCmdVersion, 0, 0);
    EXPECT_EQ(word(reply, 0), kReplyDone);
    // The second page was dropped, not postponed: after the version reply the channel has nothing
    // pending.
    EXPECT_EQ(word(xuRead(xu.p, kCommandChannel, kBlockSize).bytes, 0), kReplyFailed);
}

TEST_F(CommandTest, PageWritesFollowAWriteCommandAndProgramNor) {
    ASSERT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 0, 0), 0), kReplyDone);
    EXPECT_TRUE(camera->flashBracketOpen());
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashErase, 0xA4000, 0), 0), kReplyFailed);  // sub-code 16 is not an erase kind
    // An address inside the sector will do: 0xA4123 erases from 0xA4000.
    EXPECT_EQ(word(command(xu.p, block(kCmdFlashErase, kEraseSector4K, 1, 0xA4123, 0)), 0), kReplyDone);
    EXPECT_EQ(camera->readFlash(0xA4000, kSectorSize), std::vector<uint8_t>(kSectorSize, 0xFF));

    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xA4100, 512), 0), kReplyDone);
    // Pages go out with xuWrite and not with command, whose read after the write would abandon the
    // transfer. The two fill bytes differ, so the checks below also prove that the first page
    // lands at 0xA4100 and the second at 0xA4200.
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0xF0)), S_OK);
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0x3C)), S_OK);
    EXPECT_EQ(camera->readFlash(0xA4100, 256), std::vector<uint8_t>(256, 0xF0));
    EXPECT_EQ(camera->readFlash(0xA4200, 256), std::vector<uint8_t>(256, 0x3C));
    EXPECT_EQ(camera->readFlash(0xA4000, 256), std::vector<uint8_t>(256, 0xFF));

    // Programming again only clears bits: 0xF0 & 0x3C.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xA4100, 256), 0), kReplyDone);
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0x3C)), S_OK);
    // In bits, 11110000 & 00111100 = 00110000, which is 0x30. Getting 0x3C here would take an
    // erase first.
    EXPECT_EQ(camera->readFlash(0xA4100, 256), std::vector<uint8_t>(256, 0x30));
    // The pages are done: the next block is a command again.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 1, 0), 0), kReplyDone);
    EXPECT_FALSE(camera->flashBracketOpen());

    // Erase sets the whole sector, and only that sector, back to 0xFF.
    auto next = camera->readFlash(0xA5000, 16);
    // 0xA4FFF is the last byte of the sector, the address most likely to spill into the next one
    // if the rounding were off.
    EXPECT_EQ(word(command(xu.p, block(kCmdFlashErase, kEraseSector4K, 2, 0xA4FFF, 0)), 0), kReplyDone);
    EXPECT_EQ(camera->readFlash(0xA4000, kSectorSize), std::vector<uint8_t>(kSectorSize, 0xFF));
    EXPECT_EQ(camera->readFlash(0xA5000, 16), next);
}

TEST_F(CommandTest, ReadDuringPageWriteAbandonsIt) {
    // No bracket has been opened, and the write command is still accepted.
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xA4100, 512), 0), kReplyDone);
    EXPECT_EQ(word(xuRead(xu.p, kCommandChannel, kBlockSize).bytes, 0), kReplyFailed);
    // The next write is a command, not page data.
    EXPECT_EQ(word(ordinary(xu.p, kCmdVersion, 0, 0), 0), kReplyDone);
}

TEST_F(CommandTest, FailedFlashCommandStartsNoPageTransfer) {
    // The command below is valid in itself, so its failure comes from this injected fault.
    camera->failCommand(kCmdFlashWrite, 1);
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xA4000, 256), 0), kReplyFailed);
    auto before = camera->readFlash(0xA4000, 256);
    // This block is taken as a command (and fails as one), not programmed.
    EXPECT_EQ(word(command(xu.p, std::vector<uint8_t>(256, 0)), 0), kReplyFailed);
    EXPECT_EQ(camera->readFlash(0xA4000, 256), before);
}

TEST_F(CommandTest, RestartNeedsItsKeys) {
    // Each of the three writes breaks one condition: no keys at all, the right keys with 5 in word
    // 2, and the right word 2 with the keys swapped. All return S_OK because a refusal is told in
    // the reply, which is not read here; the camera's presence is what counts.
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdRestart, 16, 1, 0, 0)), S_OK);
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdRestart, 16, 5, kRestartKey1, kRestartKey2)), S_OK);
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdRestart, 16, kRestartWord2, kRestartKey2, kRestartKey1)), S_OK);
    EXPECT_TRUE(camera->present());
    // The camera is gone as soon as this write returns, without the clock moving, so no reply is
    // read after it.
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdRestart, 16, kRestartWord2, kRestartKey1, kRestartKey2)), S_OK);
    EXPECT_FALSE(camera->present());
    EXPECT_EQ(camera->restarts(), 1);
}

}  // namespace
}  // namespace simcam::test
