#pragma once
// Service interfaces kept in the process's global interface table. A holder's registration is made
// by a registration worker that joins the multithreaded apartment and stays parked there until the
// last copy of the holder lets it go, so the registration (and the apartment, with its proxies and
// callback objects) outlives whichever thread first had the pointer.
//
// Threads: get may run on any number of threads at once. reset may run on any thread; it blocks until
// its worker has registered. Each holder serialises reset against get with its own lock, so a holder
// may be reset while other threads use it. Copies share the registration (the worker and its
// keep-alive) but not the lock. Destroying the last copy waits until the worker has revoked its
// registration and left the apartment.

#include <cstdint>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "client/service/CoInitializeGuard.h"
#include "kiv/CoreTypes.h"
#include "service/ZtServiceMavo.h"

namespace kiv::com {

// The interface's name as the holder's failure texts give it.
template <class I>
struct GitInterfaceName;
template <>
struct GitInterfaceName<IZt3dCamera> {
    static constexpr const char* value = "IZt3dCamera";
};
template <>
struct GitInterfaceName<IZt3dDevice> {
    static constexpr const char* value = "IZt3dDevice";
};
template <>
struct GitInterfaceName<IZt3dActiveStream> {
    static constexpr const char* value = "IZt3dActiveStream";
};
template <>
struct GitInterfaceName<IZt3dClientStreamingUpdatesSubscription> {
    static constexpr const char* value = "IZt3dClientStreamingUpdatesSubscription";
};

namespace detail {

// What every instance of the holder shares: the registration over IUnknown and an interface id.
class GitHolder {
  public:
    GitHolder(const IID& iid, const char* name) noexcept : m_iid(iid), m_name(name) {}
    GitHolder(const GitHolder& other);
    GitHolder& operator=(const GitHolder& other);
    ~GitHolder() = default;

    // `itf` answers the holder's interface; the caller keeps its own reference.
    void Reset(IUnknown* itf);
    // The holder's interface with a reference the caller owns; the calling thread's initialisation
    // goes to `guard`.
    void* Get(CoInitializeGuard& guard) const;

    // The failure texts of this instance.
    std::string GetGitText() const;
    std::string ResetText() const;
    std::string GetText() const;

  private:
    friend struct Worker;

    mutable std::shared_mutex m_mutex;  // shared by get, exclusive for reset and assignment
    const IID& m_iid;
    const char* m_name;
    DWORD m_cookie = 0;                 // GUARDED_BY(m_mutex); written by the worker during reset
    std::shared_future<void> m_worker;  // GUARDED_BY(m_mutex)
    std::shared_ptr<void> m_keepAlive;  // GUARDED_BY(m_mutex); its deleter ends the worker
};

}  // namespace detail

template <class I, const IID& Iid>
class CComGitPtr {
  public:
    CComGitPtr() noexcept : m_holder(Iid, GitInterfaceName<I>::value) {}

    // Registers `itf` through a new worker; an earlier registration ends once the new one stands.
    // Throws quorin::win32::Win32Exception (the table's or the worker's failure); a failed reset
    // leaves the holder as it was.
    void reset(std::shared_ptr<I> itf) { m_holder.Reset(itf.get()); }

    // The interface for one call on this thread, and the initialisation made for it. Destroying the
    // pair uninitialises first and then releases the interface. A holder that was never reset throws
    // the table's error.
    std::pair<std::shared_ptr<I>, CoInitializeGuard> get() const {
        CoInitializeGuard guard(E_FAIL);
        auto* itf = static_cast<I*>(m_holder.Get(guard));
        return {std::shared_ptr<I>(itf, Releaser{}), std::move(guard)};
    }

  private:
    detail::GitHolder m_holder;
};

}  // namespace kiv::com
