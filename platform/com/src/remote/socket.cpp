// The connection's socket as the transport's byte stream, descriptors included. Unlike the
// library's own wrapper it watches the socket for reading only: a socket watched for writing wakes
// the loop thread each time the peer reads a message (the send buffer frees space), which is a
// wasted thread switch on every call. Writability is watched only while a write waits for space.
// Small writes made in one turn of the loop leave in one sendmsg: the library writes each message
// on its own, and the end of our last answer, written just before our next call, would otherwise
// wake the peer's loop once more and cost a system call on the way of every call.

#include <fcntl.h>
#include <kj/debug.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "remote/internal.h"

namespace platform::com::remote {

namespace {

constexpr size_t kMaxReceivedFds = 253;  // the kernel's own limit per message
constexpr size_t kMaxPieces = 64;        // per sendmsg; the rest goes in the next one
// What one turn's writes may gather. Beyond it, or with descriptors, a write waits for the gathered
// bytes to leave and then goes out itself, so that a peer that stops reading still holds the
// messages in the library's queue, where the transport counts them.
constexpr size_t kGatherBytes = 4096;

// SendGathered keeps its own failure; nothing reaches this.
class NoErrors final : public kj::TaskSet::ErrorHandler {
  public:
    void taskFailed(kj::Exception&&) override {}
};

class SocketStream final : public kj::AsyncCapabilityStream {
  public:
    SocketStream(kj::UnixEventPort& port, int fd, std::function<void()> written)
        : port_(port),
          fd_(fd),
          readable_(port, fd, kj::UnixEventPort::FdObserver::OBSERVE_READ),
          written_(std::move(written)),
          sending_(errors_) {}

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override {
        return Read(buffer, minBytes, maxBytes, nullptr, 0, ReadResult{0, 0}).then([](ReadResult r) {
            return r.byteCount;
        });
    }
    kj::Promise<ReadResult> tryReadWithFds(void* buffer, size_t minBytes, size_t maxBytes,
                                           kj::AutoCloseFd* fdBuffer, size_t maxFds) override {
        return Read(buffer, minBytes, maxBytes, fdBuffer, maxFds, ReadResult{0, 0});
    }
    kj::Promise<ReadResult> tryReadWithStreams(void*, size_t, size_t, kj::Own<kj::AsyncCapabilityStream>*,
                                               size_t) override {
        return KJ_EXCEPTION(UNIMPLEMENTED, "streams do not cross this transport");
    }
    kj::Promise<void> write(const void* buffer, size_t size) override {
        return Write(kj::arrayPtr(static_cast<const kj::byte*>(buffer), size), nullptr, nullptr);
    }
    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        if (pieces.size() == 0) return kj::READY_NOW;
        return Write(pieces[0], pieces.slice(1, pieces.size()), nullptr);
    }
    kj::Promise<void> writeWithFds(kj::ArrayPtr<const kj::byte> data,
                                   kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> moreData,
                                   kj::ArrayPtr<const int> fds) override {
        return Write(data, moreData, fds);
    }
    kj::Promise<void> writeWithStreams(kj::ArrayPtr<const kj::byte>,
                                       kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>>,
                                       kj::Array<kj::Own<kj::AsyncCapabilityStream>>) override {
        return KJ_EXCEPTION(UNIMPLEMENTED, "streams do not cross this transport");
    }
    kj::Promise<void> whenWriteDisconnected() override { return readable_.whenWriteDisconnected(); }
    void shutdownWrite() override {
        if (gathered_.empty()) {
            ::shutdown(fd_.get(), SHUT_WR);
        } else {
            shutDownAfter_ = true;  // once the gathered bytes have left
        }
    }
    void abortRead() override { ::shutdown(fd_.get(), SHUT_RD); }
    kj::Maybe<int> getFd() const override { return fd_.get(); }

  private:
    void Told() {
        if (written_) written_();
    }

    // Reads at least `minBytes`, unless the stream ends first. Descriptors come with the bytes they
    // were sent with; those beyond `maxFds` are closed.
    kj::Promise<ReadResult> Read(void* buffer, size_t minBytes, size_t maxBytes, kj::AutoCloseFd* fdBuffer,
                                 size_t maxFds, ReadResult done) {
        for (;;) {
            ssize_t n = -1;
            if (maxFds == 0) {
                KJ_NONBLOCKING_SYSCALL(n = ::read(fd_.get(), buffer, maxBytes));
            } else {
                iovec iov{buffer, maxBytes};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
                msghdr msg{};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                KJ_NONBLOCKING_SYSCALL(n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC));
                if (n >= 0) {
                    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                        for (size_t i = 0; i < count; ++i) {
                            int fd = -1;
                            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                            kj::AutoCloseFd owned(fd);
                            if (done.capCount < maxFds) fdBuffer[done.capCount++] = kj::mv(owned);
                            // else closed here: more than the reader expects
                        }
                    }
                }
            }
            if (n < 0) {
                return readable_.whenBecomesReadable().then(
                    [this, buffer, minBytes, maxBytes, fdBuffer, maxFds, done]() {
                        return Read(buffer, minBytes, maxBytes, fdBuffer, maxFds, done);
                    });
            }
            if (n == 0) return done;  // the stream ended (or nothing was asked for)
            done.byteCount += static_cast<size_t>(n);
            if (static_cast<size_t>(n) >= minBytes) return done;
            buffer = static_cast<kj::byte*>(buffer) + n;
            minBytes -= static_cast<size_t>(n);
            maxBytes -= static_cast<size_t>(n);
        }
    }

    // Writes everything; the descriptors go with the first bytes. A small write without descriptors
    // is copied and done at once while the bytes gathered this turn have not started to leave.
    kj::Promise<void> Write(kj::ArrayPtr<const kj::byte> first,
                            kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> more,
                            kj::ArrayPtr<const int> fds) {
        KJ_IF_MAYBE (e, failed_) {
            return kj::cp(*e);
        }
        size_t total = first.size();
        for (const auto& piece : more) total += piece.size();
        if (!leaving_ && fds.size() == 0 && gathered_.size() + total <= kGatherBytes) {
            if (total == 0) return kj::READY_NOW;
            // The library starts its next write a turn after this one is done: two turns on, the
            // next message of this turn is here too.
            if (gathered_.empty())
                sending_.add(kj::evalLater([this] { return kj::evalLater([this] { return SendGathered(); }); }));
            gathered_.insert(gathered_.end(), first.begin(), first.end());
            for (const auto& piece : more) gathered_.insert(gathered_.end(), piece.begin(), piece.end());
            Told();
            return kj::READY_NOW;
        }
        if (!gathered_.empty()) {
            auto paf = kj::newPromiseAndFulfiller<void>();
            waiting_.push_back(kj::mv(paf.fulfiller));
            return paf.promise.then([this, first, more, fds]() { return Write(first, more, fds); });
        }
        return Send(first, more, fds).then([this] { Told(); });
    }

    // Sends what this turn gathered, then lets the writes that waited for it go.
    kj::Promise<void> SendGathered() {
        leaving_ = true;
        return kj::evalNow([this] { return Send(kj::arrayPtr(gathered_.data(), gathered_.size()), nullptr, nullptr); })
            .then(
                [this]() {
                    Gone();
                    if (shutDownAfter_) ::shutdown(fd_.get(), SHUT_WR);
                },
                [this](kj::Exception&& e) {
                    failed_ = kj::cp(e);
                    Gone();
                });
    }

    void Gone() {
        gathered_.clear();
        leaving_ = false;
        auto waiting = kj::mv(waiting_);
        waiting_.clear();
        for (auto& waiter : waiting) waiter->fulfill();
    }

    kj::Promise<void> Send(kj::ArrayPtr<const kj::byte> first,
                           kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> more,
                           kj::ArrayPtr<const int> fds) {
        for (;;) {
            iovec iov[kMaxPieces];
            size_t pieces = 0, total = 0;
            iov[pieces++] = iovec{const_cast<kj::byte*>(first.begin()), first.size()};
            total += first.size();
            for (size_t i = 0; i < more.size() && pieces < kMaxPieces; ++i) {
                iov[pieces++] = iovec{const_cast<kj::byte*>(more[i].begin()), more[i].size()};
                total += more[i].size();
            }
            if (total == 0) {
                KJ_REQUIRE(fds.size() == 0, "descriptors need bytes to go with");
                return kj::READY_NOW;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = pieces;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
            if (fds.size() > 0) {
                KJ_REQUIRE(fds.size() <= kMaxReceivedFds, "too many descriptors for one message");
                std::memset(control, 0, CMSG_SPACE(fds.size() * sizeof(int)));
                msg.msg_control = control;
                msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
                std::memcpy(CMSG_DATA(c), fds.begin(), fds.size() * sizeof(int));
            }
            ssize_t n = -1;
            KJ_NONBLOCKING_SYSCALL(n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL));
            if (n < 0) {
                return WhenWritable().then([this, first, more, fds]() { return Send(first, more, fds); });
            }
            KJ_ASSERT(n > 0, "a non-empty sendmsg() wrote nothing");
            fds = nullptr;  // they went with the first byte
            size_t written = static_cast<size_t>(n);
            while (written > 0) {
                if (written < first.size()) {
                    first = first.slice(written, first.size());
                    written = 0;
                } else {
                    written -= first.size();
                    if (more.size() == 0) {
                        first = nullptr;
                        break;
                    }
                    first = more[0];
                    more = more.slice(1, more.size());
                }
            }
            if (first.size() == 0 && more.size() == 0) return kj::READY_NOW;
        }
    }

    // Resolves once the full send buffer has room. The socket is watched for writing through a
    // duplicate of its descriptor (one watcher per descriptor), and only until then.
    kj::Promise<void> WhenWritable() {
        KJ_REQUIRE(writable_.get() == nullptr, "one write at a time");
        int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) KJ_FAIL_SYSCALL("fcntl(F_DUPFD_CLOEXEC)", errno);
        writable_ = kj::heap<WriteWatch>(port_, copy);
        return writable_->observer.whenBecomesWritable().then([this]() { writable_ = nullptr; });
    }

    struct WriteWatch {
        WriteWatch(kj::UnixEventPort& port, int fd)
            : fd(fd), observer(port, fd, kj::UnixEventPort::FdObserver::OBSERVE_WRITE) {}
        kj::AutoCloseFd fd;
        kj::UnixEventPort::FdObserver observer;
    };

    kj::UnixEventPort& port_;
    kj::AutoCloseFd fd_;  // goes after the watchers below
    kj::UnixEventPort::FdObserver readable_;
    kj::Own<WriteWatch> writable_;
    std::function<void()> written_;
    std::vector<kj::byte> gathered_;  // this turn's small writes, not yet sent
    bool leaving_ = false;            // the gathered bytes are being sent: later writes wait
    bool shutDownAfter_ = false;
    kj::Maybe<kj::Exception> failed_;  // the gathered bytes could not be sent: every later write fails
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> waiting_;
    NoErrors errors_;
    kj::TaskSet sending_;  // goes first: its send uses the members above
};

}  // namespace

kj::Own<kj::AsyncCapabilityStream> WrapSocket(kj::UnixEventPort& port, int fd, std::function<void()> written) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        KJ_FAIL_SYSCALL("fcntl", errno);  // the descriptor stays the caller's
    return kj::heap<SocketStream>(port, fd, std::move(written));
}

}  // namespace platform::com::remote
