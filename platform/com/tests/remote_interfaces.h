#pragma once
// Test interfaces of the remote run time, their tables and proxies, and the objects that serve them.
// Shared by the in-process tests and the peer program of the two-process tests.

#include <atomic>

#include "platform/comobject.h"
#include "platform/comremote.h"

enum TestColour : int32_t {
    kTestRed = 1,
    kTestGray16 = 0x1005,
    kTestLargest = 32767,
    kTestFourCC = 0x30305949,
};

struct TestRecord {
    int32_t a;
    uint32_t b;
    float c;
    char16_t name[8];
};

// One method per parameter kind and direction.
struct ITestKinds : IUnknown {
    virtual HRESULT EchoI32(LONG in, LONG* out) = 0;
    virtual HRESULT EchoU32(ULONG in, ULONG* out) = 0;
    virtual HRESULT EchoU64(ULONGLONG in, ULONGLONG* out) = 0;
    virtual HRESULT EchoF32(FLOAT in, FLOAT* out) = 0;
    virtual HRESULT EchoEnum(TestColour in, TestColour* out) = 0;
    // Answers `raw` as the enumeration, and counts its runs.
    virtual HRESULT OutEnum(LONG raw, TestColour* out) = 0;
    virtual HRESULT EchoRecord(TestRecord* in, TestRecord* out) = 0;
    virtual HRESULT EchoRecordByValue(TestRecord in, TestRecord* out) = 0;
    // `zeroed` tells whether the [out] record held only zeros when the method began.
    virtual HRESULT PeekRecord(TestRecord* out, LONG* zeroed) = 0;
    virtual HRESULT EchoBstr(BSTR in, BSTR* out) = 0;
    virtual HRESULT EchoVariant(VARIANT in, VARIANT* out) = 0;
    // Replaces the value with a VT_BSTR "seen".
    virtual HRESULT SwapVariant(VARIANT* value) = 0;
    // Doubles the value.
    virtual HRESULT DoubleInt(LONG* value) = 0;
    // Answers a new descriptor of the same file, and the first byte read from it.
    virtual HRESULT EchoFd(int in, LONG* firstByte, int* out) = 0;
    virtual HRESULT Throw() = 0;
    virtual HRESULT Runs(LONG* outEnumRuns) = 0;

  protected:
    ~ITestKinds() = default;
};
HX_DEFINE_IID(ITestKinds, 0x5D1C7E20, 0x3A44, 0x4B8E, 0x91, 0x0F, 0x6A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01);

// Identity, reference counts, callbacks, nesting and rundown.
struct ITestNode : IUnknown {
    virtual HRESULT Tag(LONG* tag) = 0;
    virtual HRESULT Keep(ITestNode* node) = 0;  // keeps a reference; null drops it
    virtual HRESULT GetKept(ITestNode** node) = 0;
    virtual HRESULT Same(ITestNode* a, ITestNode* b, LONG* same) = 0;  // same identity on this side
    virtual HRESULT IsSelf(ITestNode* node, LONG* self) = 0;
    virtual HRESULT Refs(LONG* refs) = 0;  // this object's count, with the call's own references
    virtual HRESULT Make(LONG tag, ITestNode** node) = 0;
    // depth 0: the tag; otherwise peer->Nest(this, depth - 1).
    virtual HRESULT Nest(ITestNode* peer, LONG depth, LONG* result) = 0;
    // Registers a rundown action, then waits (at most 10 s) until it ran or Release was called.
    virtual HRESULT Block() = 0;
    virtual HRESULT Unblock() = 0;
    // Starts a thread of this process that calls target->Block().
    virtual HRESULT CallLater(ITestNode* target) = 0;
    // Objects alive, rundown actions run and Block calls begun in this process.
    virtual HRESULT Stats(LONG* live, LONG* rundowns, LONG* blocked) = 0;

  protected:
    ~ITestNode() = default;
};
HX_DEFINE_IID(ITestNode, 0x5D1C7E20, 0x3A44, 0x4B8E, 0x91, 0x0F, 0x6A, 0x2B, 0x3C, 0x4D, 0x5E, 0x02);

namespace remote = platform::com::remote;

template <>
struct platform::com::remote::InterfaceTable<ITestKinds> {
    using Methods = std::tuple<
        Method<&ITestKinds::EchoI32, In<I32>, Out<I32>>, Method<&ITestKinds::EchoU32, In<U32>, Out<U32>>,
        Method<&ITestKinds::EchoU64, In<U64>, Out<U64>>, Method<&ITestKinds::EchoF32, In<F32>, Out<F32>>,
        Method<&ITestKinds::EchoEnum, In<Enum16<TestColour>>, Out<Enum16<TestColour>>>,
        Method<&ITestKinds::OutEnum, In<I32>, Out<Enum16<TestColour>>>,
        Method<&ITestKinds::EchoRecord, In<Record<TestRecord>>, Out<Record<TestRecord>>>,
        Method<&ITestKinds::EchoRecordByValue, ByValue<Record<TestRecord>>, Out<Record<TestRecord>>>,
        Method<&ITestKinds::PeekRecord, Out<Record<TestRecord>>, Out<I32>>,
        Method<&ITestKinds::EchoBstr, In<Bstr>, Out<Bstr>>,
        Method<&ITestKinds::EchoVariant, In<Variant>, Out<Variant>>,
        Method<&ITestKinds::SwapVariant, InOut<Variant>>, Method<&ITestKinds::DoubleInt, InOut<I32>>,
        Method<&ITestKinds::EchoFd, In<Fd>, Out<I32>, Out<Fd>>, Method<&ITestKinds::Throw>,
        Method<&ITestKinds::Runs, Out<I32>>>;
};

template <>
struct platform::com::remote::InterfaceTable<ITestNode> {
    using Methods = std::tuple<
        Method<&ITestNode::Tag, Out<I32>>, Method<&ITestNode::Keep, In<Iface<ITestNode>>>,
        Method<&ITestNode::GetKept, Out<Iface<ITestNode>>>,
        Method<&ITestNode::Same, In<Iface<ITestNode>>, In<Iface<ITestNode>>, Out<I32>>,
        Method<&ITestNode::IsSelf, In<Iface<ITestNode>>, Out<I32>>, Method<&ITestNode::Refs, Out<I32>>,
        Method<&ITestNode::Make, In<I32>, Out<Iface<ITestNode>>>,
        Method<&ITestNode::Nest, In<Iface<ITestNode>>, In<I32>, Out<I32>>, Method<&ITestNode::Block>,
        Method<&ITestNode::Unblock>, Method<&ITestNode::CallLater, In<Iface<ITestNode>>>,
        Method<&ITestNode::Stats, Out<I32>, Out<I32>, Out<I32>>>;
};

class TestKindsProxy final : public remote::InterfaceProxy<ITestKinds> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT EchoI32(LONG in, LONG* out) override { return Call<0>(in, out); }
    HRESULT EchoU32(ULONG in, ULONG* out) override { return Call<1>(in, out); }
    HRESULT EchoU64(ULONGLONG in, ULONGLONG* out) override { return Call<2>(in, out); }
    HRESULT EchoF32(FLOAT in, FLOAT* out) override { return Call<3>(in, out); }
    HRESULT EchoEnum(TestColour in, TestColour* out) override { return Call<4>(in, out); }
    HRESULT OutEnum(LONG raw, TestColour* out) override { return Call<5>(raw, out); }
    HRESULT EchoRecord(TestRecord* in, TestRecord* out) override { return Call<6>(in, out); }
    HRESULT EchoRecordByValue(TestRecord in, TestRecord* out) override { return Call<7>(in, out); }
    HRESULT PeekRecord(TestRecord* out, LONG* zeroed) override { return Call<8>(out, zeroed); }
    HRESULT EchoBstr(BSTR in, BSTR* out) override { return Call<9>(in, out); }
    HRESULT EchoVariant(VARIANT in, VARIANT* out) override { return Call<10>(in, out); }
    HRESULT SwapVariant(VARIANT* value) override { return Call<11>(value); }
    HRESULT DoubleInt(LONG* value) override { return Call<12>(value); }
    HRESULT EchoFd(int in, LONG* firstByte, int* out) override { return Call<13>(in, firstByte, out); }
    HRESULT Throw() override { return Call<14>(); }
    HRESULT Runs(LONG* runs) override { return Call<15>(runs); }
};

class TestNodeProxy final : public remote::InterfaceProxy<ITestNode> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Tag(LONG* tag) override { return Call<0>(tag); }
    HRESULT Keep(ITestNode* node) override { return Call<1>(node); }
    HRESULT GetKept(ITestNode** node) override { return Call<2>(node); }
    HRESULT Same(ITestNode* a, ITestNode* b, LONG* same) override { return Call<3>(a, b, same); }
    HRESULT IsSelf(ITestNode* node, LONG* self) override { return Call<4>(node, self); }
    HRESULT Refs(LONG* refs) override { return Call<5>(refs); }
    HRESULT Make(LONG tag, ITestNode** node) override { return Call<6>(tag, node); }
    HRESULT Nest(ITestNode* peer, LONG depth, LONG* result) override { return Call<7>(peer, depth, result); }
    HRESULT Block() override { return Call<8>(); }
    HRESULT Unblock() override { return Call<9>(); }
    HRESULT CallLater(ITestNode* target) override { return Call<10>(target); }
    HRESULT Stats(LONG* live, LONG* rundowns, LONG* blocked) override {
        return Call<11>(live, rundowns, blocked);
    }
};

// The object behind both interfaces (one identity), in the test and in the peer program.
class TestNode final : public platform::com::Object<ITestNode, ITestKinds> {
  public:
    explicit TestNode(LONG tag);
    ~TestNode() override;

    // Also answers IHxSectionSource with the process's source, as a server's offered object does.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    using Object::QueryInterface;

    HRESULT Tag(LONG* tag) override;
    HRESULT Keep(ITestNode* node) override;
    HRESULT GetKept(ITestNode** node) override;
    HRESULT Same(ITestNode* a, ITestNode* b, LONG* same) override;
    HRESULT IsSelf(ITestNode* node, LONG* self) override;
    HRESULT Refs(LONG* refs) override;
    HRESULT Make(LONG tag, ITestNode** node) override;
    HRESULT Nest(ITestNode* peer, LONG depth, LONG* result) override;
    HRESULT Block() override;
    HRESULT Unblock() override;
    HRESULT CallLater(ITestNode* target) override;
    HRESULT Stats(LONG* live, LONG* rundowns, LONG* blocked) override;

    HRESULT EchoI32(LONG in, LONG* out) override;
    HRESULT EchoU32(ULONG in, ULONG* out) override;
    HRESULT EchoU64(ULONGLONG in, ULONGLONG* out) override;
    HRESULT EchoF32(FLOAT in, FLOAT* out) override;
    HRESULT EchoEnum(TestColour in, TestColour* out) override;
    HRESULT OutEnum(LONG raw, TestColour* out) override;
    HRESULT EchoRecord(TestRecord* in, TestRecord* out) override;
    HRESULT EchoRecordByValue(TestRecord in, TestRecord* out) override;
    HRESULT PeekRecord(TestRecord* out, LONG* zeroed) override;
    HRESULT EchoBstr(BSTR in, BSTR* out) override;
    HRESULT EchoVariant(VARIANT in, VARIANT* out) override;
    HRESULT SwapVariant(VARIANT* value) override;
    HRESULT DoubleInt(LONG* value) override;
    HRESULT EchoFd(int in, LONG* firstByte, int* out) override;
    HRESULT Throw() override;
    HRESULT Runs(LONG* runs) override;

    // Counts of this process.
    static std::atomic<LONG> live;
    static std::atomic<LONG> rundowns;
    static std::atomic<LONG> blocked;

    ULONG Count() {
        AddRef();
        return Release();
    }

  private:
    LONG tag_;
    std::atomic<LONG> outEnumRuns_{0};
    struct State;
    State* state_;
};

// Registers both interfaces in the program that links this.
void RegisterTestInterfaces();
