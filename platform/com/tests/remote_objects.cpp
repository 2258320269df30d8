// The test objects of the remote run time.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/clock.h"
#include "remote_interfaces.h"

// Implements the object the remote tests call through proxies: it echoes each kind of parameter,
// keeps a peer's pointer, nests calls, blocks and throws. Three counters are shared by all nodes
// of the process, so a test reads them as differences. What Keep, GetKept, Block and Unblock share
// sits in a heap State behind one mutex. A Block call waits there until Unblock, a rundown or its
// time limit ends it.
std::atomic<LONG> TestNode::live{0};
std::atomic<LONG> TestNode::rundowns{0};
std::atomic<LONG> TestNode::blocked{0};

struct TestNode::State {
    std::mutex mutex;
    std::condition_variable_any cv;
    ITestNode* kept = nullptr;  // GUARDED_BY(mutex)
    bool released = false;      // GUARDED_BY(mutex)
};

TestNode::TestNode(LONG tag) : tag_(tag), state_(new State) { live.fetch_add(1); }

TestNode::~TestNode() {
    // No lock is taken: the destructor runs once the last reference is gone.
    if (state_->kept) state_->kept->Release();
    delete state_;
    live.fetch_sub(1);
}

HRESULT TestNode::QueryInterface(REFIID riid, void** ppv) {
    // The section source comes from the remote library, not from this node.
    if (ppv && riid == IID_IHxSectionSource)
        return remote::GetSectionSource(reinterpret_cast<IHxSectionSource**>(ppv));
    return Object::QueryInterface(riid, ppv);
}

HRESULT TestNode::Tag(LONG* tag) {
    *tag = tag_;
    return S_OK;
}

HRESULT TestNode::Keep(ITestNode* node) {
    if (node) node->AddRef();  // the receiver that keeps an [in] pointer takes its own reference
    // The old pointer is released outside the lock, since its last Release can run a destructor
    // that releases further nodes. A null node just empties the slot.
    ITestNode* old = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        old = state_->kept;
        state_->kept = node;
    }
    if (old) old->Release();
    return S_OK;
}

HRESULT TestNode::GetKept(ITestNode** node) {
    // The lock covers AddRef too; otherwise a Keep on another thread could release the node
    // between the read and the AddRef.
    std::lock_guard lock(state_->mutex);
    *node = state_->kept;
    if (*node) (*node)->AddRef();
    return S_OK;
}

namespace {
// Returns a borrowed address, good for comparison while the caller still holds `p`.
IUnknown* IdentityOf(IUnknown* p) {
    if (!p) return nullptr;
    IUnknown* id = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id));
    if (id) id->Release();
    return id;
}
}  // namespace

HRESULT TestNode::Same(ITestNode* a, ITestNode* b, LONG* same) {
    *same = a == b && IdentityOf(a) == IdentityOf(b);
    return S_OK;
}

// Gives 1 only if the run time turned the proxy back into this very object.
HRESULT TestNode::IsSelf(ITestNode* node, LONG* self) {
    *self = node == static_cast<ITestNode*>(this);
    return S_OK;
}

HRESULT TestNode::Refs(LONG* refs) {
    *refs = static_cast<LONG>(Count());
    return S_OK;
}

HRESULT TestNode::Make(LONG tag, ITestNode** node) {
    *node = new TestNode(tag);
    return S_OK;
}

// Each hop swaps the two nodes, so depth 1 ends on the peer's tag and depth 2 on this node's own.
HRESULT TestNode::Nest(ITestNode* peer, LONG depth, LONG* result) {
    if (depth <= 0 || !peer) {
        *result = tag_;
        return S_OK;
    }
    return peer->Nest(this, depth - 1, result);
}

HRESULT TestNode::Block() {
    State* state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->released = false;
    }
    // This reference belongs to the rundown handler, which releases it last because that may
    // delete the node and its state.
    AddRef();
    DWORD cookie = remote::RegisterRundown([this, state] {
        rundowns.fetch_add(1);
        {
            std::lock_guard lock(state->mutex);
            state->released = true;
        }
        state->cv.notify_all();
        Release();
    });
    // Without a cookie no handler will run, so its reference is dropped here.
    if (!cookie) Release();
    // Counted after `released` was reset: an Unblock sent once the count has risen cannot be
    // undone by this call.
    blocked.fetch_add(1);
    // The platform clock lets a fake clock drive the ten seconds.
    auto clk = platform::clock();
    std::unique_lock lock(state->mutex);
    bool done = clk->waitFor(lock, state->cv, std::chrono::seconds(10), [&] { return state->released; });
    blocked.fetch_sub(1);  // the calls blocked now, not every call a test before made
    return done ? S_OK : E_ABORT;
}

HRESULT TestNode::Unblock() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->cv.notify_all();
    return S_OK;
}

HRESULT TestNode::CallLater(ITestNode* target) {
    if (!target) return E_POINTER;
    // The [in] pointer is good for this call only, and the thread outlives it.
    target->AddRef();
    std::thread([target] {
        target->Block();
        target->Release();
    }).detach();
    return S_OK;
}

HRESULT TestNode::Stats(LONG* liveNow, LONG* rundownsRun, LONG* blockedNow) {
    *liveNow = live.load();
    *rundownsRun = rundowns.load();
    *blockedNow = blocked.load();
    return S_OK;
}

HRESULT TestNode::EchoI32(LONG in, LONG* out) {
    *out = in;
    return S_OK;
}
HRESULT TestNode::EchoU32(ULONG in, ULONG* out) {
    *out = in;
    return S_OK;
}
HRESULT TestNode::EchoU64(ULONGLONG in, ULONGLONG* out) {
    *out = in;
    return S_OK;
}
HRESULT TestNode::EchoF32(FLOAT in, FLOAT* out) {
    *out = in;
    return S_OK;
}
HRESULT TestNode::EchoEnum(TestColour in, TestColour* out) {
    *out = in;
    return S_OK;
}
HRESULT TestNode::OutEnum(LONG raw, TestColour* out) {
    // Counted first, so a test sees that the method ran even if the value is refused on its way
    // back.
    outEnumRuns_.fetch_add(1);
    *out = static_cast<TestColour>(raw);
    return S_OK;
}
HRESULT TestNode::EchoRecord(TestRecord* in, TestRecord* out) {
    *out = *in;
    return S_OK;
}
HRESULT TestNode::EchoRecordByValue(TestRecord in, TestRecord* out) {
    *out = in;
    return S_OK;
}
// Reads the [out] record before writing it, to report whether it arrived zeroed.
HRESULT TestNode::PeekRecord(TestRecord* out, LONG* zeroed) {
    static const TestRecord zero{};
    *zeroed = std::memcmp(out, &zero, sizeof zero) == 0;
    out->a = 7;
    return S_OK;
}
HRESULT TestNode::EchoBstr(BSTR in, BSTR* out) {
    *out = in ? SysAllocStringLen(in, SysStringLen(in)) : nullptr;
    return S_OK;
}
HRESULT TestNode::EchoVariant(VARIANT in, VARIANT* out) {
    // VariantCopy clears its destination first, so that must hold a valid variant.
    VariantInit(out);
    return VariantCopy(out, &in);
}
HRESULT TestNode::SwapVariant(VARIANT* value) {
    VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocString(u"seen");
    return S_OK;
}
HRESULT TestNode::DoubleInt(LONG* value) {
    *value *= 2;
    return S_OK;
}
HRESULT TestNode::EchoFd(int in, LONG* firstByte, int* out) {
    // pread at offset 0 ignores the file position, and a failed read reports -1.
    unsigned char byte = 0;
    *firstByte = ::pread(in, &byte, 1, 0) == 1 ? byte : -1;
    *out = ::fcntl(in, F_DUPFD_CLOEXEC, 0);
    return *out >= 0 ? S_OK : E_HANDLE;
}
HRESULT TestNode::Throw() { throw std::runtime_error("escapes the method"); }
HRESULT TestNode::Runs(LONG* runs) {
    *runs = outEnumRuns_.load();
    return S_OK;
}

// Function-local statics register once, however many tests call this.
void RegisterTestInterfaces() {
    static remote::InterfaceRegistration<ITestKinds, TestKindsProxy> kinds;
    static remote::InterfaceRegistration<ITestNode, TestNodeProxy> nodes;
}
