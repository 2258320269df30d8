// Implementation query and creation: the session's interface table, the template matching, first-use
// loading of registry descriptions, creation through the modules' functions, the default scheduler
// and allocator, the instance map and the coordinate system.
#include <cstring>
#include <new>

#include "CaptureV2Converter.h"
#include "ImagePool.h"
#include "Log.h"
#include "Session.h"
#include "Text.h"
#include "platform/process.h"

namespace {

constexpr char kLogSource[] = "_studio/core/session/src/session";

// A cuid of 0 would match a record that has an empty slot, so callers must rule out 0 first, as
// failedTest and QueryImplCUID do.
bool offers(const ImplDesc& desc, uint32_t cuid) {
    return desc.cuids[0] == cuid || desc.cuids[1] == cuid || desc.cuids[2] == cuid || desc.cuids[3] == cuid;
}

// The first test of the template the record fails, as the text logged for it; null when it passes.
const char* failedTest(const ImplDesc& record, const ImplDesc& templat) {
    // Groups are bit masks and one shared bit is enough: a template of 0x6 accepts a record of 0x2
    // and refuses one of 0x8. The subgroup test below works the same way.
    if (templat.group != IMPL_GROUP_ANY && !(record.group & templat.group))
        return "!(itr->table->desc.group & templat->group) && templat->group != IMPL_GROUP_ANY";
    if (templat.subgroup != IMPL_SUBGROUP_ANY && !(record.subgroup & templat.subgroup))
        return "!(itr->table->desc.subgroup & templat->subgroup) && templat->subgroup != IMPL_SUBGROUP_ANY";
    // For algorithm, iuid and vendor a zero in the template makes no demand; another value must be
    // equal, not merely share bits.
    if (templat.algorithm && record.algorithm != templat.algorithm)
        return "itr->table->desc.algorithm != templat->algorithm && templat->algorithm";
    if (templat.iuid && record.iuid != templat.iuid) return "itr->table->desc.iuid != templat->iuid && templat->iuid";
    if (templat.vendor && record.vendor != templat.vendor)
        return "itr->table->desc.vendor != templat->vendor && templat->vendor";
    // One text per template slot, so the log tells which wanted interface was missing. The slot
    // number plays no part in the match itself, since offers looks through all four slots of the
    // record.
    static const char* const kCuidTexts[4] = {
        "templat->cuids[0] && INTERFACE_NOT_SUPPORTED(itr->table->desc, templat->cuids[0])",
        "templat->cuids[1] && INTERFACE_NOT_SUPPORTED(itr->table->desc, templat->cuids[1])",
        "templat->cuids[2] && INTERFACE_NOT_SUPPORTED(itr->table->desc, templat->cuids[2])",
        "templat->cuids[3] && INTERFACE_NOT_SUPPORTED(itr->table->desc, templat->cuids[3])",
    };
    for (int i = 0; i < 4; ++i)
        if (templat.cuids[i] && !offers(record, templat.cuids[i])) return kCuidTexts[i];
    // Merit is a lower bound: a template of 100 accepts 100 and above.
    if (templat.merit && record.merit < templat.merit)
        return "itr->table->desc.merit<templat->merit && templat->merit";
    // The major number must be equal, while the minor number is a minimum. A template of 1.3
    // accepts 1.3 and 1.5 but refuses 1.2 and 2.3; 0.0 skips the test.
    if ((templat.version.major || templat.version.minor) &&
        (record.version.major != templat.version.major || record.version.minor < templat.version.minor))
        return "itr->table->desc.version.major != templat->version.major || "
               "itr->table->desc.version.minor<templat->version.minor";
    // Part of the name is enough: "Cam" finds "Front Cam". The memcmp is a shortcut for identical
    // arrays; when it finds a difference, even one behind the end of the text, the substring
    // search decides.
    const std::u16string_view wanted = TextOf(templat.friendlyName);
    if (!wanted.empty() && std::memcmp(record.friendlyName, templat.friendlyName, sizeof record.friendlyName) != 0 &&
        TextOf(record.friendlyName).find(wanted) == std::u16string_view::npos)
        return "!wcsstr(itr->table->desc.friendlyName,templat->friendlyName)";
    return nullptr;
}

// Restores the thread's error mode on every way out.
class ErrorModeScope {
public:
    // The previous mode goes into m_previous for the destructor. With SEM_FAILCRITICALERRORS the
    // system reports critical errors to the caller instead of stopping the thread with a message
    // box. The mode belongs to the thread, so the scope must end on the thread that began it.
    ErrorModeScope() { SetThreadErrorMode(SEM_FAILCRITICALERRORS, &m_previous); }
    ~ErrorModeScope() { SetThreadErrorMode(m_previous, nullptr); }
    // A copy would set the previous mode a second time, at the end of its own life.
    ErrorModeScope(const ErrorModeScope&) = delete;
    ErrorModeScope& operator=(const ErrorModeScope&) = delete;

private:
    DWORD m_previous = 0;
};

// Null means that the object has no counting interface, which CreateImpl2 takes as a sign that it
// cannot be shared.
KZTAddRef* addRefOf(KZTBase* object) { return static_cast<KZTAddRef*>(object->QueryInstance(KZTAddRef::CUID)); }

}  // namespace

// The casts matter because the bases of a class with several interfaces can lie at different
// addresses, and void* drops the type: the caller must cast the result back to exactly the
// interface it asked for. No reference is added here, and an unknown cuid gives null.
void* Session::QueryInstance(uint32_t cuid) {
    switch (cuid) {
        case 0:
        case KZTSession::CUID: return static_cast<KZTSession*>(this);
        case KZTSessionService::CUID: return static_cast<KZTSessionService*>(this);
        // The call with a null instance serves to build the default objects; its status is ignored
        // because it ends in KZT_STATUS_HANDLE_INVALID even when they exist. If the scheduler
        // could not be made, the answer is null.
        case kztCuid::KZTSchedulerService: {
            CreateImpl(nullptr, 0, 0, nullptr);
            std::lock_guard lock(m_implLock);
            return m_defaultScheduler;
        }
        case KZTAddRef::CUID: return static_cast<KZTAddRef*>(this);
        case KZTMetadata::CUID: return static_cast<KZTMetadata*>(this);
        case KZTMetadataInternal::CUID: return static_cast<KZTMetadataInternal*>(this);
        case KZTDataAccessNotification::CUID: return static_cast<KZTDataAccessNotification*>(this);
        case SDKPaths::CUID: return static_cast<SDKPaths*>(this);
        default: return nullptr;
    }
}

KZTSession::ImplVersion Session::QueryVersion() {
    KZT_LOG(tqsdk::LOG_DEBUG, "version.major = %d", m_version.major);
    KZT_LOG(tqsdk::LOG_DEBUG, "version.minor = %d", m_version.minor);
    return m_version;
}

// Completes a record known so far from the registry: loads its module, finds the matching entry in
// the module's export chain and copies the function and suid from it. The registry's description
// stays in force. Without a match createInstance remains null, and QueryImplCUID passes the record
// over.
void Session::ResolveEntry(ImplList& record) {
    LoadDLLWithDependencies(record.module);
    HMODULE handle = nullptr;
    {
        // The handle is copied under the module lock, which is then let go before the module's
        // table is walked.
        std::lock_guard lock(m_moduleLock);
        handle = record.module->handle;
    }
    const DLLExportTable* chain = kztGetExportTable(handle);
    const ImplDesc& mine = record.entry.desc;
    ForEachTableEntry(chain, [&](const DLLExportTable* entry) {
        const ImplDesc& theirs = entry->desc;
        // Either an equal iuid or an equal name identifies the entry; it is skipped when both
        // differ.
        if (theirs.iuid != mine.iuid && TextOf(theirs.friendlyName) != TextOf(mine.friendlyName)) return;
        record.entry.createInstance = entry->createInstance;
        record.entry.suid = entry->suid;
        // The rest is diagnosis for developers: differences are logged and change nothing in the
        // record.
        if (!(m_flags & kDeveloperMode)) return;
        // Both values are widened to 64 bits, so that one helper can compare and print signed and
        // unsigned fields alike.
        auto differs = [](const char* field, int64_t module, int64_t registry) {
            if (module != registry)
                KZT_LOG(tqsdk::LOG_WARN, "!!! Different values in DLL description table and registry : %s = '%lld' vs '%lld'",
                        field, static_cast<long long>(module), static_cast<long long>(registry));
        };
        differs("group", theirs.group, mine.group);
        differs("subgroup", theirs.subgroup, mine.subgroup);
        differs("algorithm", theirs.algorithm, mine.algorithm);
        differs("iuid", theirs.iuid, mine.iuid);
        differs("version.major", theirs.version.major, mine.version.major);
        differs("version.minor", theirs.version.minor, mine.version.minor);
        differs("merit", theirs.merit, mine.merit);
        differs("vendor", theirs.vendor, mine.vendor);
        differs("cuids[0]", theirs.cuids[0], mine.cuids[0]);
        differs("cuids[1]", theirs.cuids[1], mine.cuids[1]);
        differs("cuids[2]", theirs.cuids[2], mine.cuids[2]);
        differs("cuids[3]", theirs.cuids[3], mine.cuids[3]);
        if (TextOf(theirs.friendlyName) != TextOf(mine.friendlyName))
            KZT_LOG(tqsdk::LOG_WARN, "!!! Different values in DLL description table and registry : %s = '%s' vs '%s'",
                    "friendlyName", FriendlyName(theirs).c_str(), FriendlyName(mine).c_str());
    });
}

// Walks the records in list order and gives the one at position index among those that pass the
// template, offer cuid and can create. The pointers handed back lead into the record or its
// module's table, not to copies. Both entry and slot may be null when the caller does not need
// them.
kztStatus Session::QueryImplCUID(const ImplDesc* templat, int32_t index, const DLLExportTable** entry, uint32_t cuid,
                                 void*** slot) {
    // Must be a recursive lock: CreateImpl and CreateImpl2 come here holding it, and a scheduler
    // being created asks for its record through QueryImplEntry on the same thread.
    std::lock_guard lock(m_implLock);
    KZT_LOG(tqsdk::LOG_VERBOSE, "QueryImpl, requested CUID %x %x", templat ? templat->cuids[0] : 0u, cuid);
    // Records are only added while this runs (a module's KZTModuleInit may list more), and list
    // elements stay in place when others are added.
    for (ImplList& record : m_impls) {
        const ImplDesc& desc = record.table->desc;
        KZT_LOG(tqsdk::LOG_VERBOSE, "QueryImpl, iterating module %s", FriendlyName(desc).c_str());
        if (templat) {
            if (const char* failed = failedTest(desc, *templat)) {
                KZT_LOG(tqsdk::LOG_VERBOSE, "%s", failed);
                continue;
            }
        }
        if (cuid && !offers(desc, cuid)) {
            KZT_LOG(tqsdk::LOG_VERBOSE, "cuid && INTERFACE_NOT_SUPPORTED(itr->table->desc, cuid)");
            continue;
        }
        // Comes after the tests, so that a module is not loaded for a description that does not
        // match. The table check limits this to records that still use their own entry. Once
        // createInstance is filled in, later queries skip the load; if it stays null, the next
        // matching query tries again.
        if (!record.table->createInstance && record.table == &record.entry && record.module) ResolveEntry(record);
        if (!record.table->createInstance) {
            KZT_LOG(tqsdk::LOG_VERBOSE, "!itr->table->createInstance");
            continue;
        }
        // Records that cannot create were dropped above and do not count. With index 1, the first
        // usable match lowers it to 0 and the second is returned.
        if (index > 0) {
            --index;
            continue;
        }
        // A negative index selects nothing, so the walk runs to its end and reports
        // KZT_STATUS_ITEM_UNAVAILABLE.
        if (index < 0) continue;
        if (entry) *entry = record.table;
        // The slot is a pointer-sized place inside the record itself; the scheduler keeps its
        // shared master there between creations.
        if (slot) *slot = &record.spare;
        return KZT_STATUS_NO_ERROR;
    }
    return KZT_STATUS_ITEM_UNAVAILABLE;
}

// The public form of the query: it gives out a copy of the description and hides the table entry
// with its creation function.
kztStatus Session::QueryImpl(const ImplDesc* templat, int32_t index, ImplDesc* desc) {
    if (!desc) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on desc");
        return KZT_STATUS_HANDLE_INVALID;
    }
    // The caller's template is const, so the group is adjusted in a copy; a null template becomes
    // an all-zero one. Traced: group 0 turns into 0x7FFFFFFF, 0x80000002 into 2, and 0x80000000
    // into 0.
    ImplDesc copy{};
    if (templat) copy = *templat;
    // The core group never matches by mask; exactly the core group matches every group.
    copy.group = copy.group == 0 ? 0x7FFFFFFFu : copy.group & 0x7FFFFFFFu;
    const DLLExportTable* entry = nullptr;
    const kztStatus status = QueryImplCUID(&copy, index, &entry, 0, nullptr);
    // The entry is set on success alone, so this test must come before it is read.
    if (status < KZT_STATUS_NO_ERROR) return status;
    *desc = entry->desc;
    return KZT_STATUS_NO_ERROR;
}

// Unlike QueryImpl this leaves the group as given, so a template can name the core group
// 0x80000000, as the scheduler does to find its slot.
kztStatus Session::QueryImplEntry(const ImplDesc* templat, int32_t index, const DLLExportTable** entry,
                                  void*** slot) {
    return QueryImplCUID(templat, index, entry, 0, slot);
}

// Answers for the session and the image pool itself, and otherwise makes sure that the default
// scheduler and allocator exist before CreateImpl2 does the real work. A null instance is a way to
// ask for the defaults alone.
kztStatus Session::CreateImpl(const ImplDesc* desc, uint32_t iuid, uint32_t cuid, void** instance) {
    if (cuid == KZTSession::CUID) {
        if (!instance) return KZT_STATUS_HANDLE_INVALID;
        // The caller gets a reference of its own and has to release it like that of a created
        // object.
        AddRef();
        *instance = static_cast<KZTSession*>(this);
        return KZT_STATUS_NO_ERROR;
    }
    // A pool needs no module and is made before the defaults are looked at. It is not entered in
    // m_instances either, so QueryModuleDesc has no description for it.
    if (cuid == KZTImagePool::CUID) {
        if (!instance) return KZT_STATUS_HANDLE_INVALID;
        KZTImagePool* pool = CreateImagePool(this);
        if (!pool) return KZT_STATUS_ALLOC_FAILED;
        *instance = pool;
        return KZT_STATUS_NO_ERROR;
    }
    // Held across both tests and creations, so that two threads cannot each make a default object.
    // CreateImpl2 takes it again on this thread.
    std::lock_guard lock(m_implLock);
    // The scheduler comes first because the allocator's creation function receives it.
    if (!m_defaultScheduler) {
        ImplDesc scheduler{};
        scheduler.group = 0x80000000u;
        scheduler.subgroup = 0x40000000u;
        void* made = nullptr;
        // Calls CreateImpl2 directly: going through CreateImpl would find the scheduler still
        // missing and recurse without end. On failure nothing is stored, so the next call tries
        // again.
        const kztStatus status = CreateImpl2(&scheduler, 0, kztCuid::KZTSchedulerService, &made);
        if (status < KZT_STATUS_NO_ERROR) {
            KZT_LOG(tqsdk::LOG_ERROR,
                    "Error %s calling CreateImpl2(&desc, 0, KZTSchedulerService::CUID, (void**)&m_pDefaultScheduler)",
                    KZTStatusName(status));
            return status;
        }
        m_defaultScheduler = static_cast<KZTBase*>(made);
    }
    if (!m_defaultAllocator) {
        ImplDesc allocator{};
        allocator.group = 0x80000000u;
        allocator.subgroup = 0x80000000u;
        void* made = nullptr;
        // If this fails, the scheduler made above is kept, and a later call starts again from the
        // allocator.
        const kztStatus status = CreateImpl2(&allocator, 0, KZTAllocator::CUID, &made);
        if (status < KZT_STATUS_NO_ERROR) {
            KZT_LOG(tqsdk::LOG_ERROR,
                    "Error %s calling CreateImpl2(&desc, 0, KZTAllocator::CUID, (void**)&m_pDefaultAccelerator)",
                    KZTStatusName(status));
            return status;
        }
        m_defaultAllocator = static_cast<KZTBase*>(made);
    }
    return CreateImpl2(desc, iuid, cuid, instance);
}

// Finds the first matching implementation, has its module make the object, wraps old capture back
// ends, fetches the requested interface and notes the description under the object's address. On
// the failure paths *instance is left untouched, and an object already made is released.
kztStatus Session::CreateImpl2(const ImplDesc* desc, uint32_t iuid, uint32_t cuid, void** instance) {
    if (!instance) return KZT_STATUS_HANDLE_INVALID;
    std::lock_guard lock(m_implLock);
    // Covers the module load inside QueryImplCUID as well as the module's own creation function.
    ErrorModeScope errorMode;
    // A request for one of these two interfaces gets the session's default, whatever desc and iuid
    // say. While CreateImpl is making the default itself the pointer is still null, so the search
    // goes ahead.
    KZTBase* shared = cuid == KZTAllocator::CUID ? m_defaultAllocator
                      : cuid == kztCuid::KZTSchedulerService ? m_defaultScheduler
                                                             : nullptr;
    // A default object that cannot be counted is not handed out twice; a new one is made instead.
    if (shared) {
        if (KZTAddRef* counted = addRefOf(shared)) {
            counted->AddRef();
            *instance = shared;
            return KZT_STATUS_NO_ERROR;
        }
    }
    KZT_LOG(tqsdk::LOG_DEBUG, "iuid = %u", iuid);
    KZT_LOG(tqsdk::LOG_DEBUG, "cuid = %s", KZTInterfaceName(cuid));
    ImplDesc desc2{};
    if (desc) desc2 = *desc;
    // A nonzero iuid argument wins over the one in desc; zero leaves that one in place.
    if (iuid) desc2.iuid = iuid;
    const DLLExportTable* impl = nullptr;
    // Index 0 takes the first match in list order; merit acts as a filter and does not rank the
    // candidates.
    kztStatus status = QueryImplCUID(&desc2, 0, &impl, cuid, nullptr);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Error %s calling QueryImplCUID(&desc2, 0, &impl, cuid, 0)", KZTStatusName(status));
        return status;
    }
    const ImplDesc& module_desc = impl->desc;
    if (module_desc.group) KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->group = %u", module_desc.group);
    if (module_desc.subgroup) KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->subgroup = %u", module_desc.subgroup);
    if (module_desc.algorithm) KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->algorithm = %u", module_desc.algorithm);
    if (module_desc.iuid) KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->iuid = %u", module_desc.iuid);
    if (module_desc.version.major)
        KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->version.major = %d", module_desc.version.major);
    if (module_desc.version.minor)
        KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->version.minor = %d", module_desc.version.minor);
    if (module_desc.merit) KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->merit = %d", module_desc.merit);
    if (module_desc.vendor) KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->vendor = %u", module_desc.vendor);
    for (int i = 0; i < 4; ++i)
        if (module_desc.cuids[i])
            KZT_LOG(tqsdk::LOG_DEBUG, "desc->cuids[%d] = %s", i, KZTInterfaceName(module_desc.cuids[i]));
    if (module_desc.friendlyName[0])
        KZT_LOG(tqsdk::LOG_DEBUG, "module_desc->friendlyName = %s", FriendlyName(module_desc).c_str());

    // The suid identifies the table's layout, so it is checked before a function is called through
    // it.
    if (impl->suid != DLLExportTable::SUID) return KZT_STATUS_HANDLE_INVALID;
    KZTBase* object = nullptr;
    // During the creation of the default scheduler the second argument is still null.
    status = impl->createInstance(this, reinterpret_cast<KZTSchedulerService*>(m_defaultScheduler), nullptr, impl, cuid,
                                  &object);
    if (status < KZT_STATUS_NO_ERROR) {
        KZT_LOG(tqsdk::LOG_ERROR, "Function Session::CreateImpl2 returned sts = %s", KZTStatusName(status));
        return status;
    }
    if (!object) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on pObject");
        return KZT_STATUS_ITEM_UNAVAILABLE;
    }
    // Capture back ends older than the version-2 interface answer through its converter.
    if (module_desc.cuids[0] == kztCuid::KZTCapture && (cuid == kztCuid::KZTCapture || cuid == 0) &&
        module_desc.iuid == KZTFourCC("ZLXC") && module_desc.version.major <= 1 && module_desc.version.minor <= 3) {
        // The condition applies to versions up to 1.3: version 1.3 is wrapped and passes 1 * 10 +
        // 3 = 13 to the converter, while 1.4 and 2.0 answer for themselves.
        auto* capture = static_cast<KZTCapture*>(object->QueryInstance(kztCuid::KZTCapture));
        if (!capture) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on capture");
            object->Release();
            return KZT_STATUS_HANDLE_INVALID;
        }
        auto* converter = new (std::nothrow)
            CaptureV2Converter(capture, module_desc.version.major * 10 + module_desc.version.minor);
        if (!converter) {
            object->Release();
            return KZT_STATUS_ALLOC_FAILED;
        }
        // From here on object is the converter: the interface query, the map key and the releases
        // on failure all go to it.
        object = static_cast<KZTCapture*>(converter);
    }
    // With cuid 0 the caller receives the KZTBase pointer; otherwise the interface pointer, which
    // may be a different address.
    void* stored = object;
    if (cuid) {
        stored = object->QueryInstance(cuid);
        if (!stored) {
            object->Release();
            KZT_LOG(tqsdk::LOG_ERROR, "failed on *instance");
            return KZT_STATUS_FEATURE_UNSUPPORTED;
        }
    }
    // The map needs memory, so it is filled before *instance is written. Assigning through the
    // index replaces an old description left under an address that is used again.
    try {
        m_instances[object] = module_desc;
    } catch (const std::bad_alloc&) {
        object->Release();
        return KZT_STATUS_ALLOC_FAILED;
    }
    *instance = stored;
    KZT_LOG(tqsdk::LOG_INFO, "CreateImpl '%s' instance = %p", FriendlyName(module_desc).c_str(), stored);
    KZT_LOG(tqsdk::LOG_VERBOSE, "Function Session::CreateImpl2 returned sts = %s", KZTStatusName(status));
    // A status above KZT_STATUS_NO_ERROR counts as success in the tests above and reaches the
    // caller unchanged.
    return status;
}

// Compares the address alone and does not touch the object behind it. What CreateImpl2 did not
// enter, such as the session itself, gives KZT_STATUS_ITEM_UNAVAILABLE.
kztStatus Session::QueryModuleDesc(void* instance, ImplDesc* desc) {
    if (!desc) {
        KZT_LOG(tqsdk::LOG_ERROR, "failed on desc");
        return KZT_STATUS_HANDLE_INVALID;
    }
    std::lock_guard lock(m_implLock);
    auto found = m_instances.find(instance);
    if (found == m_instances.end()) return KZT_STATUS_ITEM_UNAVAILABLE;
    *desc = found->second;
    return KZT_STATUS_NO_ERROR;
}

// The status of CreateImpl is ignored, since a null instance makes it an error in any case; the
// stored pointer tells whether the allocator exists. No reference is added for the caller.
KZTAllocator* Session::DefaultAllocator() {
    CreateImpl(nullptr, 0, 0, nullptr);
    // The allocator lives until the session ends, so it is called outside the lock.
    KZTAllocator* allocator = nullptr;
    {
        std::lock_guard lock(m_implLock);
        allocator = static_cast<KZTAllocator*>(m_defaultAllocator);
    }
    if (!allocator) KZT_LOG(tqsdk::LOG_ERROR, "failed on m_pDefaultAccelerator");
    return allocator;
}

// A missing allocator and a failed creation both come back as null, and the status is lost.
// CreateAudio follows the same pattern.
KZTImage* Session::CreateImage(KZTImage::ImageInfo* info, KZTImage::ImageData* data) {
    KZTAllocator* allocator = DefaultAllocator();
    KZTImage* image = nullptr;
    if (!allocator || allocator->CreateImage(info, 0, data, &image) < KZT_STATUS_NO_ERROR)
        return nullptr;
    return image;
}

KZTAudio* Session::CreateAudio(KZTAudio::AudioInfo* info, KZTAudio::AudioData* data) {
    KZTAllocator* allocator = DefaultAllocator();
    KZTAudio* audio = nullptr;
    if (!allocator || allocator->CreateAudio(info, 0, data, &audio) < KZT_STATUS_NO_ERROR)
        return nullptr;
    return audio;
}

// Front and rear are two parts of one value, and a part whose bits are zero in cs keeps its
// present setting. The front accepts its default alone.
kztStatus Session::SetCoordinateSystem(CoordinateSystem cs) {
    cs &= 0xFFFF;
    if (cs & COORDINATE_SYSTEM_FRONT) {
        if ((cs & COORDINATE_SYSTEM_FRONT) != COORDINATE_SYSTEM_FRONT_DEFAULT) {
            KZT_LOG(tqsdk::LOG_ERROR, "failed on (cs & COORDINATE_SYSTEM_FRONT) == COORDINATE_SYSTEM_FRONT_DEFAULT");
            return KZT_STATUS_PARAM_UNSUPPORTED;
        }
        // Clears the front bits before setting them, so the rear setting survives.
        m_coordinateSystem = (m_coordinateSystem & ~COORDINATE_SYSTEM_FRONT) | COORDINATE_SYSTEM_FRONT_DEFAULT;
    }
    if (!(cs & COORDINATE_SYSTEM_REAR)) return KZT_STATUS_NO_ERROR;
    // Tests the whole 16-bit value, front bits included: an upper byte of 1 or 2 passes with any
    // lower byte, while 0x0300 is refused. The mask then stores the rear bits alone.
    if (cs >= 0x100 && cs <= 0x2FF) {
        m_coordinateSystem = (m_coordinateSystem & ~COORDINATE_SYSTEM_REAR) | (cs & COORDINATE_SYSTEM_REAR);
        return KZT_STATUS_NO_ERROR;
    }
    KZT_LOG(tqsdk::LOG_ERROR,
            "failed on (cs & COORDINATE_SYSTEM_REAR) == COORDINATE_SYSTEM_REAR_DEFAULT || (cs & COORDINATE_SYSTEM_REAR) "
            "== COORDINATE_SYSTEM_REAR_OPENCV");
    return KZT_STATUS_PARAM_UNSUPPORTED;
}

KZTSession::CoordinateSystem Session::QueryCoordinateSystem() { return m_coordinateSystem; }
