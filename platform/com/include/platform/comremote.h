#pragma once
// COM calls between processes: connections over a connected Unix stream socket, proxies and stubs
// declared from a table of each interface's methods, remote reference counts and rundown of a peer
// that went away.
//
// Threads: each Runtime owns one loop thread that holds every transport object; incoming calls run
// on the runtime's worker pool, never on the loop thread; any other thread may call through a proxy
// and blocks until the answer arrives (the loop thread itself never blocks). A proxy call made on the
// loop thread fails with RPC_E_CANTCALLOUT_ININPUTSYNCCALL.
//
// Declaring an interface (in a header both sides include):
//
//   template <> struct platform::com::remote::InterfaceTable<IWidget> {
//       using Methods = std::tuple<Method<&IWidget::Add, In<I32>, In<I32>, Out<I32>>,
//                                  Method<&IWidget::Name, Out<Bstr>>>;
//   };
//   class WidgetProxy final : public platform::com::remote::InterfaceProxy<IWidget> {
//   public:
//       using InterfaceProxy::InterfaceProxy;
//       HRESULT Add(LONG a, LONG b, LONG* sum) override { return Call<0>(a, b, sum); }
//       HRESULT Name(BSTR* name) override { return Call<1>(name); }
//   };
//
// and once in each program: `platform::com::remote::InterfaceRegistration<IWidget, WidgetProxy> reg;`.
// The table is checked against the interface's declared signatures at compile time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/com.h"
#include "platform/oleauto.h"

constexpr HRESULT RPC_X_NULL_REF_POINTER = MakeHResult(0x800706F4u);
constexpr HRESULT RPC_X_ENUM_VALUE_OUT_OF_RANGE = MakeHResult(0x800706F5u);
constexpr HRESULT RPC_X_BAD_STUB_DATA = MakeHResult(0x800706F7u);
constexpr HRESULT RPC_S_PROCNUM_OUT_OF_RANGE_HR = MakeHResult(0x800706D1u);
constexpr HRESULT RPC_S_SERVER_TOO_BUSY_HR = MakeHResult(0x800706BBu);
constexpr HRESULT RPC_E_CANTCALLOUT_ININPUTSYNCCALL = MakeHResult(0x8001010Du);
constexpr HRESULT RPC_E_CALL_COMPLETE = MakeHResult(0x80010117u);

namespace platform::com::remote {

// ---- Runtimes and connections ------------------------------------------------------------------------
struct RuntimeOptions {
    size_t maxWorkers = 256;        // worker pool cap ("HX_COM_WORKERS")
    uint32_t callTimeoutMs = 5000;  // a client's answer to a server's call ("HX_COM_CALL_TIMEOUT_MS")
    size_t callWindow = 32;         // server-to-client calls in flight per connection ("HX_COM_CALL_WINDOW")
    size_t incomingCalls = 64;      // the peer's calls queued or running per connection ("HX_COM_INCOMING_CALLS")
    // The same over every connection of one peer process, or of one peer user other than this
    // process's own ("HX_COM_PEER_CALLS").
    size_t peerCalls = 64;
    // Bytes of answers and calls queued for one peer and not yet sent ("HX_COM_UNSENT_BYTES").
    size_t unsentBytes = 4u << 20;
    // Objects of this process one connection holds references to ("HX_COM_OBJECTS").
    size_t objectsPerConnection = 4096;
    uint32_t workerIdleMs = 10000;  // an idle worker ends after this
    HX_COM_API static RuntimeOptions FromEnvironment();
};

enum class Role {
    Server,  // the accepting side: its calls to the peer are windowed and timed out
    Client,  // the connecting side: its calls into the server are never timed out
};

class Runtime;

// One live connection. Every function may be called from any thread.
class HX_COM_API Connection {
  public:
    struct State;
    explicit Connection(std::shared_ptr<State> state);
    ~Connection();

    // A proxy of the object the peer offers on this connection, for `riid` (E_NOINTERFACE when the
    // peer's object does not answer it, CO_E_OBJNOTCONNECTED when it offers none).
    HRESULT GetPeerObject(REFIID riid, void** ppv);
    // Ends the connection: pending and later calls on its proxies answer RPC_S_SERVER_UNAVAILABLE.
    void Close();
    bool IsConnected() const;
    // Waits, at most `timeoutMs` of the platform clock, until the connection has ended and its
    // rundown actions have run. True when they have.
    bool WaitClosed(uint32_t timeoutMs);

    std::shared_ptr<State> state_;
};

class HX_COM_API Runtime {
  public:
    explicit Runtime(const RuntimeOptions& options = RuntimeOptions::FromEnvironment());
    // Closes every connection and ends the loop thread and the workers. Release every proxy first.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process's runtime, started on first use and kept until the process ends.
    static Runtime& Process();

    // Takes ownership of `fd`, a connected stream socket, and serves `offered` (may be null) to the
    // peer. On failure the descriptor is closed.
    HRESULT Attach(int fd, Role role, IUnknown* offered, std::shared_ptr<Connection>* connection);

    // Workers alive now, and those of them waiting for a job (for tests of the pool).
    size_t WorkerCount() const;
    size_t IdleWorkerCount() const;

    // Waits, at most `bound` of the platform clock, until every connection has ended and been let
    // go (no proxy of it left) and the jobs that release its objects have run: a server that has
    // revoked its classes calls it before it ends, so that no release runs past its statics. False
    // when the bound passed first.
    bool WaitIdle(std::chrono::milliseconds bound);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Inside a method called from another process: `action` runs once, on a worker, when that caller's
// connection ends. Returns a cookie, or 0 when the calling thread is not serving a remote call.
HX_COM_API DWORD RegisterRundown(std::function<void()> action);
// Drops an action that has not run; unknown cookies are ignored.
HX_COM_API void RevokeRundown(DWORD cookie);
// Inside a method called from another process: the calling process's id and user id, as the socket
// reported them when it connected. RPC_E_CALL_COMPLETE when the thread is not serving a remote call.
HX_COM_API HRESULT GetCallerCredentials(DWORD* pid, DWORD* uid);
// Inside a method called from another process: the id of that caller's connection, unique in this
// process and never reused; 0 when the calling thread is not serving a remote call.
HX_COM_API uint64_t CurrentCaller();

// ---- Wire access (used by the method templates below) ------------------------------------------------
class WireWriter {
  public:
    virtual void PutI32(int32_t v) = 0;
    virtual void PutU32(uint32_t v) = 0;
    virtual void PutU64(uint64_t v) = 0;
    virtual void PutF32(float v) = 0;
    virtual void PutEnum16(uint16_t v) = 0;
    virtual void PutRecord(const void* data, size_t size) = 0;
    virtual void PutBstr(BSTR v) = 0;
    // DISP_E_BADVARTYPE for a type that cannot cross (VT_BYREF, interfaces, unknown types).
    virtual HRESULT PutVariant(const VARIANT& v) = 0;
    virtual HRESULT PutInterface(IUnknown* p) = 0;  // null allowed
    // Sends a duplicate; the caller keeps its descriptor. E_HANDLE for one that is not open; -1
    // sends "no descriptor" (an [out] descriptor a failing method left unset).
    virtual HRESULT PutFd(int fd) = 0;

  protected:
    ~WireWriter() = default;
};

// Every Get fails with RPC_X_BAD_STUB_DATA when the next value is missing or of another kind.
class WireReader {
  public:
    virtual HRESULT GetI32(int32_t* v) = 0;
    virtual HRESULT GetU32(uint32_t* v) = 0;
    virtual HRESULT GetU64(uint64_t* v) = 0;
    virtual HRESULT GetF32(float* v) = 0;
    virtual HRESULT GetEnum16(uint16_t* v) = 0;
    virtual HRESULT GetRecord(void* data, size_t size) = 0;     // the size must match exactly
    virtual HRESULT GetBstr(BSTR* v) = 0;                       // a new string, or null
    virtual HRESULT GetVariant(VARIANT* v) = 0;                 // a new value the caller owns
    virtual HRESULT GetInterface(REFIID riid, void** ppv) = 0;  // a reference, or null
    virtual HRESULT GetFd(int* fd) = 0;                         // a close-on-exec descriptor the caller owns, or -1

  protected:
    ~WireReader() = default;
};

// ---- Parameter kinds ------------------------------------------------------------------------------------
// Each kind: the stored value, how it is written and read, freed and cleared.
struct I32 {
    using Value = int32_t;
    using InParam = int32_t;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutI32(v), S_OK; }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetI32(v); }
    static void Free(Value&) {}
};
struct U32 {
    using Value = uint32_t;
    using InParam = uint32_t;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutU32(v), S_OK; }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetU32(v); }
    static void Free(Value&) {}
};
struct U64 {
    using Value = uint64_t;
    using InParam = uint64_t;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutU64(v), S_OK; }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetU64(v); }
    static void Free(Value&) {}
};
struct F32 {
    using Value = float;
    using InParam = float;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutF32(v), S_OK; }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetF32(v); }
    static void Free(Value&) {}
};
// A 32-bit enumeration that travels in 16 bits: only 0..32767 crosses.
template <class E>
struct Enum16 {
    static_assert(sizeof(E) == 4, "an enumeration of 32 bits in memory");
    using Value = E;
    using InParam = E;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) {
        const auto raw = static_cast<int64_t>(v);
        if (raw < 0 || raw > 32767) return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
        w.PutEnum16(static_cast<uint16_t>(raw));
        return S_OK;
    }
    static HRESULT Get(WireReader& r, Value* v) {
        uint16_t raw = 0;
        HRESULT hr = r.GetEnum16(&raw);
        if (FAILED(hr)) return hr;
        if (raw > 32767) return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
        *v = static_cast<E>(raw);
        return S_OK;
    }
    static void Free(Value&) {}
};
// A fixed record copied byte for byte; [in] records are passed through a pointer unless ByValue.
template <class R>
struct Record {
    static_assert(std::is_trivially_copyable_v<R>, "records travel as raw bytes");
    using Value = R;
    using InParam = R*;
    static constexpr bool kByPointer = true;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutRecord(&v, sizeof(R)), S_OK; }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetRecord(v, sizeof(R)); }
    static void Free(Value&) {}
};
// A null string and an empty one stay apart.
struct Bstr {
    using Value = BSTR;
    using InParam = BSTR;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutBstr(v), S_OK; }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetBstr(v); }
    static void Free(Value& v) {
        SysFreeString(v);
        v = nullptr;
    }
};
struct Variant {
    using Value = VARIANT;
    using InParam = VARIANT;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutVariant(v); }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetVariant(v); }
    static void Free(Value& v) {
        VariantClear(&v);
        VariantInit(&v);
    }
};
template <class I>
struct Iface {
    using Value = I*;
    using InParam = I*;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutInterface(v); }
    static HRESULT Get(WireReader& r, Value* v) {
        return r.GetInterface(hx_uuidof<I>(), reinterpret_cast<void**>(v));
    }
    static void Free(Value& v) {
        if (v) v->Release();
        v = nullptr;
    }
};
// A file descriptor. [in]: the callee borrows it for the call; [out]: the caller owns the new one.
struct Fd {
    using Value = int;
    using InParam = int;
    static constexpr bool kByPointer = false;
    static HRESULT Put(WireWriter& w, const Value& v) { return w.PutFd(v); }
    static HRESULT Get(WireReader& r, Value* v) { return r.GetFd(v); }
    HX_COM_API static void Free(Value& v);
};

namespace detail {
template <class K>
void Clear(typename K::Value& v) {
    if constexpr (std::is_base_of_v<Variant, K>) {
        VariantInit(&v);
    } else if constexpr (std::is_base_of_v<Fd, K>) {
        v = -1;
    } else {
        std::memset(static_cast<void*>(&v), 0, sizeof(v));
    }
}
}  // namespace detail

// ---- Directions -------------------------------------------------------------------------------------
template <class K>
struct In {
    using Kind = K;
    using Param = typename K::InParam;
    static constexpr bool kIn = true, kOut = false;
    // Proxy side.
    static HRESULT Check(Param p) {
        if constexpr (K::kByPointer) return p ? S_OK : RPC_X_NULL_REF_POINTER;
        if constexpr (std::is_base_of_v<Fd, K>) return p >= 0 ? S_OK : E_HANDLE;  // only an [out] may be "none"
        return S_OK;
    }
    static void ClearOut(Param) {}
    static HRESULT PutArg(WireWriter& w, Param p) {
        if constexpr (K::kByPointer)
            return K::Put(w, *p);
        else
            return K::Put(w, p);
    }
    static HRESULT TakeOut(WireReader&, Param) { return S_OK; }
    static void DropOut(Param) {}
    // Stub side.
    static HRESULT Unmarshal(WireReader& r, typename K::Value& v) {
        const HRESULT hr = K::Get(r, &v);
        if constexpr (std::is_base_of_v<Fd, K>)
            if (SUCCEEDED(hr) && v < 0) return RPC_X_BAD_STUB_DATA;
        return hr;
    }
    static Param Arg(typename K::Value& v) {
        if constexpr (K::kByPointer)
            return &v;
        else
            return v;
    }
    static HRESULT Marshal(WireWriter&, typename K::Value&) { return S_OK; }
};

// A record passed by value.
template <class K>
struct ByValue {
    using Kind = K;
    using Param = typename K::Value;
    static constexpr bool kIn = true, kOut = false;
    static HRESULT Check(const Param&) { return S_OK; }
    static void ClearOut(const Param&) {}
    static HRESULT PutArg(WireWriter& w, const Param& p) { return K::Put(w, p); }
    static HRESULT TakeOut(WireReader&, const Param&) { return S_OK; }
    static void DropOut(const Param&) {}
    static HRESULT Unmarshal(WireReader& r, typename K::Value& v) { return K::Get(r, &v); }
    static Param Arg(typename K::Value& v) { return v; }
    static HRESULT Marshal(WireWriter&, typename K::Value&) { return S_OK; }
};

template <class K>
struct Out {
    using Kind = K;
    using Param = typename K::Value*;
    static constexpr bool kIn = false, kOut = true;
    static HRESULT Check(Param p) { return p ? S_OK : RPC_X_NULL_REF_POINTER; }
    static void ClearOut(Param p) { detail::Clear<K>(*p); }
    static HRESULT PutArg(WireWriter&, Param) { return S_OK; }
    static HRESULT TakeOut(WireReader& r, Param p) { return K::Get(r, p); }
    static void DropOut(Param p) {
        K::Free(*p);
        detail::Clear<K>(*p);
    }
    static HRESULT Unmarshal(WireReader&, typename K::Value& v) {
        detail::Clear<K>(v);  // what the method sees before it writes
        return S_OK;
    }
    static Param Arg(typename K::Value& v) { return &v; }
    static HRESULT Marshal(WireWriter& w, typename K::Value& v) { return K::Put(w, v); }
};

template <class K>
struct InOut {
    using Kind = K;
    using Param = typename K::Value*;
    static constexpr bool kIn = true, kOut = true;
    static HRESULT Check(Param p) { return p ? S_OK : RPC_X_NULL_REF_POINTER; }
    static void ClearOut(Param) {}
    static HRESULT PutArg(WireWriter& w, Param p) { return K::Put(w, *p); }
    // The old value is the caller's to give up: it is freed once the new one has arrived.
    static HRESULT TakeOut(WireReader& r, Param p) {
        typename K::Value fresh;
        detail::Clear<K>(fresh);
        HRESULT hr = K::Get(r, &fresh);
        if (FAILED(hr)) return hr;
        K::Free(*p);
        *p = fresh;
        return S_OK;
    }
    static void DropOut(Param) {}
    static HRESULT Unmarshal(WireReader& r, typename K::Value& v) { return K::Get(r, &v); }
    static Param Arg(typename K::Value& v) { return &v; }
    static HRESULT Marshal(WireWriter& w, typename K::Value& v) { return K::Put(w, v); }
};

// ---- Calls ------------------------------------------------------------------------------------------
class CallFrame {
  public:
    virtual ~CallFrame() = default;
    virtual WireWriter& Args() = 0;
    // Makes the call. The transport's failure, or S_OK with the method's result in `result`.
    virtual HRESULT Send(HRESULT* result) = 0;
    virtual WireReader& Outs() = 0;
};

// What an interface proxy delegates to: the one proxy object of a remote object in this process.
class ProxyOwner {
  public:
    virtual HRESULT OwnerQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG OwnerAddRef() = 0;
    virtual ULONG OwnerRelease() = 0;
    virtual std::unique_ptr<CallFrame> BeginCall(REFIID iid, uint16_t method, size_t ins) = 0;

  protected:
    ~ProxyOwner() = default;
};

template <auto Fn, class... P>
struct Method {
    static constexpr size_t kIns = (size_t{0} + ... + (P::kIn ? 1 : 0));
    static constexpr size_t kOuts = (size_t{0} + ... + (P::kOut ? 1 : 0));

    // Runs the method on `self` with the values read from `r`, and writes its [out] values to `w`.
    // Returns the transport's status; the method's result goes to `result`.
    template <class I>
    static HRESULT Stub(I* self, WireReader& r, WireWriter& w, HRESULT* result) {
        static_assert(std::is_same_v<decltype(Fn), HRESULT (I::*)(typename P::Param...)>,
                      "the table's parameters do not match the method");
        std::tuple<typename P::Kind::Value...> values;
        return StubWith(self, r, w, result, values, std::index_sequence_for<P...>{});
    }

    static HRESULT Call(ProxyOwner& owner, REFIID iid, uint16_t index, typename P::Param... args) {
        HRESULT hr = S_OK;
        ((hr = FAILED(hr) ? hr : P::Check(args)), ...);
        if (FAILED(hr)) return hr;
        (P::ClearOut(args), ...);
        std::unique_ptr<CallFrame> frame = owner.BeginCall(iid, index, kIns);
        if (!frame) return E_OUTOFMEMORY;
        ((hr = FAILED(hr) ? hr : P::PutArg(frame->Args(), args)), ...);
        if (FAILED(hr)) return hr;  // nothing was sent
        HRESULT result = E_FAIL;
        hr = frame->Send(&result);
        if (FAILED(hr)) return hr;
        ((hr = FAILED(hr) ? hr : P::TakeOut(frame->Outs(), args)), ...);
        if (FAILED(hr)) {
            (P::DropOut(args), ...);
            return hr;
        }
        return result;
    }

  private:
    template <class I, class Tuple, size_t... N>
    static HRESULT StubWith(I* self, WireReader& r, WireWriter& w, HRESULT* result, Tuple& values,
                            std::index_sequence<N...>) {
        // Every value starts empty (a descriptor at -1: 0 is a real one), and only the values read
        // before a failed read are freed.
        (detail::Clear<typename P::Kind>(std::get<N>(values)), ...);
        HRESULT status = S_OK;
        size_t decoded = 0;
        ((status = FAILED(status) ? status : P::Unmarshal(r, std::get<N>(values)),
          decoded += SUCCEEDED(status) ? 1 : 0),
         ...);
        if (SUCCEEDED(status)) {
            try {
                *result = (self->*Fn)(P::Arg(std::get<N>(values))...);
            } catch (...) {
                status = RPC_E_SERVERFAULT;
            }
        }
        if (SUCCEEDED(status)) ((status = FAILED(status) ? status : P::Marshal(w, std::get<N>(values))), ...);
        ((N < decoded ? P::Kind::Free(std::get<N>(values)) : void()), ...);
        return status;
    }
};

// Specialised for each remote interface, with `using Methods = std::tuple<Method<...>, ...>;`.
template <class I>
struct InterfaceTable;

class ProxyBase {
  public:
    virtual ~ProxyBase() = default;
    virtual void* Interface() = 0;
};

// Base of an interface proxy: QueryInterface, AddRef and Release belong to the owner, so every
// interface of one remote object shares one identity and one count.
template <class I>
class InterfaceProxy : public I, public ProxyBase {
  public:
    explicit InterfaceProxy(ProxyOwner& owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_.OwnerQueryInterface(riid, ppv); }
    ULONG AddRef() override { return owner_.OwnerAddRef(); }
    ULONG Release() override { return owner_.OwnerRelease(); }
    void* Interface() override { return static_cast<I*>(this); }

  protected:
    template <size_t N, class... A>
    HRESULT Call(A&&... args) {
        using M = std::tuple_element_t<N, typename InterfaceTable<I>::Methods>;
        return M::Call(owner_, hx_uuidof<I>(), static_cast<uint16_t>(N), std::forward<A>(args)...);
    }

  private:
    ProxyOwner& owner_;
};

// What the run time knows of one remote interface.
struct InterfaceEntry {
    IID iid;
    size_t methods;
    size_t (*ins)(uint16_t method);
    size_t (*outs)(uint16_t method);
    // `object` answers the interface (already queried for it).
    HRESULT (*stub)(void* object, uint16_t method, WireReader& r, WireWriter& w, HRESULT* result);
    std::unique_ptr<ProxyBase> (*makeProxy)(ProxyOwner& owner);
};

HX_COM_API void RegisterInterface(const InterfaceEntry& entry);

namespace detail {
template <class I, class Tuple, size_t... N>
constexpr InterfaceEntry MakeEntry(std::unique_ptr<ProxyBase> (*makeProxy)(ProxyOwner&),
                                   std::index_sequence<N...>) {
    InterfaceEntry e{};
    e.iid = hx_uuidof<I>();
    e.methods = sizeof...(N);
    e.ins = [](uint16_t m) {
        constexpr size_t table[] = {std::tuple_element_t<N, Tuple>::kIns..., 0};
        return table[m];
    };
    e.outs = [](uint16_t m) {
        constexpr size_t table[] = {std::tuple_element_t<N, Tuple>::kOuts..., 0};
        return table[m];
    };
    e.stub = [](void* object, uint16_t m, WireReader& r, WireWriter& w, HRESULT* result) {
        using StubFn = HRESULT (*)(I*, WireReader&, WireWriter&, HRESULT*);
        static constexpr StubFn table[] = {&std::tuple_element_t<N, Tuple>::template Stub<I>..., nullptr};
        return table[m](static_cast<I*>(object), r, w, result);
    };
    e.makeProxy = makeProxy;
    return e;
}
}  // namespace detail

template <class I, class Proxy>
struct InterfaceRegistration {
    InterfaceRegistration() {
        using Methods = typename InterfaceTable<I>::Methods;
        RegisterInterface(detail::MakeEntry<I, Methods>(
            [](ProxyOwner& owner) -> std::unique_ptr<ProxyBase> { return std::make_unique<Proxy>(owner); },
            std::make_index_sequence<std::tuple_size_v<Methods>>{}));
    }
};

// ---- Named sections across users ------------------------------------------------------------------
// A process that creates named sections (platform/shm.h) serves read-only descriptors of them to a
// connected peer that may not open their names itself (another user). Each connection gets each
// section once; the peer keeps the descriptor for later opens of the same name.
}  // namespace platform::com::remote

struct IHxSectionSource : IUnknown {
    // `name` is the section's shared-memory object name ("/hx...."). E_ACCESSDENIED for a section
    // this connection was given before; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for one this process
    // does not hold; E_INVALIDARG for a null name.
    virtual HRESULT OpenSection(BSTR name, int* fd) = 0;

protected:
    ~IHxSectionSource() = default;
};
HX_DEFINE_IID(IHxSectionSource, 0x0B7D5E2C, 0x6A41, 0x4F93, 0x9E, 0x28, 0xD1, 0x47, 0x3A, 0x6C, 0x85, 0x10);

template <>
struct platform::com::remote::InterfaceTable<IHxSectionSource> {
    using Methods = std::tuple<Method<&IHxSectionSource::OpenSection, In<Bstr>, Out<Fd>>>;
};

namespace platform::com::remote {

// Server side: this process's source, a reference for the caller. A server answers
// QueryInterface(IID_IHxSectionSource) on the object it offers with it.
HX_COM_API HRESULT GetSectionSource(IHxSectionSource** source);

// Client side: names this process may not open are asked of `source` (a proxy of the server's
// source; a reference is kept). Null stops asking and drops the descriptors kept.
HX_COM_API void UseSectionSource(IHxSectionSource* source);
// Client side, the same with the source of the local server of `clsid`: its class is created for
// IID_IHxSectionSource only when a name first needs it (a client that may open every name never
// asks), and again once that server has gone. GUID_NULL stops asking.
HX_COM_API void UseSectionSourceOf(REFCLSID clsid);

}  // namespace platform::com::remote
