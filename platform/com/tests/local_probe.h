#pragma once
// The class of the local-server tests: its interface, table and proxy, and (in the server program)
// its objects and class object. Shared by the test, the server program and the client program.

#include "platform/comobject.h"
#include "platform/comremote.h"
#include "platform/comserver.h"

struct ILocalProbe : IUnknown {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    // The serving process's id and its server lock count.
    virtual HRESULT Process(LONG* pid, LONG* locks) = 0;
    // The caller's process and user ids, as the server sees them.
    virtual HRESULT Caller(ULONG* pid, ULONG* uid) = 0;

  protected:
    ~ILocalProbe() = default;
};
HX_DEFINE_IID(ILocalProbe, 0x7C2E5A10, 0x4B1D, 0x4F7A, 0x8E, 0x61, 0x0D, 0x3C, 0x52, 0x9B, 0x44, 0x01);

inline constexpr CLSID CLSID_LocalProbe = {
    0x7C2E5A10, 0x4B1D, 0x4F7A, {0x8E, 0x61, 0x0D, 0x3C, 0x52, 0x9B, 0x44, 0x10}};

template <>
struct platform::com::remote::InterfaceTable<ILocalProbe> {
    using Methods = std::tuple<Method<&ILocalProbe::Add, In<I32>, In<I32>, Out<I32>>,
                               Method<&ILocalProbe::Process, Out<I32>, Out<I32>>,
                               Method<&ILocalProbe::Caller, Out<U32>, Out<U32>>>;
};

class LocalProbeProxy final : public platform::com::remote::InterfaceProxy<ILocalProbe> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Add(LONG a, LONG b, LONG* sum) override { return Call<0>(a, b, sum); }
    HRESULT Process(LONG* pid, LONG* locks) override { return Call<1>(pid, locks); }
    HRESULT Caller(ULONG* pid, ULONG* uid) override { return Call<2>(pid, uid); }
};

// The server's class object: each object it makes holds a server lock, and so does each LockServer.
IClassFactory* NewLocalProbeFactory();

void RegisterLocalProbe();
