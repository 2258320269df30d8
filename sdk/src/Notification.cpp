// The data-access notification: counts of image and audio data accesses sent to the user's monitor
// at most once per half second, while the monitor's mutex exists; and the notification names.
#include <cstring>

#include "Log.h"
#include "Session.h"
#include "Text.h"
#include "platform/account.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/synch.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

// Counts data accesses per kind in a record laid out at start-up and passes the counts on to a
// listening monitor through a mailslot. PrepareNotification must run first: it fixes the header,
// places the counters behind the two texts and sets the send interval, and until then accesses are
// ignored. Each access adds to its counter without a lock, and the first one after the interval
// takes m_notifyLock, empties the counters into a message and writes it. No timer runs, so counts
// left after the last access stay unsent. Name ids are a separate table under the same lock.
constexpr char kLogSource[] = "_studio/core/session/src/session";
constexpr uint32_t kMagic = 0x30544E50;  // 'PNT0'
constexpr char16_t kMonitorMutex[] = u"kztnotification_run_mutex";
constexpr size_t kTextRoom = 1024;  // code units of the user name and of the path, with the NUL

void put32(uint8_t* record, size_t offset, uint32_t value) { std::memcpy(record + offset, &value, sizeof value); }

int64_t ticksNow() {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

}  // namespace

std::u16string Session::UserName() const {
    if (m_origin.user) return *m_origin.user;
    char16_t name[kTextRoom] = {};
    DWORD size = kTextRoom;
    return GetUserNameW(name, &size) ? std::u16string(TextOf(name)) : std::u16string();
}

// Fields 16 to 28 are offsets in 2-byte units: user name, path, counters and end. A 3-unit name
// and a 10-unit path give 24, 28, 39 and 55, so the message has 110 bytes and the counters start
// at byte 78. The memset supplies the NUL after each text. With both texts at 1023 units the
// message takes 4176 bytes, which m_record must hold.
void Session::PrepareNotification() {
    std::lock_guard lock(m_notifyLock);
    std::memset(m_record, 0, sizeof m_record);
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    m_halfSecond = frequency.QuadPart / 2;
    m_lastSend = 0;

    const std::u16string user = UserName().substr(0, kTextRoom - 1);
    char16_t program[kTextRoom] = {};
    if (m_origin.program)
        CopyText(program, std::u16string_view(*m_origin.program).substr(0, kTextRoom - 1));
    else
        GetModuleFileNameW(nullptr, program, kTextRoom);
    const std::u16string_view path = TextOf(program).substr(0, kTextRoom - 1);
    const uint32_t lu = static_cast<uint32_t>(user.size());
    const uint32_t lp = static_cast<uint32_t>(path.size());
    put32(m_record, 0, kMagic);
    put32(m_record, 4, 256);
    put32(m_record, 8, GetCurrentProcessId());
    m_messageSize = 2 * (lu + lp + 42);
    put32(m_record, 12, m_messageSize);
    put32(m_record, 16, 24);
    put32(m_record, 20, lu + 25);
    put32(m_record, 24, lu + lp + 26);
    put32(m_record, 28, lu + lp + 42);
    std::memcpy(m_record + 48, user.data(), 2 * lu);
    std::memcpy(m_record + 50 + 2 * lu, path.data(), 2 * lp);
    m_counters = reinterpret_cast<uint16_t*>(m_record + 52 + 2 * (lu + lp));
    OpenMailslot();
}

// Both callers hold m_notifyLock. A failed open is stored as null, because the other methods test
// m_mailslot for null, and the next send tries again.
void Session::OpenMailslot() {
    const std::u16string name = u"\\\\.\\mailslot\\" + UserName() + u"\\pnt_mailslot";
    HANDLE slot = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    m_mailslot = slot == INVALID_HANDLE_VALUE ? nullptr : slot;
}

void Session::CloseMailslot() {
    std::lock_guard lock(m_notifyLock);
    if (m_mailslot) CloseHandle(m_mailslot);
    m_mailslot = nullptr;
}

std::vector<uint8_t> Session::TakeMessage() {
    // Only the header is copied in bulk; the counters may be changing in other threads, so they
    // are read atomically one by one.
    const size_t counters = reinterpret_cast<uint8_t*>(m_counters) - m_record;
    std::vector<uint8_t> message(m_record, m_record + counters);
    message.resize(m_messageSize);
    for (size_t kind = 0; kind < 16; ++kind) {
        // Each count moves whole into this message or stays for the next.
        const uint16_t count = std::atomic_ref<uint16_t>(m_counters[kind]).exchange(0);
        std::memcpy(message.data() + counters + 2 * kind, &count, sizeof count);
    }
    return message;
}

kztStatus Session::NotifyDataAccess(int32_t kind) {
    if (!m_counters) return KZT_STATUS_NO_ERROR;  // start-up has not prepared the record
    // The unsigned cast also rejects negative kinds. A kind outside 0 to 15 is not counted but can
    // still trigger a send.
    if (static_cast<uint32_t>(kind) < 16) std::atomic_ref<uint16_t>(m_counters[kind]).fetch_add(1);
    const int64_t now = ticksNow();
    if (now - m_lastSend.load() <= m_halfSecond) return KZT_STATUS_NO_ERROR;

    std::lock_guard lock(m_notifyLock);
    if (now - m_lastSend.load() <= m_halfSecond) return KZT_STATUS_NO_ERROR;  // another thread sent meanwhile
    // The mutex is only probed for existence. Its handle is closed at once, since an open handle
    // would keep the mutex alive after the monitor has gone.
    if (HANDLE monitor = OpenMutexW(SYNCHRONIZE, FALSE, kMonitorMutex)) {
        if (!m_mailslot) OpenMailslot();
        CloseHandle(monitor);
    } else if (m_mailslot) {
        CloseHandle(m_mailslot);
        m_mailslot = nullptr;
    }
    // The counters are emptied even without a mailslot, so a monitor that starts later does not
    // receive old counts.
    const std::vector<uint8_t> message = TakeMessage();
    if (m_mailslot) {
        DWORD written = 0;
        WriteFile(m_mailslot, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    }
    m_lastSend = now;
    return KZT_STATUS_NO_ERROR;
}

uint32_t Session::QueryNameId(const char16_t* name) {
    if (!name) return 0;
    std::lock_guard lock(m_notifyLock);
    const std::u16string key(name);
    auto found = m_nameIds.find(key);
    if (found != m_nameIds.end()) return found->second;
    // Ids follow the order of first queries, not the text: the first name gets 0x349A25D0, the
    // second 0x349A25D1. Null gives 0 and is not stored.
    const uint32_t id = 0x349A25D0u + static_cast<uint32_t>(m_nameIds.size());
    m_nameIds.emplace(key, id);
    return id;
}
