// COM calls between processes: every parameter kind and its rejects, identity and reference counts,
// nesting, death of either side, stalled clients, in loopback (two run times in this process) and
// against the peer program in another process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/comsafearray.h"
#include "remote/local.h"
#include "remote_interfaces.h"
#include "remote_peer_process.h"

namespace {

using namespace std::chrono_literals;

// Runs COM calls through proxies between a near and a far run time and checks what arrives, who
// holds references and how calls end. The fixture connects both sides over a socket pair: the near
// root has tag 1, the far root tag 2, so a returned tag tells which side answered. Derived
// fixtures change the options or the far side's role before the connection is made. Tests that
// wait poll on the real clock, while those about timeouts or idle workers install a fake clock and
// move it themselves. Teardown closes connections before it waits for peer processes, which end
// with their connection.
enum class Mode { Loopback, Process };

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Loopback ? "Loopback" : "Process";
}

// Polls `done` for at most 10 s.
bool Eventually(const std::function<bool()>& done) {
    // The real steady clock, not the platform clock: under a fake clock that stands still this
    // limit would never pass.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// kill() only queues SIGSTOP: the peer may still answer a call until it is seen stopped.
bool IsStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. In "42 (a) b) T 1" the last ')' is followed by a space and then the state
    // letter, T for stopped. If the process is gone the text is empty and the answer is false.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// Has no destructor: each end must be handed to a run time, which then closes it, or be closed by
// the user. Close-on-exec keeps a spawned peer from inheriting either end beyond the copy made for
// it.
struct Pair {
    int fds[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
};

// The near side: a run time of this process with its own object; the far side: another run time
// of this process or the peer program.
class RemoteTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        RegisterTestInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // The fixture owns this first reference until the end of TearDown.
        local_ = new TestNode(1);
        near_ = std::make_unique<remote::Runtime>(NearOptions());
        Connect(FarRole(), &conn_, &node_, &kinds_);
        // A failed ASSERT inside Connect only returns from Connect, so the proxies are checked
        // again here before a test uses them.
        ASSERT_TRUE(node_ && kinds_);
    }

    // The order matters. Proxies go first, while the apartment and connection still exist; then
    // the near connections close, which lets the peers exit; run times go after the connections
    // they serve, and the apartment ends last. Each step copes with a SetUp that stopped halfway.
    void TearDown() override {
        if (kinds_) kinds_->Release();
        if (node_) node_->Release();
        for (auto& c : extra_) c->Close();
        if (conn_) {
            conn_->Close();
            EXPECT_TRUE(conn_->WaitClosed(10000));
        }
        // Blocks until the peer has exited, so its connection must be closed by now and a stopped
        // peer must have been resumed.
        for (pid_t pid : pids_) ExitOf(pid);
        for (auto& c : farConns_) {
            c->Close();
            c->WaitClosed(10000);
        }
        farConns_.clear();
        conn_.reset();
        extra_.clear();
        near_.reset();
        far_.reset();
        if (farRoot_) farRoot_->Release();
        local_->Release();
        CoUninitialize();
    }

    // SetUp calls this and FarRole, so an override takes effect before the first connection
    // exists. With FarRole "client" the near side becomes the server.
    virtual remote::RuntimeOptions NearOptions() { return remote::RuntimeOptions{}; }
    virtual const char* FarRole() { return "server"; }

    // A connection to a new far side, with proxies of its root.
    void Connect(const char* farRole, std::shared_ptr<remote::Connection>* conn, ITestNode** node,
                 ITestKinds** kinds, pid_t* pidOut = nullptr) {
        Pair pair;
        // The two ends must take opposite roles, so the near role below is derived from this.
        const bool farServes = std::strcmp(farRole, "server") == 0;
        if (GetParam() == Mode::Loopback) {
            // Later loopback connections share the same far run time and root, whereas each
            // Connect in process mode starts a new peer.
            if (!far_) {
                far_ = std::make_unique<remote::Runtime>();
                farRoot_ = new TestNode(2);
            }
            std::shared_ptr<remote::Connection> farConn;
            ASSERT_EQ(far_->Attach(pair.fds[1], farServes ? remote::Role::Server : remote::Role::Client,
                                   farRoot_->Identity(), &farConn),
                      S_OK);
            farConns_.push_back(farConn);
        } else {
            // The parent's copy of the far end is closed straight after the spawn, even if that
            // failed. If it stayed open, the near side would not see the socket end when the peer
            // dies.
            pid_t pid = SpawnPeer(pair.fds[1], farRole, 2);
            ::close(pair.fds[1]);
            ASSERT_GT(pid, 0);
            pids_.push_back(pid);
            if (pidOut) *pidOut = pid;
        }
        ASSERT_EQ(near_->Attach(pair.fds[0], farServes ? remote::Role::Client : remote::Role::Server,
                                local_->Identity(), conn),
                  S_OK);
        // Each proxy comes with a reference the caller must release.
        ASSERT_EQ((*conn)->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(node)), S_OK);
        if (kinds) {
            ASSERT_EQ((*conn)->GetPeerObject(IID_ITestKinds, reinterpret_cast<void**>(kinds)), S_OK);
        }
    }

    // Loopback has a single counter for both sides, so the near nodes are counted too. Tests
    // compare two readings instead of expecting a fixed number.
    LONG FarLive() {
        LONG live = 0, rundowns = 0, blocked = 0;
        EXPECT_EQ(node_->Stats(&live, &rundowns, &blocked), S_OK);
        return live;
    }

    // Block calls begun on the far side since its process started (the count is never reset).
    LONG FarBlocked() {
        // The far count rises when a Block call is about to wait and falls when it ends. Tests
        // therefore take a reading first and wait for that plus the calls they start. A failed
        // call gives -1, which cannot pass for a higher count.
        LONG live = 0, rundowns = 0, blocked = -1;
        return node_->Stats(&live, &rundowns, &blocked) == S_OK ? blocked : -1;
    }

    TestNode* local_ = nullptr;
    TestNode* farRoot_ = nullptr;  // loopback only
    // `far_` stays null in process mode; tests that ask it for worker counts must run in loopback.
    std::unique_ptr<remote::Runtime> near_, far_;
    std::shared_ptr<remote::Connection> conn_;
    std::vector<std::shared_ptr<remote::Connection>> farConns_, extra_;
    std::vector<pid_t> pids_;
    ITestNode* node_ = nullptr;
    ITestKinds* kinds_ = nullptr;
};

// ---- Parameter kinds -------------------------------------------------------------------------------------

TEST_P(RemoteTest, ScalarsAndEnumerationsRoundTrip) {
    // The values sit at the edges: the lowest signed number, all bits set, and eight different
    // bytes that would show a swapped or cut half.
    LONG i = 0;
    EXPECT_EQ(kinds_->EchoI32(INT32_MIN, &i), S_OK);
    EXPECT_EQ(i, INT32_MIN);
    ULONG u = 0;
    EXPECT_EQ(kinds_->EchoU32(0xFFFFFFFFu, &u), S_OK);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    ULONGLONG q = 0;
    EXPECT_EQ(kinds_->EchoU64(0xFEDCBA9876543210ull, &q), S_OK);
    EXPECT_EQ(q, 0xFEDCBA9876543210ull);
    FLOAT f = 0;
    EXPECT_EQ(kinds_->EchoF32(-1.25f, &f), S_OK);
    EXPECT_EQ(f, -1.25f);

    struct EnumCase {
        int32_t value;
        HRESULT expected;
    };
    // A plain enumeration travels as 16 bits, so 32768 and -1 are refused although the C++ type
    // can hold them.
    const EnumCase cases[] = {
        {0, S_OK},
        {kTestRed, S_OK},
        {kTestGray16, S_OK},
        {kTestLargest, S_OK},
        {32768, RPC_X_ENUM_VALUE_OUT_OF_RANGE},
        {kTestFourCC, RPC_X_ENUM_VALUE_OUT_OF_RANGE},
        {-1, RPC_X_ENUM_VALUE_OUT_OF_RANGE},
    };
    for (const EnumCase& c : cases) {
        SCOPED_TRACE(c.value);
        TestColour out = kTestRed;
        EXPECT_EQ(kinds_->EchoEnum(static_cast<TestColour>(c.value), &out), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(out, c.value);
        }
        // OutEnum takes the number as a plain LONG, so even 32768 reaches the method. It counts
        // its run, and the refusal comes only when the value has to go back as an enumeration.
        LONG before = 0, after = 0;
        ASSERT_EQ(kinds_->Runs(&before), S_OK);
        EXPECT_EQ(kinds_->OutEnum(c.value, &out), c.expected);
        ASSERT_EQ(kinds_->Runs(&after), S_OK);
        EXPECT_EQ(after, before + 1) << "the method runs even when its [out] value cannot return";
    }
}

TEST_P(RemoteTest, NullOutPointersAreRefusedBeforeSending) {
    // The run counter moves with OutEnum alone, so an unchanged count shows that the OutEnum call
    // with a null pointer never reached the method.
    LONG before = 0, after = 0;
    ASSERT_EQ(kinds_->Runs(&before), S_OK);
    EXPECT_EQ(kinds_->OutEnum(1, nullptr), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(kinds_->EchoI32(1, nullptr), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(kinds_->DoubleInt(nullptr), RPC_X_NULL_REF_POINTER);
    TestRecord r{};
    EXPECT_EQ(kinds_->EchoRecord(nullptr, &r), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(node_->GetKept(nullptr), RPC_X_NULL_REF_POINTER);
    ASSERT_EQ(kinds_->Runs(&after), S_OK);
    EXPECT_EQ(after, before);
}

TEST_P(RemoteTest, RecordsAndInOutValues) {
    TestRecord in{-3, 0x80000001u, 2.5f, u"camera"};
    TestRecord out{};
    EXPECT_EQ(kinds_->EchoRecord(&in, &out), S_OK);
    // Compares all the bytes of the record, not field by field.
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
    // Cleared so that the second comparison cannot pass on what the first call left behind.
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(kinds_->EchoRecordByValue(in, &out), S_OK);
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);

    TestRecord dirty;
    // The fill shows both directions: the method must not see these bytes, and the answer must
    // replace them. PeekRecord sets only `a`, so `b` turning from 0xABABABAB to 0 proves the whole
    // record was written back.
    std::memset(&dirty, 0xAB, sizeof dirty);
    LONG zeroed = 0;
    EXPECT_EQ(kinds_->PeekRecord(&dirty, &zeroed), S_OK);
    EXPECT_EQ(zeroed, 1) << "the stub zeroes an [out] record before the call";
    EXPECT_EQ(dirty.a, 7);
    EXPECT_EQ(dirty.b, 0u);

    // One pointer carries the value both ways: 21 goes in, and the doubled 42 comes back into the
    // same variable.
    LONG value = 21;
    EXPECT_EQ(kinds_->DoubleInt(&value), S_OK);
    EXPECT_EQ(value, 42);

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"old");
    EXPECT_EQ(kinds_->SwapVariant(&v), S_OK);  // the old string is freed by the proxy
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), u"seen");
    VariantClear(&v);
}

TEST_P(RemoteTest, StringsKeepNullApartFromEmpty) {
    // Starts as a non-null value, so a null afterwards proves that the proxy wrote the result.
    BSTR out = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(kinds_->EchoBstr(nullptr, &out), S_OK);
    EXPECT_EQ(out, nullptr);

    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(kinds_->EchoBstr(empty, &out), S_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(SysStringLen(out), 0u);
    SysFreeString(out);
    SysFreeString(empty);

    // The zero at index 2 would end a string measured by its terminator. With the length given,
    // all 5 units, 10 bytes, have to arrive.
    const char16_t text[] = u"ab\0cd";
    BSTR zeros = SysAllocStringLen(text, 5);
    EXPECT_EQ(kinds_->EchoBstr(zeros, &out), S_OK);
    ASSERT_EQ(SysStringLen(out), 5u);
    EXPECT_EQ(std::memcmp(out, text, 10), 0);
    SysFreeString(out);  // the caller owns what came back
    SysFreeString(zeros);
}

// More than a socket's send buffer holds, both ways: each message is written in parts, waiting for
// the peer to read the rest.
TEST_P(RemoteTest, AStringLargerThanTheSocketBufferCrossesWhole) {
    std::u16string text(240000, u'x');  // 480,000 bytes: within the message limit
    // A throwaway socket pair tells how large the default send buffer is on this machine. If the
    // whole string fits, partial writes would not happen and the test would prove nothing, so it
    // is skipped.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    const int got = ::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(got, 0);
    if (static_cast<size_t>(sendBuffer) >= text.size() * 2) GTEST_SKIP() << "the socket buffer holds it whole";
    // A repeating alphabet shows a lost or misplaced part, which a string of equal letters would
    // hide unless its length changed.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
    BSTR in = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    BSTR out = nullptr;
    // Repeated on one connection, since bytes left over from one message would spoil the next.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(kinds_->EchoBstr(in, &out), S_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::u16string(out, SysStringLen(out)), text);
        SysFreeString(out);
        out = nullptr;
    }
    SysFreeString(in);
}

// The caller owns the array; wrapped by ArrayVariant, it is freed with the variant.
SAFEARRAY* Bytes(LONG lbound, std::vector<BYTE> bytes) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, lbound, static_cast<ULONG>(bytes.size()));
    void* data = nullptr;
    SafeArrayAccessData(psa, &data);
    // An empty vector may have a null data pointer, so the copy is skipped.
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(psa);
    return psa;
}

// A VT_ARRAY|VT_VARIANT whose elements are the given variants (taken).
SAFEARRAY* Variants(LONG lbound, std::vector<VARIANT> items) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, lbound, static_cast<ULONG>(items.size()));
    void* data = nullptr;
    SafeArrayAccessData(psa, &data);
    // A bitwise copy moves what each variant owns into the array. The source must not be cleared
    // afterwards, or its contents would be freed twice.
    for (size_t i = 0; i < items.size(); ++i) static_cast<VARIANT*>(data)[i] = items[i];
    SafeArrayUnaccessData(psa);
    return psa;
}

// Takes over `psa`: clearing the returned variant destroys the array and all it holds.
VARIANT ArrayVariant(VARTYPE elem, SAFEARRAY* psa) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | elem;
    v.parray = psa;
    return v;
}

// Compares type, bounds and contents, going down into nested variants. It looks at the first
// dimension only, which suffices for the vectors built here.
bool SameVariant(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    if (a.vt & VT_ARRAY) {
        SAFEARRAY* x = a.parray;
        SAFEARRAY* y = b.parray;
        if (x->rgsabound[0].cElements != y->rgsabound[0].cElements ||
            x->rgsabound[0].lLbound != y->rgsabound[0].lLbound)
            return false;
        const ULONG n = x->rgsabound[0].cElements;
        const VARTYPE elem = a.vt & VT_TYPEMASK;
        if (elem == VT_VARIANT) {
            for (ULONG i = 0; i < n; ++i)
                if (!SameVariant(static_cast<VARIANT*>(x->pvData)[i], static_cast<VARIANT*>(y->pvData)[i]))
                    return false;
            return true;
        }
        if (elem == VT_BSTR) {
            for (ULONG i = 0; i < n; ++i) {
                BSTR s = static_cast<BSTR*>(x->pvData)[i], t = static_cast<BSTR*>(y->pvData)[i];
                // In an array a null string and an empty one differ, even though both have length
                // 0.
                if ((s == nullptr) != (t == nullptr) || SysStringLen(s) != SysStringLen(t) ||
                    (s != nullptr && std::memcmp(s, t, SysStringLen(s) * 2) != 0))
                    return false;
            }
            return true;
        }
        // An empty array may have no data block at all.
        return x->cbElements == y->cbElements && (n == 0 || std::memcmp(x->pvData, y->pvData, n * x->cbElements) == 0);
    }
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR:
            // Goes by length and contents, so here a null string and an empty one count as the
            // same.
            return SysStringLen(a.bstrVal) == SysStringLen(b.bstrVal) &&
                   std::memcmp(a.bstrVal, b.bstrVal, SysStringLen(a.bstrVal) * 2) == 0;
        case VT_R4:
            return a.fltVal == b.fltVal;
        case VT_R8:
            return a.dblVal == b.dblVal;
        default:
            // Types of four bytes or fewer leave the rest of the union unspecified, so equal first
            // four bytes are accepted as well.
            return a.llVal == b.llVal || std::memcmp(&a.llVal, &b.llVal, 4) == 0;
    }
}

TEST_P(RemoteTest, VariantsRoundTripWithTheirShapes) {
    auto scalar = [](VARTYPE vt, std::function<void(VARIANT&)> set) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        set(v);
        return v;
    };
    // Each variant owns its contents until the loop at the end clears it.
    std::vector<std::pair<const char*, VARIANT>> cases;
    cases.emplace_back("empty", scalar(VT_EMPTY, [](VARIANT&) {}));
    cases.emplace_back("null", scalar(VT_NULL, [](VARIANT&) {}));
    cases.emplace_back("i4", scalar(VT_I4, [](VARIANT& v) { v.lVal = -77; }));
    cases.emplace_back("ui1", scalar(VT_UI1, [](VARIANT& v) { v.bVal = 200; }));
    cases.emplace_back("bool", scalar(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }));
    cases.emplace_back("ui8", scalar(VT_UI8, [](VARIANT& v) { v.ullVal = 0xFFFFFFFFFFFFFFFFull; }));
    cases.emplace_back("r8", scalar(VT_R8, [](VARIANT& v) { v.dblVal = 3.25; }));
    cases.emplace_back("r4", scalar(VT_R4, [](VARIANT& v) { v.fltVal = 0.5f; }));
    cases.emplace_back("bstr", scalar(VT_BSTR, [](VARIANT& v) { v.bstrVal = SysAllocString(u"depth"); }));
    cases.emplace_back("bytes with lower bound", ArrayVariant(VT_UI1, Bytes(3, {1, 2, 3, 4})));
    cases.emplace_back("empty bytes", ArrayVariant(VT_UI1, Bytes(0, {})));
    {
        // The valid indexes are -2, -1 and 0. Only the first element is set; the other two keep
        // the zero they were created with.
        SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, -2, 3);
        LONG idx = -2, val = 9;
        SafeArrayPutElement(ints, &idx, &val);
        cases.emplace_back("i4 array", ArrayVariant(VT_I4, ints));
    }
    {
        SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 2);
        LONG idx = 1;
        BSTR s = SysAllocString(u"x");
        // The array stores its own copy of the string, so the original is freed here. Element 0 is
        // never set and stays null.
        SafeArrayPutElement(strings, &idx, s);
        SysFreeString(s);
        cases.emplace_back("bstr array with a null", ArrayVariant(VT_BSTR, strings));
    }
    // The planes shape: VT_ARRAY|VT_VARIANT of VT_ARRAY|VT_UI1.
    cases.emplace_back(
        "planes",
        ArrayVariant(VT_VARIANT, Variants(0, {ArrayVariant(VT_UI1, Bytes(0, std::vector<BYTE>(40, 5))),
                                              ArrayVariant(VT_UI1, Bytes(1, {9}))})));
    // The frame properties shape: one level deeper.
    cases.emplace_back(
        "properties",
        ArrayVariant(
            VT_VARIANT,
            Variants(
                0, {ArrayVariant(VT_VARIANT,
                                 Variants(0, {ArrayVariant(VT_UI1, Bytes(0, std::vector<BYTE>(8, 1)))}))})));
    // Taken by reference, so that VariantClear empties the variant in the vector and not a copy of
    // it.
    for (auto& [name, v] : cases) {
        SCOPED_TRACE(name);
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(kinds_->EchoVariant(v, &out), S_OK);
        EXPECT_TRUE(SameVariant(v, out));
        VariantClear(&out);
        VariantClear(&v);
    }
}

// Four variants that mean nothing outside this process or nest too deeply: a pointer to a local
// variable, an interface pointer, an array with such a pointer inside, and a long chain of arrays.
// Each must fail with the same code and leave the result empty.
TEST_P(RemoteTest, VariantsThatCannotCrossAreRefusedAtTheProxy) {
    LONG target = 5;
    VARIANT byref;
    VariantInit(&byref);
    byref.vt = VT_BYREF | VT_I4;
    byref.plVal = &target;
    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = VT_UNKNOWN;
    // Borrowed from the fixture, hence not cleared with the arrays at the end.
    unknown.punkVal = local_->Identity();
    VARIANT byrefArray;
    VariantInit(&byrefArray);
    byrefArray.vt = VT_ARRAY | VT_VARIANT;
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_BYREF | VT_I4;
    inner.plVal = &target;
    byrefArray.parray = Variants(0, {inner});
    VARIANT deep;
    VariantInit(&deep);
    deep.vt = VT_I4;
    // Each round wraps the previous variant in a one-element array, giving twelve levels around a
    // plain integer. Every type in it is allowed, so only the depth can be the reason for refusal.
    // Clearing the outermost one frees the whole chain.
    for (int i = 0; i < 12; ++i) deep = ArrayVariant(VT_VARIANT, Variants(0, {deep}));

    LONG before = 0, after = 0;
    ASSERT_EQ(kinds_->Runs(&before), S_OK);
    for (VARIANT* v : {&byref, &unknown, &byrefArray, &deep}) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(kinds_->EchoVariant(*v, &out), DISP_E_BADVARTYPE);
        EXPECT_EQ(out.vt, VT_EMPTY);
    }
    ASSERT_EQ(kinds_->Runs(&after), S_OK);
    EXPECT_EQ(after, before);
    static_cast<VARIANT*>(byrefArray.parray->pvData)[0].vt = VT_EMPTY;  // owns nothing
    VariantClear(&byrefArray);
    VariantClear(&deep);
}

TEST_P(RemoteTest, FileDescriptorsCrossCloseOnExec) {
    std::string path = (std::filesystem::temp_directory_path() / "hx-remote-fd-XXXXXX").string();
    // The name is removed right after creation, so the file lives only as long as a descriptor
    // refers to it and nothing remains if a check fails.
    int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    ASSERT_EQ(::write(fd, "Z", 1), 1);
    LONG first = 0;
    int out = -1;
    // The end of a small answer goes out with the next call: the descriptor still comes with its own.
    LONG echoed = 0;
    ASSERT_EQ(kinds_->EchoI32(7, &echoed), S_OK);
    ASSERT_EQ(kinds_->EchoFd(fd, &first, &out), S_OK);
    // The write left the file position at 1; the method still finds the byte because it reads at
    // offset 0.
    EXPECT_EQ(first, 'Z');
    ASSERT_GE(out, 0);
    // What comes back must be a descriptor of its own, even in loopback, where both sides share
    // one descriptor table.
    EXPECT_NE(out, fd);
    EXPECT_TRUE(::fcntl(out, F_GETFD) & FD_CLOEXEC);
    unsigned char byte = 0;
    // The returned descriptor has to refer to the same file, not merely be a valid number.
    EXPECT_EQ(::pread(out, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'Z');
    ::close(out);
    ::close(fd);
    // A negative descriptor comes back as an error code and does not break the connection.
    EXPECT_EQ(kinds_->EchoFd(-1, &first, &out), E_HANDLE);
}

// The exception must not cross the connection or end the server: the caller gets an error code,
// and the next call works as before.
TEST_P(RemoteTest, AnExceptionInTheMethodIsAServerFault) {
    EXPECT_EQ(kinds_->Throw(), RPC_E_SERVERFAULT);
    LONG v = 0;
    EXPECT_EQ(kinds_->EchoI32(3, &v), S_OK);  // the server carries on
}

// ---- Identity and counts ---------------------------------------------------------------------------------

TEST_P(RemoteTest, OneProxyPerRemoteObject) {
    // The object is made on the far side, handed back to it and fetched again. The near side must
    // recognise it and return the proxy it already has, with one more reference.
    ITestNode* made = nullptr;
    ASSERT_EQ(node_->Make(5, &made), S_OK);
    ASSERT_EQ(node_->Keep(made), S_OK);
    ITestNode* again = nullptr;
    ASSERT_EQ(node_->GetKept(&again), S_OK);
    EXPECT_EQ(again, made);
    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(made->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    // A proxy answers IUnknown and its own interface only.
    void* other = reinterpret_cast<void*>(1);
    // The far object does implement this interface, as the fixture's `kinds_` shows, but a proxy
    // made for one interface does not answer for another.
    EXPECT_EQ(made->QueryInterface(IID_ITestKinds, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(made->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    // The root, fetched for two interfaces, is one object.
    IUnknown* rootA = nullptr;
    IUnknown* rootB = nullptr;
    ASSERT_EQ(node_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&rootA)), S_OK);
    ASSERT_EQ(kinds_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&rootB)), S_OK);
    EXPECT_EQ(rootA, rootB);
    rootA->Release();
    rootB->Release();
    again->Release();
    made->Release();
    // Empties the far root's slot, so the object made above is not kept alive by it.
    ASSERT_EQ(node_->Keep(nullptr), S_OK);

    // The same object passed twice is the same pointer on the far side.
    LONG same = 0;
    ASSERT_EQ(node_->Same(local_, local_, &same), S_OK);
    EXPECT_EQ(same, 1);
}

TEST_P(RemoteTest, AnObjectPassedBackArrivesAsItself) {
    // The far side keeps a proxy of `local_`. On its way back that proxy must be resolved to the
    // original pointer instead of being wrapped in a second one.
    ASSERT_EQ(node_->Keep(local_), S_OK);
    ITestNode* back = nullptr;
    ASSERT_EQ(node_->GetKept(&back), S_OK);
    EXPECT_EQ(back, static_cast<ITestNode*>(local_));
    back->Release();
    // And the far object, handed to it through its proxy, is itself there.
    LONG self = 0;
    // The same rule in the other direction: `node_` is a proxy here, and the far side has to turn
    // it into its own root before the method compares it with `this`.
    ASSERT_EQ(node_->IsSelf(node_, &self), S_OK);
    EXPECT_EQ(self, 1);
    ASSERT_EQ(node_->Keep(nullptr), S_OK);
}

TEST_P(RemoteTest, ReferencesFollowTheLastLocalRelease) {
    ITestNode* mine = nullptr;
    ASSERT_EQ(local_->Make(8, &mine), S_OK);
    TestNode* object = static_cast<TestNode*>(mine);
    // The count goes from 1, held by `mine`, to 2 once the far side keeps a proxy, and returns to
    // 1 when that proxy is gone.
    ASSERT_EQ(object->Count(), 1u);
    ASSERT_EQ(node_->Keep(mine), S_OK);
    EXPECT_EQ(object->Count(), 2u) << "the connection holds one reference for the far side";

    // The far side's kept proxy and a second one it hands back are one remote reference.
    ITestNode* back = nullptr;
    ASSERT_EQ(node_->GetKept(&back), S_OK);
    EXPECT_EQ(back, mine);
    // The returned pointer is the object itself with a reference added, so releasing it brings the
    // count back to 2.
    back->Release();
    LONG same = 0;
    ASSERT_EQ(node_->Same(mine, mine, &same), S_OK);
    EXPECT_EQ(object->Count(), 2u);
    ASSERT_EQ(node_->Keep(nullptr), S_OK);
    // Polled, because the far side's release may arrive after Keep has already returned.
    EXPECT_TRUE(Eventually([&] { return object->Count() == 1; })) << "released with the far proxy";
    mine->Release();

    const LONG live = FarLive();
    ITestNode* made = nullptr;
    ASSERT_EQ(node_->Make(9, &made), S_OK);
    EXPECT_EQ(FarLive(), live + 1);
    // Extra references on a proxy are counted locally: taking and dropping one leaves the far
    // object alive.
    made->AddRef();
    made->Release();
    EXPECT_EQ(FarLive(), live + 1);
    made->Release();  // the last local release gives up the remote reference
    EXPECT_TRUE(Eventually([&] { return FarLive() == live; }));
}

// ---- Nesting ---------------------------------------------------------------------------------------------

TEST_P(RemoteTest, NestedCallsBothWays) {
    // The far root gets depths 7, 5, 3 and 1, the near one 6, 4, 2 and 0, so the near tag 1 comes
    // back. Starting from 6, the far side receives the 0 and answers with tag 2.
    LONG result = 0;
    ASSERT_EQ(node_->Nest(local_, 7, &result), S_OK);
    EXPECT_EQ(result, 1);  // odd depth ends on this side
    ASSERT_EQ(node_->Nest(local_, 6, &result), S_OK);
    EXPECT_EQ(result, 2);
}

// Thirty chains of up to three calls on each side: ninety at once, within what the call bound lets
// nest on one connection (twice the bound, when every call waits on its peer).
TEST_P(RemoteTest, ThirtySimultaneousNestedCalls) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 30; ++i) {
        threads.emplace_back([&, i] {
            LONG result = 0;
            // Depth 4 ends on the far side with tag 2, depth 5 on the near side with tag 1. Mixing
            // both shows that answers find their own caller, as a swapped one would carry the
            // wrong tag.
            if (node_->Nest(local_, 4 + (i % 2), &result) == S_OK && result == ((i % 2) ? 1 : 2))
                good.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 30);
}

// ---- The multithreaded apartment -------------------------------------------------------------------------

TEST_P(RemoteTest, ProxiesAnswerDisconnectedOnceTheApartmentEnds) {
    ITestNode* made = nullptr;
    ASSERT_EQ(node_->Make(3, &made), S_OK);
    CoUninitialize();  // the test thread was the apartment's only member
    LONG tag = 0;
    EXPECT_EQ(made->Tag(&tag), RPC_E_DISCONNECTED);
    EXPECT_EQ(node_->Tag(&tag), RPC_E_DISCONNECTED);
    // A proxy of an ended apartment must still accept its Release.
    made->Release();
    // Joins again before anything else can fail, which also balances the CoUninitialize in
    // TearDown. The connection itself outlived the apartment and can hand out new proxies.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ITestNode* fresh = nullptr;
    ASSERT_EQ(conn_->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&fresh)), S_OK);
    // `node_` is still referenced, so its address cannot have been reused and the comparison means
    // something.
    EXPECT_NE(fresh, node_) << "a proxy of the new apartment";
    EXPECT_EQ(fresh->Tag(&tag), S_OK);
    EXPECT_EQ(tag, 2);
    fresh->Release();
}

// ---- Death ------------------------------------------------------------------------------------------------

TEST_P(RemoteTest, ClosingFailsPendingAndLaterCalls) {
    HRESULT pending = S_OK;
    const LONG before = FarBlocked();
    std::thread blocked([&] { pending = node_->Block(); });
    // Close must meet a call that is already waiting on the far side. The polling uses the same
    // connection, which carries other calls while Block is pending.
    ASSERT_TRUE(Eventually([&] { return FarBlocked() == before + 1; }));
    conn_->Close();
    // `pending` is a plain variable; the join makes it ready to read.
    blocked.join();
    EXPECT_EQ(pending, RPC_S_SERVER_UNAVAILABLE_HR);
    LONG tag = 0;
    // A call begun after the close fails with the same code as the one that was pending.
    EXPECT_EQ(node_->Tag(&tag), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_TRUE(conn_->WaitClosed(10000));
}

INSTANTIATE_TEST_SUITE_P(Both, RemoteTest, ::testing::Values(Mode::Loopback, Mode::Process), ModeName);

// ---- The worker pool
// -----------------------------------------------------------------------------------------

class RemotePoolTest : public RemoteTest {};

// Runs in loopback alone, since it reads the worker counts of the far run time directly.
TEST_P(RemotePoolTest, GrowsForWaitingCallsAndShrinksWhenIdle) {
    // With the clock standing still, the ten-second limit in Block cannot end a call early and no
    // idle worker can time out.
    platform::FakeClockScope fake;
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    const LONG before = FarBlocked();
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            if (node_->Block() == S_OK) good.fetch_add(1);
        });
    ASSERT_TRUE(Eventually([&] { return FarBlocked() == before + 10; }));
    // Ten workers are held by Block, and the count just polled needed an eleventh to answer it.
    // Unblock relies on such a free worker too; without one the ten calls would hold up the call
    // that ends them.
    EXPECT_GE(far_->WorkerCount(), 11u) << "every blocked call has its own worker, and one more is free";
    ASSERT_EQ(node_->Unblock(), S_OK);
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 10);
    // Idle workers wait on the clock; past the idle time they end.
    fake.advance(std::chrono::milliseconds(remote::RuntimeOptions{}.workerIdleMs + 1));
    // Time is moved on in every round: a worker that starts its idle wait after one advance needs
    // a further one to reach its limit.
    EXPECT_TRUE(Eventually([&] {
        fake.advance(std::chrono::milliseconds(remote::RuntimeOptions{}.workerIdleMs + 1));
        return far_->WorkerCount() == 0;
    }));
    LONG tag = 0;
    EXPECT_EQ(node_->Tag(&tag), S_OK) << "and it grows again";
}

// Calls one at a time, more often than the idle time, after a burst that made many workers: the
// most recently idle worker serves each, so the rest reach their idle time and end, though some call
// comes in every step of it. Each call goes once the one before has left its worker idle.
TEST_P(RemotePoolTest, AnEvenLightLoadKeepsOnlyTheWorkersItNeeds) {
    platform::FakeClockScope fake;
    std::vector<std::thread> threads;
    const LONG before = FarBlocked();
    for (int i = 0; i < 10; ++i) threads.emplace_back([&] { node_->Block(); });
    ASSERT_TRUE(Eventually([&] { return FarBlocked() == before + 10; }));
    // Sent only after all ten calls were counted, so none of them can reset the flag again and
    // miss the wake-up.
    ASSERT_EQ(node_->Unblock(), S_OK);
    for (auto& t : threads) t.join();
    ASSERT_GE(far_->WorkerCount(), 10u);
    // Sixty steps of a twentieth add up to three idle times. A worker that gets no call has ample
    // time to end, while a call still comes twenty times within each idle period.
    const auto step = std::chrono::milliseconds(remote::RuntimeOptions{}.workerIdleMs / 20);
    for (int i = 0; i < 60; ++i) {
        LONG tag = 0;
        ASSERT_EQ(node_->Tag(&tag), S_OK);
        // Time moves only when every worker is idle. Otherwise the next call could find the last
        // worker still busy and wake another, which would start that one's idle time afresh.
        ASSERT_TRUE(Eventually([&] { return far_->IdleWorkerCount() == far_->WorkerCount(); }));
        fake.advance(step);
    }
    // A few workers are tolerated, but far fewer than the burst's ten may remain.
    EXPECT_TRUE(Eventually([&] { return far_->WorkerCount() <= 3; })) << far_->WorkerCount();
}

INSTANTIATE_TEST_SUITE_P(Loopback, RemotePoolTest, ::testing::Values(Mode::Loopback), ModeName);

// ---- The end of a run time
// ---------------------------------------------------------------------------------

// Descriptors of this process whose target is `target`.
std::set<std::string> FdsOf(const std::string& target) {
    std::set<std::string> fds;
    std::error_code error;
    // The error-code forms keep a vanished entry from throwing. A descriptor closed between
    // listing and reading gives an empty path, which does not match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path(), gone).string() == target)
            fds.insert(entry.path().filename().string());
    }
    return fds;
}

// A worker may still serve a call of a connection when the run time's loop ends, and then be the
// last to let go of the connection: its socket is closed all the same, and nothing of it is left.
TEST(RemoteRuntimeEnd, AConnectionLetGoAfterTheLoopEndedLeavesNothingOpen) {
    RegisterTestInterfaces();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    platform::FakeClockScope fake;
    const std::string epoll = "anon_inode:[eventpoll]";
    // All event polls share this link text, so a single one can be told apart only by its
    // descriptor number. The set taken before the server starts is subtracted from the one after
    // it, and what is left is the server loop's. The client is created later so that it does not
    // add a second.
    const std::set<std::string> before = FdsOf(epoll);
    remote::RuntimeOptions one;
    one.maxWorkers = 1;  // the connection's rundown waits behind the call
    auto server = std::make_unique<remote::Runtime>(one);
    std::set<std::string> loopFds = FdsOf(epoll);
    for (const std::string& fd : before) loopFds.erase(fd);
    ASSERT_EQ(loopFds.size(), 1u) << "the server loop's own event poll";
    const std::string loopFd = *loopFds.begin();
    remote::Runtime client;

    Pair pair;
    // The link text names this one socket, so it can still be looked for after the run time has
    // taken over the descriptor and closed it.
    const std::string socket = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(pair.fds[0])).string();
    TestNode* root = new TestNode(1);
    std::shared_ptr<remote::Connection> served, mine;
    ASSERT_EQ(server->Attach(pair.fds[0], remote::Role::Server, root->Identity(), &served), S_OK);
    // From here on the connection keeps the root alive.
    root->Release();
    ASSERT_EQ(client.Attach(pair.fds[1], remote::Role::Client, nullptr, &mine), S_OK);
    ITestNode* node = nullptr;
    ASSERT_EQ(mine->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&node)), S_OK);
    const LONG blocked = TestNode::blocked.load();
    std::thread caller([&] { EXPECT_EQ(node->Block(), RPC_S_SERVER_UNAVAILABLE_HR); });
    // The only worker must be inside Block before the client closes; otherwise the call might
    // never start and nothing would hold the connection.
    EXPECT_TRUE(Eventually([&] { return TestNode::blocked.load() == blocked + 1; }));
    mine->Close();
    caller.join();
    node->Release();
    // The server has to notice the close before the test gives up its own reference. After that,
    // the worker's call is among the last holders of the connection.
    EXPECT_TRUE(Eventually([&] { return !served->IsConnected(); }));
    served.reset();

    std::atomic<bool> ended{false};
    // Destroying the run time waits for the worker still in Block, so it gets a thread of its own
    // while the test moves the clock.
    std::thread end([&] {
        server.reset();
        ended = true;
    });
    // The call ends (on the fake clock) only once the loop thread is gone.
    EXPECT_TRUE(Eventually([&] { return FdsOf(epoll).count(loopFd) == 0; }));
    // Ten seconds is the time limit in Block. The rundown that would release the call waits behind
    // the only worker, so the clock must end it. Advancing before the loop's event poll had gone
    // would lose the order this test is about.
    EXPECT_TRUE(Eventually([&] {
        fake.advance(std::chrono::seconds(10));
        return ended.load();
    }));
    end.join();
    // The socket has to be closed even though its connection outlived the loop.
    EXPECT_TRUE(FdsOf(socket).empty()) << socket << " is still open";
    mine.reset();
    CoUninitialize();
}

// ---- Death of a real process
// --------------------------------------------------------------------------------

class RemoteDeathTest : public RemoteTest {};

// Unlike Close, nothing on this side announces the end: the near run time has to learn of the
// death from the socket, and then fail both the waiting call and the later ones.
TEST_P(RemoteDeathTest, KilledServerFailsPendingAndLaterCalls) {
    HRESULT pending = S_OK;
    const LONG before = FarBlocked();
    std::thread blocked([&] { pending = node_->Block(); });
    ASSERT_TRUE(Eventually([&] { return FarBlocked() == before + 1; }));
    ::kill(pids_[0], SIGKILL);
    blocked.join();
    EXPECT_EQ(pending, RPC_S_SERVER_UNAVAILABLE_HR);
    LONG tag = 0;
    EXPECT_EQ(node_->Tag(&tag), RPC_S_SERVER_UNAVAILABLE_HR);
    // Throw would answer RPC_E_SERVERFAULT if it were reached, so this code shows that the call
    // never ran.
    EXPECT_EQ(kinds_->Throw(), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_TRUE(conn_->WaitClosed(10000));
}

class RemoteClientDeathTest : public RemoteTest {
  protected:
    const char* FarRole() override { return "client"; }
};

// Here the near side is the server and the peer its client. At the kill the client holds `local_`
// through a proxy and has a call waiting in `made`; the server must drop both by itself.
TEST_P(RemoteClientDeathTest, KilledClientIsRunDownAndHoldsNothing) {
    // Taken after connecting, so references held by the connection are part of the base.
    const ULONG base = local_->Count();
    const LONG rundownsBefore = TestNode::rundowns.load();
    const LONG blockedBefore = TestNode::blocked.load();  // counts every Block of the process
    ASSERT_EQ(node_->Keep(local_), S_OK);
    ITestNode* made = nullptr;
    ASSERT_EQ(local_->Make(4, &made), S_OK);
    ASSERT_EQ(node_->CallLater(made), S_OK);  // the client calls made->Block() here, and waits
    ASSERT_TRUE(Eventually([&] { return TestNode::blocked.load() == blockedBefore + 1; }));
    const LONG liveDuring = TestNode::live.load();
    ::kill(pids_[0], SIGKILL);
    EXPECT_TRUE(conn_->WaitClosed(10000));
    // Checked without polling: once WaitClosed reports the end, the rundown handler registered by
    // Block must have run. That handler is also what wakes the waiting call.
    EXPECT_EQ(TestNode::rundowns.load(), rundownsBefore + 1);
    EXPECT_TRUE(Eventually([&] { return local_->Count() == base; })) << "the client's reference is dropped";
    made->Release();
    // The client's reference, the handler's and the one held by the running call must all go after
    // the test's own. Polled, because that call may still be returning on its worker.
    EXPECT_TRUE(Eventually([&] { return TestNode::live.load() == liveDuring - 1; }))
        << "nothing keeps `made`";
    LONG tag = 0;
    EXPECT_EQ(node_->Tag(&tag), RPC_S_SERVER_UNAVAILABLE_HR);
}

INSTANTIATE_TEST_SUITE_P(Process, RemoteDeathTest, ::testing::Values(Mode::Process), ModeName);
INSTANTIATE_TEST_SUITE_P(Process, RemoteClientDeathTest, ::testing::Values(Mode::Process), ModeName);

// ---- Stalled clients
// ---------------------------------------------------------------------------------------

class RemoteStallTest : public RemoteTest {
  protected:
    remote::RuntimeOptions NearOptions() override {
        remote::RuntimeOptions o;
        // Short, but measured on the clock the test controls, so its length does not slow the test
        // down.
        o.callTimeoutMs = 300;
        return o;
    }
    const char* FarRole() override { return "client"; }
};

TEST_P(RemoteStallTest, AStoppedClientIsCutOffWhileAnotherIsServed) {
    // The call timeout runs on the fake clock from the first call: the healthy clients are served
    // however slow the machine, and the stalled one is cut off only when the test moves time on.
    platform::FakeClockScope fake;
    std::shared_ptr<remote::Connection> second;
    ITestNode* secondNode = nullptr;
    pid_t secondPid = 0;
    Connect("client", &second, &secondNode, nullptr, &secondPid);
    // Handed to the fixture at once, so TearDown closes it before waiting for the second peer even
    // if a later check fails.
    extra_.push_back(second);
    LONG tag = 0;
    ASSERT_EQ(node_->Tag(&tag), S_OK);
    ASSERT_EQ(::kill(pids_[0], SIGSTOP), 0);
    // Resumed on every way out, so the fixture can end the peer even after a failed check.
    std::unique_ptr<void, std::function<void(void*)>> resume(this, [pid = pids_[0]](void*) { ::kill(pid, SIGCONT); });
    ASSERT_TRUE(Eventually([&] { return IsStopped(pids_[0]); }));
    std::atomic<bool> done{false};
    HRESULT stalled = S_OK;
    std::thread caller([&] {
        LONG stalledTag = 0;
        stalled = node_->Tag(&stalledTag);
        done = true;
    });
    // The stopped client holds up its own call only; the second connection keeps answering
    // meanwhile.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(secondNode->Tag(&tag), S_OK);
    EXPECT_FALSE(done.load()) << "no answer and no timeout while the clock stands";
    // The stalled call may start after the first advance and take its deadline from the moved
    // clock, so each round moves past another full timeout until the caller returns.
    EXPECT_TRUE(Eventually([&] {
        fake.advance(std::chrono::milliseconds(NearOptions().callTimeoutMs + 1));
        return done.load();
    }));
    caller.join();
    EXPECT_EQ(stalled, RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_TRUE(conn_->WaitClosed(10000));
    // Cutting off one client must leave the other's connection in working order.
    EXPECT_EQ(secondNode->Tag(&tag), S_OK);
    resume.reset();
    secondNode->Release();
}

INSTANTIATE_TEST_SUITE_P(Process, RemoteStallTest, ::testing::Values(Mode::Process), ModeName);

// A call timed on the real clock leaves the watchdog waiting an hour on it; a call timed on a fake
// clock installed after is still cut off as soon as that clock passes its deadline.
class RemoteStallClockTest : public RemoteStallTest {
  protected:
    remote::RuntimeOptions NearOptions() override {
        remote::RuntimeOptions o;
        // One hour, far longer than the test may run: a watchdog that kept waiting on the real
        // clock would not wake in time.
        o.callTimeoutMs = 3600000;
        return o;
    }
};

TEST_P(RemoteStallClockTest, ACallTimedOnANewClockIsCutOffWhenThatClockPassesItsDeadline) {
    LONG tag = 0;
    // Done before the fake clock is installed, so this call is timed on the real clock and the
    // next one on the new clock.
    ASSERT_EQ(node_->Tag(&tag), S_OK);
    platform::FakeClockScope fake;
    ASSERT_EQ(::kill(pids_[0], SIGSTOP), 0);
    std::unique_ptr<void, std::function<void(void*)>> resume(this, [pid = pids_[0]](void*) { ::kill(pid, SIGCONT); });
    ASSERT_TRUE(Eventually([&] { return IsStopped(pids_[0]); }));
    std::atomic<bool> done{false};
    HRESULT stalled = S_OK;
    std::thread caller([&] {
        LONG stalledTag = 0;
        stalled = node_->Tag(&stalledTag);
        done = true;
    });
    // Each round moves the fake clock an hour and a millisecond on, while the real limit on the
    // polling stays at ten seconds.
    EXPECT_TRUE(Eventually([&] {
        fake.advance(std::chrono::milliseconds(NearOptions().callTimeoutMs + 1));
        return done.load();
    }));
    resume.reset();  // answers the call if the watchdog missed it, so the caller ends either way
    caller.join();
    EXPECT_EQ(stalled, RPC_S_SERVER_UNAVAILABLE_HR);
}

INSTANTIATE_TEST_SUITE_P(Process, RemoteStallClockTest, ::testing::Values(Mode::Process), ModeName);

// The server's calls to a client are windowed: past the window they wait for an answer, never fail.
class RemoteWindowTest : public RemoteTest {
  protected:
    remote::RuntimeOptions NearOptions() override {
        remote::RuntimeOptions o;
        o.callWindow = 2;
        return o;
    }
    // The window applies to calls from a server to its client, so the near side has to be the
    // server.
    const char* FarRole() override { return "client"; }
};

TEST_P(RemoteWindowTest, CallsPastTheWindowWaitTheirTurn) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Twelve callers share a window of two, so calls beyond it can go out only as earlier answers
    // come in. Checking the tag as well as the result shows that a call that had to wait still
    // gets a proper answer.
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            LONG tag = 0;
            if (node_->Tag(&tag) == S_OK && tag == 2) good.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 12);
}

INSTANTIATE_TEST_SUITE_P(Both, RemoteWindowTest, ::testing::Values(Mode::Loopback, Mode::Process), ModeName);

}  // namespace
