// A check of the stream framing in front of the message reader. Each message starts with a table:
// the segment count less one, each segment's size in words, padding to a word; then the segments. The
// guard follows that table as the bytes go past and fails the read before a header with more than
// 512 segments or more words than the traversal limit reaches the library (whose framing code
// overflows on a count of 0xFFFFFFFF).

#include <sys/socket.h>

#include <cstring>

#include "remote/internal.h"

namespace platform::com::remote {

namespace {

class FramingCheck {
  public:
    // False when the bytes break the limits; from then on the stream is unusable.
    bool Feed(const kj::byte* data, size_t size) {
        while (size > 0) {
            if (phase_ == Phase::Body) {
                const uint64_t take = std::min<uint64_t>(size, bodyLeft_);
                bodyLeft_ -= take;
                data += take;
                size -= take;
                if (bodyLeft_ == 0) Restart();
                continue;
            }
            word_[have_++] = *data++;
            --size;
            if (have_ < 4) continue;
            have_ = 0;
            uint32_t value = 0;
            std::memcpy(&value, word_, 4);  // little-endian, as on every machine we build for
            if (!Step(value)) return false;
        }
        return true;
    }

  private:
    enum class Phase { Count, Sizes, Padding, Body };

    void Restart() {
        phase_ = Phase::Count;
        segmentsLeft_ = 0;
        words_ = 0;
    }

    bool Step(uint32_t value) {
        switch (phase_) {
            case Phase::Count: {
                if (value >= kMaxSegments) return false;  // the count is stored less one
                segments_ = value + 1;
                segmentsLeft_ = segments_;
                phase_ = Phase::Sizes;
                return true;
            }
            case Phase::Sizes:
                words_ += value;
                if (words_ > kTraversalLimitWords) return false;
                if (--segmentsLeft_ == 0) {
                    // The table (count plus sizes) ends on a word: an even number of 32-bit entries.
                    if (segments_ % 2 == 0) {
                        phase_ = Phase::Padding;
                    } else {
                        StartBody();
                    }
                }
                return true;
            case Phase::Padding:
                StartBody();
                return true;
            case Phase::Body:
                return true;
        }
        return false;
    }

    void StartBody() {
        bodyLeft_ = words_ * 8;
        phase_ = Phase::Body;
        if (bodyLeft_ == 0) Restart();
    }

    Phase phase_ = Phase::Count;
    kj::byte word_[4] = {};
    unsigned have_ = 0;
    uint32_t segments_ = 0;
    uint32_t segmentsLeft_ = 0;
    uint64_t words_ = 0;
    uint64_t bodyLeft_ = 0;
};

class GuardedStream final : public kj::AsyncCapabilityStream {
  public:
    GuardedStream(kj::Own<kj::AsyncCapabilityStream> inner, std::function<kj::Maybe<kj::Promise<void>>()> whenReadable)
        : inner_(kj::mv(inner)), whenReadable_(std::move(whenReadable)) {}

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
        if (broken_) return size_t{0};
        KJ_IF_MAYBE (held, whenReadable_()) {
            return held->then([this, buffer, minBytes, maxBytes] { return ReadChecked(buffer, minBytes, maxBytes); });
        }
        return ReadChecked(buffer, minBytes, maxBytes);
    }
    kj::Promise<ReadResult> tryReadWithFds(void* buffer, size_t minBytes, size_t maxBytes,
                                           kj::AutoCloseFd* fdBuffer, size_t maxFds) override {
        if (broken_) return ReadResult{0, 0};
        KJ_IF_MAYBE (held, whenReadable_()) {
            return held->then([this, buffer, minBytes, maxBytes, fdBuffer, maxFds] {
                return ReadChecked(buffer, minBytes, maxBytes, fdBuffer, maxFds);
            });
        }
        return ReadChecked(buffer, minBytes, maxBytes, fdBuffer, maxFds);
    }
    kj::Promise<ReadResult> tryReadWithStreams(void*, size_t, size_t, kj::Own<kj::AsyncCapabilityStream>*,
                                               size_t) override {
        return KJ_EXCEPTION(UNIMPLEMENTED, "streams do not cross this transport");
    }
    kj::Promise<void> write(const void* buffer, size_t size) override { return inner_->write(buffer, size); }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return inner_->write(pieces);
    }
    kj::Promise<void> writeWithFds(kj::ArrayPtr<const kj::byte> data,
                                   kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> moreData,
                                   kj::ArrayPtr<const int> fds) override {
        return inner_->writeWithFds(data, moreData, fds);
    }
    kj::Promise<void> writeWithStreams(kj::ArrayPtr<const kj::byte>,
                                       kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>>,
                                       kj::Array<kj::Own<kj::AsyncCapabilityStream>>) override {
        return KJ_EXCEPTION(UNIMPLEMENTED, "streams do not cross this transport");
    }
    kj::Promise<void> whenWriteDisconnected() override { return inner_->whenWriteDisconnected(); }
    void shutdownWrite() override { inner_->shutdownWrite(); }
    void abortRead() override { inner_->abortRead(); }
    kj::Maybe<int> getFd() const override { return inner_->getFd(); }

  private:
    kj::Promise<size_t> ReadChecked(void* buffer, size_t minBytes, size_t maxBytes) {
        return inner_->tryRead(buffer, minBytes, maxBytes).then([this, buffer](size_t n) { return Check(buffer, n); });
    }
    kj::Promise<ReadResult> ReadChecked(void* buffer, size_t minBytes, size_t maxBytes, kj::AutoCloseFd* fdBuffer,
                                        size_t maxFds) {
        return inner_->tryReadWithFds(buffer, minBytes, maxBytes, fdBuffer, maxFds)
            .then([this, buffer, fdBuffer](ReadResult r) {
                r.byteCount = Check(buffer, r.byteCount);
                if (r.byteCount == 0) {
                    for (size_t i = 0; i < r.capCount; ++i) fdBuffer[i] = nullptr;  // closes them
                    r.capCount = 0;
                }
                return r;
            });
    }

    // The bytes the reader may see: all of them, or none once the framing broke the limits. The
    // reader then finds the stream ended, and the transport drops the connection as a peer's close.
    size_t Check(void* buffer, size_t n) {
        if (!broken_ && check_.Feed(static_cast<const kj::byte*>(buffer), n)) return n;
        if (!broken_) Log("message framing over the limits; connection dropped");
        broken_ = true;
        std::memset(buffer, 0, n);
        KJ_IF_MAYBE (fd, inner_->getFd()) {
            ::shutdown(*fd, SHUT_RDWR);
        }
        return 0;
    }

    kj::Own<kj::AsyncCapabilityStream> inner_;
    std::function<kj::Maybe<kj::Promise<void>>()> whenReadable_;
    FramingCheck check_;
    bool broken_ = false;
};

}  // namespace

kj::Own<kj::AsyncCapabilityStream> GuardFraming(kj::Own<kj::AsyncCapabilityStream> inner,
                                                 std::function<kj::Maybe<kj::Promise<void>>()> whenReadable) {
    return kj::heap<GuardedStream>(kj::mv(inner), std::move(whenReadable));
}

}  // namespace platform::com::remote
