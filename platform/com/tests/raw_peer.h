#pragma once
// A peer that speaks the transport's bytes by hand, as a hostile client may: a server connection
// of a test's own run time, or a local server's socket greeted as a client does, and calls written
// ahead without reading their answers. Shared by the transport's tests and the end-to-end tests of
// the programs built on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/comremote.h"

namespace rawpeer {

// A server connection of `server` that offers `root`; the other end is returned, raw.
int Serve(platform::com::remote::Runtime& server, IUnknown* root,
          std::shared_ptr<platform::com::remote::Connection>* conn);

// A connection to the local server whose socket is `socket`, greeted for `clsid`: the descriptor
// once the server said S_OK, else -1 with the server's answer (or E_FAIL) in `*refused`.
int Greet(const std::string& socket, REFCLSID clsid, HRESULT* refused);

// The bytes of the bootstrap and `calls` pipelined calls on the object it answers, none finished:
// method `method` of interface `iid` with one 32-bit argument, or (Queries) the object's own
// query for `iid`.
std::vector<char> PipelinedCalls(size_t calls, const IID& iid, uint16_t method, int32_t argument);
std::vector<char> PipelinedQueries(size_t calls, const IID& iid);

// Writes `bytes` from `*sent` on and never reads, until all are written or the peer took nothing
// for `patience`; `*sent` counts what went.
void WriteUnread(int fd, const std::vector<char>& bytes, size_t* sent, std::chrono::milliseconds patience);

}  // namespace rawpeer
