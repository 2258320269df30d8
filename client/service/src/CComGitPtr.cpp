#include "client/service/CComGitPtr.h"

#include <exception>
#include <mutex>

#include "platform/comptr.h"
#include "platform/synch.h"
#include "service/common/LogUtil.h"
#include "service/common/Win32Exception.h"

namespace kiv::com::detail {

namespace {

using quorin::win32::Win32Exception;

constexpr const char* kWorkerText =
    "lambda "
    "[](std::shared_future<void>)-><unknown-type>::operator()(std::shared_future<void>)-><unknown-type>";
constexpr const char* kDeleterFunction =
    "lambda [](void *)-><unknown-type>::operator()(void *)-><unknown-type>";

// A fresh table object for every use.
ATL::CComPtr<IGlobalInterfaceTable> GetGit(const GitHolder& holder) {
    ATL::CComPtr<IGlobalInterfaceTable> git;
    const HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git));
    if (FAILED(hr)) throw Win32Exception(holder.GetGitText(), hr);
    return git;
}

// What the last owner of a keep-alive runs: wakes the worker that made it, then waits for the
// worker before that one, so at most one worker of a holder outlives a reset.
struct KeepAliveDeleter {
    std::shared_future<void> previous;
    HANDLE stop;

    void operator()(void*) {
        SetEvent(stop);
        if (!previous.valid()) return;
        try {
            previous.get();
        } catch (const std::future_error& e) {
            KZTLoggingService* logger = tqsdk::ModuleLogger();
            if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
                tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, "CComGitPtr", 88, kDeleterFunction,
                                   "std::future_error %d", e.code().value());
        }
    }
};

}  // namespace

// One registration: made from the multithreaded apartment, kept until the keep-alive's last owner
// sets the stop event. The holder is written while its reset waits, under the lock reset holds.
struct Worker {
    static void Run(const DWORD* temporary, GitHolder* holder, std::promise<void>* ready,
                    std::shared_future<void> previous) {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HANDLE stop = nullptr;
        DWORD cookie = 0;
        try {
            stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!stop) throw Win32Exception("CreateEvent failed", GetLastError());
            ATL::CComPtr<IGlobalInterfaceTable> git = GetGit(*holder);
            IUnknown* raw = nullptr;
            HRESULT hr =
                git->GetInterfaceFromGlobal(*temporary, holder->m_iid, reinterpret_cast<void**>(&raw));
            if (FAILED(hr)) throw Win32Exception(kWorkerText, hr);
            const std::shared_ptr<IUnknown> itf(raw, Releaser{});
            hr = git->RegisterInterfaceInGlobal(itf.get(), holder->m_iid, &cookie);
            if (FAILED(hr)) throw Win32Exception(kWorkerText, hr);
            // Only a registration that stands replaces the holder's: a failed one leaves the holder
            // answering from its earlier registration.
            holder->m_cookie = cookie;
            holder->m_keepAlive = std::shared_ptr<void>(nullptr, KeepAliveDeleter{previous, stop});
        } catch (...) {
            ready->set_exception(std::current_exception());
            if (stop) CloseHandle(stop);
            if (init >= 0) CoUninitialize();
            return;
        }
        ready->set_value();

        WaitForSingleObject(stop, INFINITE);
        try {
            GetGit(*holder)->RevokeInterfaceFromGlobal(cookie);
        } catch (const std::exception&) {
            // Nothing to do: the table outlives every registration.
        }
        CloseHandle(stop);
        if (init >= 0) CoUninitialize();
        previous = {};
    }
};

GitHolder::GitHolder(const GitHolder& other) : m_iid(other.m_iid), m_name(other.m_name) {
    std::shared_lock lock(other.m_mutex);
    m_cookie = other.m_cookie;
    m_worker = other.m_worker;
    m_keepAlive = other.m_keepAlive;
}

GitHolder& GitHolder::operator=(const GitHolder& other) {
    if (this == &other) return *this;
    DWORD cookie;
    std::shared_future<void> worker;
    std::shared_ptr<void> keepAlive;
    {
        std::shared_lock lock(other.m_mutex);
        cookie = other.m_cookie;
        worker = other.m_worker;
        keepAlive = other.m_keepAlive;
    }
    {
        std::unique_lock lock(m_mutex);
        m_cookie = cookie;
        std::swap(m_worker, worker);
        std::swap(m_keepAlive, keepAlive);
    }
    // The registration given up here may end now, outside the lock: keep-alive first, then the worker.
    keepAlive.reset();
    worker = {};
    return *this;
}

void GitHolder::Reset(IUnknown* itf) {
    std::unique_lock lock(m_mutex);
    ATL::CComPtr<IGlobalInterfaceTable> git = GetGit(*this);
    DWORD temporary = 0;
    HRESULT hr = git->RegisterInterfaceInGlobal(itf, m_iid, &temporary);
    if (FAILED(hr)) throw Win32Exception(ResetText(), hr);

    std::promise<void> ready;
    std::future<void> registered = ready.get_future();
    const std::shared_future<void> previous = m_worker;
    std::exception_ptr failure;
    try {
        m_worker = std::async(std::launch::async, &Worker::Run, &temporary, this, &ready, previous).share();
        registered.get();
    } catch (...) {
        failure = std::current_exception();
    }
    git->RevokeInterfaceFromGlobal(temporary);
    if (failure) {
        m_worker = previous;  // the failed worker has ended or is ending; the earlier one stays
        std::rethrow_exception(failure);
    }
}

void* GitHolder::Get(CoInitializeGuard& guard) const {
    guard = CoInitializeGuard::Multithreaded();
    std::shared_lock lock(m_mutex);
    ATL::CComPtr<IGlobalInterfaceTable> git = GetGit(*this);
    void* itf = nullptr;
    const HRESULT hr = git->GetInterfaceFromGlobal(m_cookie, m_iid, &itf);
    git.Release();
    if (FAILED(hr)) throw Win32Exception(GetText(), hr);
    return itf;
}

std::string GitHolder::GetGitText() const {
    const std::string name(m_name);
    return "ATL::CComPtr<IGlobalInterfaceTable> kiv::com::CComGitPtr<" + name + ", IID_" + name +
           ">::GetGit<>()";
}

std::string GitHolder::ResetText() const {
    const std::string name(m_name);
    return "void kiv::com::CComGitPtr<" + name + ", IID_" + name + ">::reset<>(std::shared_ptr<" + name +
           ">)";
}

std::string GitHolder::GetText() const {
    const std::string name(m_name);
    return "std::pair<std::shared_ptr<" + name + ">, kiv::com::CoInitializeGuard> kiv::com::CComGitPtr<" +
           name + ", IID_" + name + ">::get<>() const";
}

}  // namespace kiv::com::detail
