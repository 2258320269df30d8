#pragma once
// An in-process client of a capture device for the capture-path tests: every frame block is locked,
// its header and its place in its pool checked, and unlocked again; messages are counted by flag.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "kiv/ActiveStream.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace hx7test {

// One client: every frame block is locked, its header and its place in the pool checked, and
// unlocked again; messages are counted by flag.
class HarnessClient {
  public:
    HarnessClient() {
        handler = std::make_shared<kiv::StreamClientHandler>(
            [this, gate = m_gate](_Zt3dBufferFlag flag) {
                if (!gate->Enter()) return;
                {
                    std::lock_guard lock(m_mutex);
                    m_messages.push_back(flag);
                    m_cv.notify_all();
                }
                gate->Leave();
            },
            [this, gate = m_gate](IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
                if (!gate->Enter()) return;
                OnBuffer(buffer, metadata);
                gate->Leave();
            });
    }
    // A delivery worker may still hold the handler after the stream is gone: callbacks that start
    // later touch nothing of this client, and those running are waited for.
    ~HarnessClient() { m_gate->Close(); }
    bool AwaitFrames(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_frames >= count; });
    }
    bool AwaitMessage(_Zt3dBufferFlag flag) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(m_messages.begin(), m_messages.end(), flag) != m_messages.end();
        });
    }
    size_t Frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    size_t Bad() {
        std::lock_guard lock(m_mutex);
        return m_bad;
    }
    size_t Count(_Zt3dBufferFlag flag) {
        std::lock_guard lock(m_mutex);
        return size_t(std::count(m_messages.begin(), m_messages.end(), flag));
    }

    // The image starts of every block this client was handed.
    std::set<const BYTE*> Images() {
        std::lock_guard lock(m_mutex);
        return m_images;
    }

    // The next frame callbacks wait until Release.
    void Block() {
        std::lock_guard lock(m_mutex);
        m_block = true;
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_block = false;
        m_cv.notify_all();
    }
    bool AwaitBlocked() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_blocked; });
    }
    // Runs inside each frame callback, on the client's delivery worker. Returns once no callback
    // still runs the one before, whose captures the test may then let go.
    void SetReentry(std::function<void()> reentry) {
        std::unique_lock lock(m_mutex);
        m_reentry = std::move(reentry);
        m_cv.wait(lock, [&] { return m_reentering == 0; });
    }

    std::shared_ptr<kiv::StreamClientHandler> handler;
    std::shared_ptr<kiv::ActiveStreamClientBase> stream;
    uint64_t id = 0;

  private:
    void OnBuffer(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
        std::function<void()> reentry;
        {
            std::unique_lock lock(m_mutex);
            if (m_block) {
                m_blocked = true;
                m_cv.notify_all();
                m_cv.wait(lock, [&] { return !m_block; });
            }
            reentry = m_reentry;
            if (reentry) ++m_reentering;
        }
        if (reentry) {
            reentry();
            std::lock_guard lock(m_mutex);
            --m_reentering;
            m_cv.notify_all();
        }
        bool good = buffer && metadata && SUCCEEDED(buffer->Lock());
        if (good) {
            auto* block = dynamic_cast<CZtBufferMavo*>(buffer);
            BYTE* data = nullptr;
            int32_t index = -1, pool = -1;
            uint32_t dataSize = 0, blockSize = 0;
            good = block && SUCCEEDED(block->GetBufferInfo(&data, &index, &pool, &dataSize, &blockSize));
            if (good) {
                uint32_t words[2];
                std::memcpy(words, data, sizeof words);
                good = words[0] == 0 && words[1] == 1 && index == metadata->bufId &&
                       pool == metadata->ctxId &&
                       CZtBufferPoolMavoEx::FindByImageInProcess(data + kZtBlockHeaderSize) == block;
                std::lock_guard lock(m_mutex);
                m_images.insert(data + kZtBlockHeaderSize);
            }
            buffer->UnLock();
        }
        std::lock_guard lock(m_mutex);
        ++m_frames;
        if (!good) ++m_bad;
        m_cv.notify_all();
    }

    struct Gate {
        bool Enter() {
            std::lock_guard lock(mutex);
            if (closed) return false;
            ++running;
            return true;
        }
        void Leave() {
            std::lock_guard lock(mutex);
            if (--running == 0) idle.notify_all();
        }
        void Close() {
            std::unique_lock lock(mutex);
            closed = true;
            idle.wait(lock, [&] { return running == 0; });
        }
        std::mutex mutex;
        std::condition_variable idle;
        bool closed = false;
        size_t running = 0;
    };
    const std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_frames = 0;
    size_t m_bad = 0;
    std::vector<_Zt3dBufferFlag> m_messages;
    bool m_block = false;
    bool m_blocked = false;
    std::function<void()> m_reentry;
    int m_reentering = 0;
    std::set<const BYTE*> m_images;
};

}  // namespace hx7test
