#pragma once
// What the pool tests and their client program share.
//
// A test interface through which a client process locks and unlocks blocks of a pool in the
// service process. The service object calls the buffer's Lock and UnLock while it serves the
// client's call, as the frame buffer's own stub does.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "platform/comremote.h"
#include "platform/shm.h"

struct ITestBlockLocker : IUnknown {
    virtual HRESULT LockBlock(int32_t index) = 0;
    virtual HRESULT UnlockBlock(int32_t index) = 0;

protected:
    ~ITestBlockLocker() = default;
};
HX_DEFINE_IID(ITestBlockLocker, 0x3C0F7B61, 0x92D4, 0x4E1A, 0xB5, 0x0E, 0x6A, 0x11, 0x2F, 0x84, 0xC9, 0x07);

template <>
struct platform::com::remote::InterfaceTable<ITestBlockLocker> {
    using Methods = std::tuple<Method<&ITestBlockLocker::LockBlock, In<I32>>,
                               Method<&ITestBlockLocker::UnlockBlock, In<I32>>>;
};

class TestBlockLockerProxy final : public platform::com::remote::InterfaceProxy<ITestBlockLocker> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT LockBlock(int32_t index) override { return Call<0>(index); }
    HRESULT UnlockBlock(int32_t index) override { return Call<1>(index); }
};

// One private runtime folder (section lists) per test program, chosen before the first section and
// inherited by the programs the tests start.
inline void UsePrivateRuntimeFolder() {
    static const bool chosen = [] {
        static std::string folder = (std::filesystem::temp_directory_path() / "hx_pool_test_XXXXXX").string();
        static const pid_t owner = ::getpid();
        if (!::mkdtemp(folder.data()) || ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1) != 0) return false;
        // Gone with the program, and with it the sections of the children the tests killed.
        std::atexit([] {
            if (::getpid() != owner) return;
            platform::CleanStaleSections();
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return true;
    }();
    (void)chosen;
}
