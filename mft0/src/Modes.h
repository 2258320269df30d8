#pragma once
// The frame modes of one transform (which types it offers, which source type feeds each, what each
// output sample holds) and the placeholder pictures.
//
// Threads: a mode and the picture store belong to one CMft0 and are only used under its lock.

#include <map>
#include <memory>
#include <vector>

#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mftransform.h"
#include "platform/types.h"

namespace mft0 {

using TypeTable = std::vector<ATL::CComPtr<IMFMediaType>>;

// The first stored type equal to `type`: IsEqual S_OK, or S_FALSE with major type, format type and
// format data equal. A failing IsEqual ends the search; none found: MF_E_INVALIDMEDIATYPE.
HRESULT MatchType(const TypeTable& table, IMFMediaType* type, IMFMediaType** found);

// The placeholder pictures of one transform, read from the module's bitmap resources.
class SingleImageResourceHandler {
public:
    explicit SingleImageResourceHandler(HMODULE instance) : instance_(instance) {}
    // The picture number of a type pointer (a second registration overwrites); the type is held.
    void Register(IMFMediaType* type, int resource);
    // Copies the type's picture (at most `capacity` bytes fit at destination): E_FAIL for a type
    // never registered, a picture that does not load or does not fit.
    HRESULT Load(IMFMediaType* type, BYTE* destination, DWORD capacity);
    // The two placeholder types, made and registered the first time (320 x 240 then 640 x 480).
    HRESULT PlaceholderTypes(TypeTable& types);
    size_t registrations() const { return pictureByType_.size(); }

private:
    HMODULE instance_;
    std::vector<BYTE> pixels_;
    DWORD size_ = 0;
    int current_ = -1;
    std::map<IMFMediaType*, int> pictureByType_;
    TypeTable held_;  // the registered types, each once
    TypeTable placeholders_;
};

// Makes a placeholder type and registers it with the store under `resource`.
HRESULT BuildPlaceholderTypes(UINT32 numerator, UINT32 denominator, REFGUID subtype, UINT32 width, UINT32 height,
                              UINT32 sampleSize, int resource, SingleImageResourceHandler& store,
                              IMFMediaType** type);

class CameraFilteringModeBase {
public:
    virtual ~CameraFilteringModeBase() = default;
    virtual void BuildAvailableTypes(const TypeTable& source) = 0;
    HRESULT GetAvailableType(DWORD stream, DWORD index, IMFMediaType** type);
    virtual HRESULT FindAvailableType(DWORD stream, IMFMediaType* type, IMFMediaType** found);
    virtual HRESULT GetInputTypeForOutput(IMFMediaType* output, IMFMediaType** input);
    virtual HRESULT MakeOutputBuffer(IMFMediaType* output, IMFSample* input, IMFMediaBuffer** buffer) = 0;

protected:
    TypeTable types_;
};

// Every source type, frames unchanged.
class PassThroughMode : public CameraFilteringModeBase {
public:
    void BuildAvailableTypes(const TypeTable& source) override;
    HRESULT MakeOutputBuffer(IMFMediaType* output, IMFSample* input, IMFMediaBuffer** buffer) override;
};

// The standard colour formats only (YUY2, RGB24, RGB32, NV12), frames unchanged.
class RemoveProprietaryFilteringMode : public PassThroughMode {
public:
    void BuildAvailableTypes(const TypeTable& source) override;
};

// Two RGB24 types fed by the first exactly 30/1 source type; every frame is a placeholder picture.
class BlockWithLogoMode : public CameraFilteringModeBase {
public:
    explicit BlockWithLogoMode(std::shared_ptr<SingleImageResourceHandler> store) : store_(std::move(store)) {}
    void BuildAvailableTypes(const TypeTable& source) override;
    // MF_E_INVALIDMEDIATYPE while no source type is paired.
    HRESULT GetInputTypeForOutput(IMFMediaType* output, IMFMediaType** input) override;
    HRESULT MakeOutputBuffer(IMFMediaType* output, IMFSample* input, IMFMediaBuffer** buffer) override;

private:
    ATL::CComPtr<IMFMediaType> paired_;
    std::shared_ptr<SingleImageResourceHandler> store_;
};

inline constexpr int kPicture640x480 = 201;
inline constexpr int kPicture320x240 = 202;

}  // namespace mft0
