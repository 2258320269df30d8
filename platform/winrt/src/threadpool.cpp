// The thread pool: four workers, started on first use, that run queued work items in order of
// queueing. An item's handler is released as soon as the item has run.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/winrt_threading.h"

namespace platform::winrt::detail {

namespace {

using namespace ABI::Windows::Foundation;
using ABI::Windows::System::Threading::IThreadPoolStatics;
using ABI::Windows::System::Threading::IWorkItemHandler;

class Action final : public RuntimeObject<IAsyncAction> {
public:
    Action() : RuntimeObject(u"Windows.Foundation.IAsyncAction") {}
    HRESULT get_Status(AsyncStatus* status) override {
        if (!status) return E_POINTER;
        *status = status_.load(std::memory_order_acquire);
        return S_OK;
    }
    HRESULT get_ErrorCode(HRESULT* errorCode) override {
        if (!errorCode) return E_POINTER;
        *errorCode = error_.load(std::memory_order_acquire);
        return S_OK;
    }
    void Finish(HRESULT hr) {
        error_.store(hr, std::memory_order_release);
        status_.store(SUCCEEDED(hr) ? AsyncStatus_Completed : AsyncStatus_Error, std::memory_order_release);
    }

private:
    std::atomic<AsyncStatus> status_{AsyncStatus_Started};
    std::atomic<HRESULT> error_{S_OK};
};

struct Item {
    ATL::CComPtr<IWorkItemHandler> handler;
    ATL::CComPtr<Action> action;
};

class Pool {
public:
    static constexpr int kWorkers = 4;

    void Queue(Item item) {
        std::lock_guard lock(mutex_);
        if (workers_.empty())
            for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
        items_.push_back(std::move(item));
        wake_.notify_one();
    }

    void WaitIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return items_.empty() && running_ == 0; });
    }

private:
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !items_.empty(); });
            Item item = std::move(items_.front());
            items_.pop_front();
            ++running_;
            lock.unlock();
            HRESULT hr;
            try {
                hr = item.handler->Invoke(item.action);
            } catch (...) {
                hr = E_UNEXPECTED;  // a handler that lets an exception out
            }
            item.action->Finish(hr);
            item = Item{};  // what the handler captured goes now, not with the next item
            lock.lock();
            if (--running_ == 0 && items_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Item> items_;             // guarded by mutex_
    int running_ = 0;                    // guarded by mutex_
    std::vector<std::thread> workers_;   // guarded by mutex_; never joined, the pool lives for the process
};

Pool& ThePool() {
    static auto* pool = new Pool();  // never destroyed: items may run while the process exits
    return *pool;
}

class ThreadPoolStatics final : public Statics<IThreadPoolStatics> {
public:
    ThreadPoolStatics() : RuntimeObject(u"Windows.System.Threading.ThreadPool") {}
    HRESULT RunAsync(IWorkItemHandler* handler, IAsyncAction** operation) override {
        if (!handler || !operation) return E_POINTER;
        *operation = nullptr;
        try {
            Item item{ATL::CComPtr<IWorkItemHandler>(handler), ATL::CComPtr<Action>()};
            item.action.Attach(new Action());
            *operation = item.action.p;
            (*operation)->AddRef();
            ThePool().Queue(std::move(item));
        } catch (...) {
            if (*operation) (*operation)->Release();
            *operation = nullptr;
            return CurrentExceptionHResult();
        }
        return S_OK;
    }
};

}  // namespace

HRESULT MakeThreadPoolStatics(IInspectable** factory) { return MakeInspectable<ThreadPoolStatics>(factory); }

}  // namespace platform::winrt::detail

namespace platform::winrt {

void WaitThreadPoolIdle() { detail::ThePool().WaitIdle(); }

}  // namespace platform::winrt
