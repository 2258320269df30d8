// The scripted service as a local server that forges frames: once a stream has started, every
// QueryDeviceNum first delivers, through the stream's buffer callback, frames of a real pool whose
// descriptions do not fit it, then one that does (its image filled with 'F'); descriptions of the
// wrong shape never leave this process, the proxy refuses them. QueryDeviceNum then
// answers S_OK when every delivery was answered S_OK. Its pid goes to the file HX_TEST_SERVER_LOG.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ScriptedService.h"
#include "kiv/CoreTypes.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace {

// Serves one camera whose only frame buffer comes from a real pool of a single block. The main
// function prepares that block, hooks a lambda into the camera script and registers the class
// factory, then sleeps while calls arrive on other threads. When the script reports
// QueryDeviceNum, the lambda takes the stream's callback and hands it to Deliver, which sends one
// description after another for the same buffer. The pool and the buffer stay valid throughout
// because main does not return once the class is registered and the pid written.
constexpr uint32_t kImage = 16 * 16 * 4;

// Builds the nested form of a plane list: an array of one VARIANT, which is itself a byte array
// holding one ImageInfo. The caller owns the result and frees both levels with one VariantClear.
VARIANT Planes(uint32_t width, uint32_t height) {
    kiv::ImageInfo plane{};
    plane.streamType = 2;
    plane.width = width;
    plane.height = height;
    plane.pitch = width * 4;
    VARIANT bytes;
    VariantInit(&bytes);
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, sizeof plane);
    std::memcpy(bytes.parray->pvData, &plane, sizeof plane);
    VARIANT planes;
    VariantInit(&planes);
    planes.vt = VT_ARRAY | VT_VARIANT;
    planes.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    // A plain copy hands the byte array over to the outer array, so the local variant must not be
    // cleared as well.
    static_cast<VARIANT*>(planes.parray->pvData)[0] = bytes;
    return planes;
}

// Each round starts from a description that fits and lets one entry spoil a single field, so a
// refusal can be put down to that field. A failed delivery does not stop the rest; it only turns
// the result into E_FAIL.
HRESULT Deliver(IZt3dBufferCb* callback, IZt3dBuffer* buffer, int32_t ctxId) {
    const std::vector<std::function<void(_ZtSampleMetaData&)>> forgeries = {
        [](_ZtSampleMetaData& m) { m.bufId = 0x7FFFFFFF; },
        [](_ZtSampleMetaData& m) { m.bufId = -1; },
        [](_ZtSampleMetaData& m) { m.dataOffset = -4096; },
        [](_ZtSampleMetaData& m) { m.dataOffset = 0x7FFFFF00; },
        [](_ZtSampleMetaData& m) {
            // Frees the fitting planes before they are replaced. The new plane claims 16384 * 4096
            // = 67108864 bytes where the block has 1024 for its image.
            VariantClear(&m.planes);
            m.planes = Planes(4096, 4096);
        },
        [](_ZtSampleMetaData& m) { m.ctxId += 1; },
        [](_ZtSampleMetaData&) {},  // the one that fits
    };
    HRESULT all = S_OK;
    for (const auto& forge : forgeries) {
        _ZtSampleMetaData metadata{};
        metadata.bufId = 0;
        metadata.ctxId = ctxId;
        metadata.streamTypeScope = 2;
        metadata.frameProperties.vt = VT_ARRAY | VT_VARIANT;
        // An array without elements still has the array type, unlike an empty VARIANT.
        metadata.frameProperties.parray = SafeArrayCreateVector(VT_VARIANT, 0, 0);
        metadata.planes = Planes(16, 16);
        forge(metadata);
        if (callback->OnBufferAvailable(buffer, &metadata) != S_OK) all = E_FAIL;
        VariantClear(&metadata.planes);
        VariantClear(&metadata.frameProperties);
    }
    return all;
}

}  // namespace

int main() {
    RegisterZtServiceMavoProxyStubs();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CZtBufferPoolMavoEx pool(1);
    // The block is its header plus exactly one image, so the fitting frame uses the image area to
    // its last byte.
    if (FAILED(pool.Initialize(kZtBlockHeaderSize + kImage, 1, 1))) return 5;
    CZtBufferMavo* buffer = pool.GetFreeBuffer();
    BYTE* image = nullptr;
    if (!buffer || FAILED(buffer->PrepareBlock(&image))) return 5;
    std::memset(image, 'F', kImage);
    int32_t bufId = 0, ctxId = 0;
    uint32_t dataSize = 0, blockSize = 0;
    BYTE* block = nullptr;
    // Of these values only ctxId is used later: the fitting description has to carry the pool's
    // real id.
    buffer->GetBufferInfo(&block, &bufId, &ctxId, &dataSize, &blockSize);

    auto script = std::make_shared<clienttest::CameraScript>();
    script->count = 1;
    script->info = script->device->info;
    const std::shared_ptr<clienttest::DeviceScript> device = script->device;
    // Captures the device script rather than the camera script, which owns this lambda and would
    // otherwise keep itself alive.
    script->answer = [device, buffer, ctxId](int, const std::string& method) -> HRESULT {
        if (method != "QueryDeviceNum") return S_OK;
        IZt3dBufferCb* callback = nullptr;
        {
            // The lock covers only reading the pointer and taking a reference. The calls into the
            // client run without it, and the reference keeps the callback alive if the stream ends
            // meanwhile.
            std::lock_guard lock(device->mutex);
            callback = device->bufferCallback;
            if (callback) callback->AddRef();
        }
        if (!callback) return S_OK;
        const HRESULT hr = Deliver(callback, buffer, ctxId);
        callback->Release();
        return hr;
    };
    IClassFactory* factory = clienttest::NewScriptedFactory(script);
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(clienttest::CLSID_ScriptedService, factory, CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie);
    // The class registration holds its own reference to the factory.
    factory->Release();
    if (FAILED(hr)) return 4;
    // The pid is written only after the registration succeeded, so a server that gave up earlier
    // leaves none behind.
    if (const char* path = std::getenv("HX_TEST_SERVER_LOG"); path && *path) {
        const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        const std::string line = std::to_string(::getpid()) + "\n";
        if (fd >= 0 && ::write(fd, line.data(), line.size()) < 0) return 6;
        if (fd >= 0) ::close(fd);
    }
    // A handled signal makes pause return, hence the loop; the process runs until it is killed.
    for (;;) ::pause();
}
