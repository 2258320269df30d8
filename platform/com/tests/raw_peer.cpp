/*
 * Gives tests a client that puts bytes on a socket itself. The descriptor comes either from Serve,
 * which attaches one end of a socket pair to a Runtime in this process, or from Greet, which
 * connects to a Unix socket and exchanges a hello and a reply. PipelinedCalls and PipelinedQueries
 * only build a byte buffer, both through Pipelined, and WriteUnread sends such a buffer. No state
 * is kept here between calls: the caller holds the descriptor and the count of bytes sent.
 */
#include "raw_peer.h"

#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "remote/local.h"
#include "remote/wire.capnp.h"

namespace rawpeer {

namespace remote = platform::com::remote;
namespace wire = platform::com::remote::wire;
namespace local = platform::com::local;

int Serve(remote::Runtime& server, IUnknown* root, std::shared_ptr<remote::Connection>* conn) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    // Attach is given fds[0] for good, so on failure only the other end is closed here.
    if (FAILED(server.Attach(fds[0], remote::Role::Server, root, conn))) {
        ::close(fds[1]);
        return -1;
    }
    return fds[1];
}

int Greet(const std::string& socket, REFCLSID clsid, HRESULT* refused) {
    *refused = E_FAIL;
    sockaddr_un addr{};
    // The terminator is copied too, so a path as long as sun_path is already too long. With
    // Linux's 108 bytes, 107 characters fit.
    if (socket.size() >= sizeof addr.sun_path) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    unsigned char hello[local::kHelloSize];
    std::memcpy(hello, local::kHelloMagic, sizeof local::kHelloMagic);
    // The class id follows the magic at offset 8 as its raw bytes in memory.
    std::memcpy(hello + 8, &clsid, sizeof clsid);
    unsigned char reply[local::kReplySize];
    size_t got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == ssize_t(sizeof hello)) {
        // A stream may deliver the reply in pieces, so reading goes on until it is full, the peer
        // closes or an error comes. Starting n at 1 only lets the loop begin, and a negative n
        // adds nothing to got.
        for (ssize_t n = 1; n > 0 && got < sizeof reply; got += size_t(n > 0 ? n : 0))
            n = ::recv(fd, reply + got, sizeof reply - got, 0);
    }
    if (got == sizeof reply && std::memcmp(reply, local::kReplyMagic, sizeof local::kReplyMagic) == 0) {
        uint32_t raw = 0;
        // The status is little-endian whatever the host: bytes 05 40 00 80 give 0x80004005.
        for (int i = 0; i < 4; ++i) raw |= uint32_t(reply[8 + i]) << (8 * i);
        *refused = MakeHResult(raw);
        // Only S_OK keeps the connection. Another success code, such as S_FALSE, also closes it
        // and is reported through refused.
        if (*refused == S_OK) return fd;
    }
    ::close(fd);
    return -1;
}

namespace {

std::vector<char> Pipelined(size_t calls, const std::function<void(capnp::rpc::Call::Builder)>& fill) {
    std::vector<char> bytes;
    auto put = [&](capnp::MessageBuilder& message) {
        // The flat form starts with its segment table, so messages can be laid end to end and
        // still be told apart.
        const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
        const kj::ArrayPtr<const char> chars = words.asChars();
        bytes.insert(bytes.end(), chars.begin(), chars.end());
    };
    {
        capnp::MallocMessageBuilder message;
        message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
        put(message);
    }
    for (size_t i = 0; i < calls; ++i) {
        capnp::MallocMessageBuilder message;
        auto call = message.initRoot<capnp::rpc::Message>().initCall();
        // Question 0 is the bootstrap, so three calls take ids 1 to 3. No question is finished, so
        // no id may be used twice.
        call.setQuestionId(static_cast<uint32_t>(i + 1));
        call.initTarget().initPromisedAnswer().setQuestionId(0);  // the root, as the bootstrap answers it
        call.setInterfaceId(capnp::typeId<wire::Object>());
        fill(call);
        put(message);
    }
    return bytes;
}

// This is a view of iid, not a copy. The setters copy the bytes into the message, so iid need only
// live until then.
kj::ArrayPtr<const kj::byte> Bytes(const IID& iid) {
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(&iid), sizeof iid);
}

}  // namespace

std::vector<char> PipelinedCalls(size_t calls, const IID& iid, uint16_t method, int32_t argument) {
    return Pipelined(calls, [&](capnp::rpc::Call::Builder call) {
        call.setMethodId(0);  // call
        auto params = call.initParams().initContent().initAs<wire::Object::CallParams>();
        params.setIid(Bytes(iid));
        params.setMethod(method);
        params.initArgs().initItems(1)[0].setI32(argument);
    });
}

std::vector<char> PipelinedQueries(size_t calls, const IID& iid) {
    return Pipelined(calls, [&](capnp::rpc::Call::Builder call) {
        call.setMethodId(1);  // queryInterface
        call.initParams().initContent().initAs<wire::Object::QueryInterfaceParams>().setIid(Bytes(iid));
    });
}

void WriteUnread(int fd, const std::vector<char>& bytes, size_t* sent, std::chrono::milliseconds patience) {
    while (*sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        // The patience applies afresh to each wait, not to the whole write.
        if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return;  // the peer reads no more
        // POLLOUT promises some room, not enough for all that is left, so the send must not block
        // and may be partial. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + *sent, bytes.size() - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
    }
}

}  // namespace rawpeer
