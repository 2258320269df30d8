// The projection module's table: four entries 640 bytes apart in the order MX820, M710, M530,
// M710 Enhanced, chained MX820 -> M530 -> M710 -> M710 Enhanced, and their create functions.
#include <new>

#include "HX7Projection.h"
#include "ModuleTable.h"
#include "Projection.h"
#include "ProjectionLog.h"
#include "kzt/KZTSession.h"

namespace kzt::projection {

using Table = KZTSessionService::DLLExportTable;

namespace {

// Must stay constexpr, because the constinit table below is built from it at compile time. `iuid`
// takes exactly four characters plus the terminator; a literal of another length does not compile.
constexpr KZTSession::ImplDesc Describe(const char (&iuid)[5], const char16_t* name) {
    KZTSession::ImplDesc desc{};
    desc.group = 0x10;
    desc.subgroup = KZTFourCC("PPUT");
    desc.algorithm = KZTFourCC("KIV2");
    desc.iuid = KZTFourCC(iuid);
    desc.version = {2, 1};
    desc.attributes = 0;
    desc.merit = 302;
    desc.vendor = 0x2F5E;
    desc.cuids[0] = KZTSerializableService::CUID;
    desc.cuids[1] = KZTProjection::CUID;
    desc.cuids[2] = KZTCalibration::CUID;
    // Copies up to 255 characters; the remainder of the name is already zero from `desc{}`.
    for (int i = 0; name[i] != 0 && i < 255; ++i) desc.friendlyName[i] = name[i];
    return desc;
}

}  // namespace

namespace {

// Shared by the MX820 and M530 create functions, which differ in the model they pass. `line` and
// `function` come from the caller, so a logged failure names the create function and not this
// helper.
kztStatus CreateFront(KZTSession* session, KZTCapture::DeviceModel model, KZTBase** instance, int32_t line,
                      const char* function) {
    Projection* projection = nullptr;
    // An exception from the allocation or the constructor becomes a null pointer, reported below
    // as a status, and does not reach the session.
    try {
        projection = new Projection(session, model);
    } catch (...) {
        projection = nullptr;
    }
    if (!projection) {
        LogFailedOn("proj", kSourceZelta, line, function);
        return KZT_STATUS_ALLOC_FAILED;
    }
    // The output pointer is checked after the object exists, so the new object has to be released
    // here or it would leak. An allocation failure therefore takes precedence over a null
    // `instance`.
    if (!instance) {
        projection->Release();
        return KZT_STATUS_HANDLE_INVALID;
    }
    *instance = static_cast<KZTProjection*>(projection);
    return KZT_STATUS_NO_ERROR;
}

}  // namespace

kztStatus CreateProjectionMX820(KZTSession* session, KZTSchedulerService*, KZTAccelerator*, const Table*, uint32_t,
                                KZTBase** instance) {
    return CreateFront(session, KZTCapture::DEVICE_MODEL_MX820, instance, 43, __PRETTY_FUNCTION__);
}
kztStatus CreateProjectionZELTA(KZTSession* session, KZTSchedulerService*, KZTAccelerator*, const Table*, uint32_t,
                                KZTBase** instance) {
    return CreateFront(session, KZTCapture::DEVICE_MODEL_M530, instance, 35, __PRETTY_FUNCTION__);
}

// Same sequence as CreateFront, for the stereo camera's class. The additional `enhanced` argument
// keeps it from fitting a table entry, so the two functions below wrap it with the flag fixed.
kztStatus CreateProjectionHX7(KZTSession* session, KZTSchedulerService*, KZTAccelerator*, const Table*, uint32_t,
                              KZTBase** instance, bool enhanced) {
    HX7Projection* projection = nullptr;
    try {
        projection = new HX7Projection(session, enhanced);
    } catch (...) {
        projection = nullptr;
    }
    if (!projection) {
        LogFailedOn("proj", kSourceM710, 32, __PRETTY_FUNCTION__);
        return KZT_STATUS_ALLOC_FAILED;
    }
    if (!instance) {
        projection->Release();
        return KZT_STATUS_HANDLE_INVALID;
    }
    *instance = static_cast<KZTProjection*>(projection);
    return KZT_STATUS_NO_ERROR;
}

kztStatus CreateProjectionM710(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                               const Table* entry, uint32_t cuid, KZTBase** instance) {
    return CreateProjectionHX7(session, scheduler, accelerator, entry, cuid, instance, false);
}
kztStatus CreateProjectionM710Enhanced(KZTSession* session, KZTSchedulerService* scheduler,
                                       KZTAccelerator* accelerator, const Table* entry, uint32_t cuid,
                                       KZTBase** instance) {
    // `true` makes the object read the platform camera's block and report the enhanced model.
    return CreateProjectionHX7(session, scheduler, accelerator, entry, cuid, instance, true);
}

}  // namespace kzt::projection

// The links name slots by index and do not follow memory order: slot 0 points to 2, 2 to 1, 1 to
// 3, and 3 ends the chain with null. Moving or adding a slot means correcting these indices, or
// entries are skipped or the walk loops. constinit guarantees the table is complete before any
// dynamic initialisation runs.
constinit const kzt::projection::TableSlot KZTDLLExportTable[4] = {
    {{&KZTDLLExportTable[2].entry, &kzt::projection::CreateProjectionMX820, kzt::projection::Table::SUID,
      kzt::projection::Describe("M540", u"Quorin(R) Tavrix(TM) Camera MX820 Projection"), 0},
     {}},
    {{&KZTDLLExportTable[3].entry, &kzt::projection::CreateProjectionM710, kzt::projection::Table::SUID,
      kzt::projection::Describe("HX7C", u"Quorin(R) Tavrix(TM) Camera M710 Projection"), 0},
     {}},
    {{&KZTDLLExportTable[1].entry, &kzt::projection::CreateProjectionZELTA, kzt::projection::Table::SUID,
      kzt::projection::Describe("ZLXC", u"Quorin(R) Tavrix(TM) Camera M530 Projection"), 0},
     {}},
    {{nullptr, &kzt::projection::CreateProjectionM710Enhanced, kzt::projection::Table::SUID,
      kzt::projection::Describe("SLZS", u"Quorin(R) Tavrix(TM) Camera M710 Enhanced Projection"), 0},
     {}},
};

