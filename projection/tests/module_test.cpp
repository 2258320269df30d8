// The projection module's table, its create functions and the object base: the entries' values
// and order, the faces and their ids, reference counting, the kit start-up's WARN line and the
// "failed on" convention.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HX7Projection.h"
#include "StereoSupport.h"
#include "core/Testing.h"
#include "ModuleTable.h"
#include "kzt/KZTSession.h"

namespace {

using kzt::projection::HX7Projection;
using projtest::Held;
using projtest::LogRecorder;
using Table = KZTSessionService::DLLExportTable;

// Reads friendlyName up to its first zero unit, so the name must be terminated inside its array.
// The table test also takes the name's length from this.
std::u16string Name(const KZTSession::ImplDesc& d) { return d.friendlyName; }

TEST(ProjectionTable, FourEntriesInMemoryChainedInTheirOwnOrderWithEveryValue) {
    // The entries are found by a byte stride of 640 rather than by array index, so a change in the
    // size of an entry or its wrapper makes the reads below land in the wrong place and fail.
    const auto* base = reinterpret_cast<const uint8_t*>(&KZTDLLExportTable[0]);
    const Table* memory[4];
    for (int i = 0; i < 4; ++i) memory[i] = reinterpret_cast<const Table*>(base + 640 * i);
    // Memory: MX820, M710, M530, Enhanced; chain: MX820, M530, M710, Enhanced.
    EXPECT_EQ(memory[0]->next, memory[2]);
    // The chain leaves memory order here: from the third entry it steps back to the second, and
    // from there on to the fourth. Code that walks next therefore meets the entries in a different
    // order from code that steps through memory.
    EXPECT_EQ(memory[2]->next, memory[1]);
    EXPECT_EQ(memory[1]->next, memory[3]);
    EXPECT_EQ(memory[3]->next, nullptr);
    // Listed in memory order, so want[i] belongs to memory[i] and not to the i-th link of the
    // chain.
    const struct {
        const char* iuid;
        const char16_t* name;
    } want[4] = {{"M540", u"Quorin(R) Tavrix(TM) Camera MX820 Projection"},
                 {"HX7C", u"Quorin(R) Tavrix(TM) Camera M710 Projection"},
                 {"ZLXC", u"Quorin(R) Tavrix(TM) Camera M530 Projection"},
                 {"SLZS", u"Quorin(R) Tavrix(TM) Camera M710 Enhanced Projection"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].iuid);
        const Table& e = *memory[i];
        EXPECT_EQ(e.suid, 0x02454C44u);
        EXPECT_EQ(e.desc.group, 0x10u);
        EXPECT_EQ(e.desc.subgroup, 0x54555050u);
        EXPECT_EQ(e.desc.algorithm, KZTFourCC("KIV2"));
        // The four characters are copied as they lie in memory, which checks the byte order of the
        // stored id without going through KZTFourCC.
        uint32_t iuid = 0;
        std::memcpy(&iuid, want[i].iuid, 4);
        EXPECT_EQ(e.desc.iuid, iuid);
        EXPECT_EQ(e.desc.version.major, 2);
        EXPECT_EQ(e.desc.version.minor, 1);
        EXPECT_EQ(e.desc.attributes, 0u);
        EXPECT_EQ(e.desc.merit, 302);
        EXPECT_EQ(e.desc.vendor, 0x2F5Eu);
        EXPECT_EQ(e.desc.cuids[0], 0x535A4C53u);
        EXPECT_EQ(e.desc.cuids[1], 0x494A8537u);
        EXPECT_EQ(e.desc.cuids[2], 0x494A8538u);
        EXPECT_EQ(e.desc.cuids[3], 0u);
        EXPECT_EQ(Name(e.desc), want[i].name);
        // Skips the name and its terminating zero, two bytes per unit. The first name has 44
        // units, so its tail starts 2 * 45 = 90 bytes into friendlyName.
        const uint8_t* after = reinterpret_cast<const uint8_t*>(e.desc.friendlyName) + 2 * (Name(e.desc).size() + 1);
        // The rest of the 640 bytes must be zero. This holds only while the non-zero members, such
        // as createInstance and next, lie ahead of the name. A failure prints the byte's offset
        // within its entry.
        for (const uint8_t* b = after; b < base + 640 * (i + 1); ++b) ASSERT_EQ(*b, 0) << b - (base + 640 * i);
        EXPECT_NE(e.createInstance, nullptr);
    }
}

// Looks an entry up by its four-character id, following next from the first entry, so an entry
// that is not linked into the chain is not found. The parameter type accepts just a four-character
// literal with its terminator. A missing id throws, as there is no entry to return a reference to.
const Table& Entry(const char (&iuid)[5]) {
    for (const Table* e = &KZTDLLExportTable[0].entry; e; e = e->next)
        if (e->desc.iuid == KZTFourCC(iuid)) return *e;
    throw std::runtime_error("no entry");
}

TEST(ProjectionObject, FacesCountsAndReleases) {
    for (const char* iuid : {"HX7C", "SLZS"}) {
        SCOPED_TRACE(iuid);
        // The loop variable is a plain pointer and cannot bind to the array reference Entry takes,
        // so the first letter selects the literal again. Another id added to the loop needs its
        // own branch here, or it would silently test SLZS.
        const Table& e = Entry(iuid[0] == 'H' ? "HX7C" : "SLZS");
        KZTBase* made = nullptr;
        ASSERT_EQ(e.createInstance(nullptr, nullptr, nullptr, &e, 0, &made), KZT_STATUS_NO_ERROR);
        ASSERT_NE(made, nullptr);
        auto* projection = static_cast<KZTProjection*>(made);
        // Id 0 and the two ids after it lead to the projection face itself, the same address that
        // creation handed out.
        EXPECT_EQ(projection->QueryInstance(0), projection);
        EXPECT_EQ(projection->QueryInstance(0x23D77336), projection);
        EXPECT_EQ(projection->QueryInstance(0x494A8537), projection);
        auto* serializable = static_cast<KZTSerializableService*>(projection->QueryInstance(0x535A4C53));
        auto* calibration = static_cast<KZTCalibration*>(projection->QueryInstance(0x494A8538));
        auto* ex = static_cast<KZTCalibration::CalibrationEx*>(projection->QueryInstance(0x708D3F6A));
        auto* addRef = static_cast<KZTAddRef*>(projection->QueryInstance(0x53534142));
        ASSERT_TRUE(serializable && calibration && ex && addRef);
        // Five distinct faces, each answering the same table.
        EXPECT_NE(static_cast<void*>(serializable), static_cast<void*>(projection));
        // Compared as void pointers so that the raw addresses count, with no conversion between
        // the classes.
        EXPECT_NE(static_cast<void*>(calibration), static_cast<void*>(serializable));
        EXPECT_NE(static_cast<void*>(ex), static_cast<void*>(calibration));
        // A query through one face reaches the others, and id 0 asked of any face tried here leads
        // back to the projection face.
        EXPECT_EQ(serializable->QueryInstance(0x708D3F6A), ex);
        EXPECT_EQ(ex->QueryInstance(0), projection);
        EXPECT_EQ(projection->QueryInstance(0x12345678), nullptr);
        EXPECT_EQ(serializable->QueryProfile(nullptr, nullptr), KZT_STATUS_FEATURE_UNSUPPORTED);
        // An answer of 2 means that creation left the count at 1 and that the QueryInstance calls
        // above took no reference.
        EXPECT_EQ(addRef->AddRef(), 2);
        ex->Release();  // any face releases the object
        // Getting 2 again shows that the Release through ex lowered the same counter from 2 to 1.
        // The two releases below take it to 1 and then 0, after which none of these pointers may
        // be used.
        EXPECT_EQ(addRef->AddRef(), 2);
        calibration->Release();
        projection->Release();
    }
}

TEST(ProjectionObject, KitStartUpFailureIsAWarningAndTheObjectWorks) {
    LogRecorder log;
    // Must come before zpkInit and the creation below, because the unknown vendor is what makes
    // the start-up fail.
    zpk::testing::setMakerVendor("NoSuchMaker!");
    // The direct call supplies the number for the expected log text, so creation has to run into
    // the same status.
    const ZpkResult status = zpkInit();
    ASSERT_NE(status, ZPK_OK);
    const Table& e = Entry("HX7C");
    KZTBase* made = nullptr;
    ASSERT_EQ(e.createInstance(nullptr, nullptr, nullptr, &e, 0, &made), KZT_STATUS_NO_ERROR);
    // Put back before the checks that follow, so that a failing one does not leave the override in
    // place for later tests.
    zpk::testing::setMakerVendor(nullptr);
    const projtest::LogLine line = log.Only("zpkInit failed: " + std::to_string(status));
    EXPECT_EQ(line.level, 30000);
    EXPECT_EQ(line.source, "projection_m710");
    // This is the line of the logging statement in the module's source. Adding or removing lines
    // above that statement means updating the number here, and the same goes for the line column
    // of the table in the next test.
    EXPECT_EQ(line.line, 66);
    EXPECT_FALSE(line.wide);
    // Goes down by way of KZTProjection, the face that creation returned, to reach the concrete
    // class that the Load helper is given.
    auto* projection = static_cast<HX7Projection*>(static_cast<KZTProjection*>(made));
    EXPECT_EQ(projtest::Load(*projection, projtest::MakeBlob(projtest::FactoryRig(), false).bytes),
              KZT_STATUS_NO_ERROR);
    KZTPoint3DF32 in{320, 240, 1000}, out{};
    EXPECT_EQ(projection->ProjectDepthToCamera(1, &in, &out), KZT_STATUS_NO_ERROR);
    EXPECT_FLOAT_EQ(out.z, 1000);
    made->Release();
}

TEST(ProjectionObject, FailedChecksLogTheirConditionWideAtErrorWithSourceLineAndSignature) {
    LogRecorder log;
    HX7Projection projection(nullptr, false);
    // Drops whatever construction logged, so that the first recorded line belongs to the first
    // case.
    log.Clear();
    KZTPoint3DF32 p{};
    KZTPointF32 q{};
    // The calls run while the array is being initialised, and a braced list is evaluated from left
    // to right, so log line i comes from case i. A negative count answers -2 and a null pointer
    // -101. Where several arguments are null, the text shows which one is checked first.
    struct Case {
        kztStatus status, want;
        const char* text;
        int32_t line;
    } cases[] = {
        {projection.ProjectDepthToCamera(-1, &p, &p), -2, "failed on (npoints >= 0)", 550},
        {projection.ProjectDepthToCamera(1, nullptr, &p), -101, "failed on pos_uvz", 551},
        {projection.ProjectDepthToCamera(1, &p, nullptr), -101, "failed on pos3d", 552},
        {projection.ProjectCameraToDepth(-1, &p, &q), -2, "failed on (npoints >= 0)", 562},
        {projection.ProjectCameraToDepth(1, nullptr, &q), -101, "failed on pos3d", 563},
        {projection.ProjectCameraToDepth(1, &p, nullptr), -101, "failed on pos_uv", 564},
        {projection.ProjectColorToCamera(-5, &p, &p), -2, "failed on (npoints >= 0)", 585},
        {projection.ProjectColorToCamera(1, nullptr, &p), -101, "failed on pos_ijz", 586},
        {projection.ProjectColorToCamera(1, &p, nullptr), -101, "failed on pos3d", 587},
        {projection.ProjectCameraToColor(-1, &p, &q), -2, "failed on (npoints >= 0)", 606},
        {projection.ProjectCameraToColor(1, nullptr, &q), -101, "failed on pos3d", 607},
        {projection.ProjectCameraToColor(1, &p, nullptr), -101, "failed on pos_ij", 608},
        {projection.MapDepthToColor(-1, &p, &q), -2, "failed on (npoints >= 0)", 765},
        {projection.MapDepthToColor(1, nullptr, &q), -101, "failed on pos_uvz", 766},
        {projection.MapDepthToColor(1, &p, nullptr), -101, "failed on pos_ij", 767},
        {projection.QueryUVMap(nullptr, nullptr), -101, "failed on depth", 640},
        {projection.QueryInvUVMap(nullptr, nullptr), -101, "failed on inv_uvmap", 711},
        {projection.QueryVertices(nullptr, nullptr), -101, "failed on depth", 740},
        {projection.MapColorToDepth(nullptr, 1, &q, &q), -101, "failed on depth", 798},
        {projection.QueryStreamProjectionParametersEx(2, 0, nullptr, nullptr), -101, "failed on calib", 1120},
    };
    const std::vector<projtest::LogLine> lines = log.Lines();
    // Equal counts mean one line per failed call, and they keep the index into lines within
    // bounds.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(cases[i].status, cases[i].want);
        EXPECT_EQ(lines[i].text, cases[i].text);
        EXPECT_EQ(lines[i].line, cases[i].line);
        EXPECT_EQ(lines[i].level, 40000);
        EXPECT_EQ(lines[i].source, "projection_m710");
        EXPECT_TRUE(lines[i].wide);
        EXPECT_NE(lines[i].function.find("HX7Projection::"), std::string::npos) << lines[i].function;
    }
    // Without parameters every mapping answers -501, unlogged; npoints 0 passes the checks.
    log.Clear();
    EXPECT_EQ(projection.ProjectDepthToCamera(0, &p, &p), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(projection.MapDepthToColor(1, &p, &q), KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_TRUE(log.Lines().empty());
    // Nothing is formatted with ERROR off.
    log.SetLevel(50000);
    // The threshold of 50000 lies above the 40000 of these messages, so the line is dropped while
    // the status is still returned.
    EXPECT_EQ(projection.ProjectDepthToCamera(-1, &p, &p), -2);
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
