/*
 * Turns a camera's list of media types into the list a transform offers, names the input type
 * behind a chosen output type and makes the buffer of an output sample. BuildAvailableTypes has to
 * run first, because the lookups read the types_ it fills. The two pass-through modes hand on the
 * input sample's own data, while the placeholder mode ignores the sample and copies in a bitmap
 * from the picture store. That store finds a picture by the address of the type object, not by its
 * content, so the output type handed to it must be the very object that was offered.
 */
#include "Modes.h"

#include <cstring>

#include "platform/gdi.h"

using ATL::CComPtr;

namespace mft0 {

HRESULT MatchType(const TypeTable& table, IMFMediaType* type, IMFMediaType** found) {
    // IsEqual sets one flag for each part that matches. User data is left out here, so a type that
    // differs only there still counts as found.
    constexpr DWORD kEnough =
        MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    for (const auto& stored : table) {
        DWORD flags = 0;
        const HRESULT hr = stored->IsEqual(type, &flags);
        if (FAILED(hr)) return MF_E_INVALIDMEDIATYPE;
        if (hr == S_OK || (hr == S_FALSE && (flags & kEnough) == kEnough)) {
            // The caller gets the stored object, not its own equal copy. That matters for
            // placeholder types, whose picture is looked up by address.
            if (found) stored.CopyTo(found);
            return S_OK;
        }
    }
    return MF_E_INVALIDMEDIATYPE;
}

void SingleImageResourceHandler::Register(IMFMediaType* type, int resource) {
    // Tested before the assignment below, which would itself create the key. The held reference
    // keeps the address from being reused by another type that would then inherit this picture.
    if (!pictureByType_.count(type)) held_.push_back(CComPtr<IMFMediaType>(type));
    pictureByType_[type] = resource;
}

HRESULT SingleImageResourceHandler::Load(IMFMediaType* type, BYTE* destination, DWORD capacity) {
    auto it = pictureByType_.find(type);
    if (it == pictureByType_.end()) return E_FAIL;
    // Only one picture is cached. Repeated frames of one type skip GDI, and a change to a type
    // with another picture loads afresh.
    if (it->second != current_) {
        current_ = it->second;
        pixels_.clear();
        size_ = 0;
        HBITMAP bitmap =
            static_cast<HBITMAP>(LoadImageW(instance_, MAKEINTRESOURCEW(current_), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
        if (!bitmap) {
            current_ = -1;  // tried again next time
            return E_FAIL;
        }
        BITMAP record{};
        HDC dc = nullptr;
        // Sizes are checked before the casts to size_t, where a negative height would become a
        // huge number.
        bool ok = GetObjectW(bitmap, sizeof record, &record) != 0 && record.bmWidth > 0 && record.bmHeight > 0;
        if (ok) dc = CreateCompatibleDC(nullptr);
        ok = ok && dc;
        if (ok) {
            SelectObject(dc, bitmap);
            BITMAPINFO info{};
            info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            info.bmiHeader.biWidth = record.bmWidth;
            info.bmiHeader.biHeight = record.bmHeight;  // bottom row first
            info.bmiHeader.biPlanes = 1;
            info.bmiHeader.biBitCount = 24;
            info.bmiHeader.biCompression = BI_RGB;
            // A 320 x 240 picture gives 230400 bytes and a 640 x 480 one 921600, the sample sizes
            // used in PlaceholderTypes. Rows of 960 and 1920 bytes already end on the 4-byte
            // boundary GDI uses.
            pixels_.resize(size_t(record.bmWidth) * size_t(record.bmHeight) * 3);
            // GetDIBits returns the number of rows copied, so a partial read counts as a failure.
            ok = GetDIBits(dc, bitmap, 0, UINT(record.bmHeight), pixels_.data(), &info, DIB_RGB_COLORS) ==
                 record.bmHeight;
            size_ = ok ? DWORD(pixels_.size()) : 0;
        }
        // The DC goes first, since GDI does not delete a bitmap still selected into one. With no
        // DC the bitmap is still deleted.
        const bool deleted = (!dc || DeleteDC(dc)) && DeleteObject(bitmap);
        if (!ok || !deleted) {
            current_ = -1;
            pixels_.clear();
            size_ = 0;
            return E_FAIL;
        }
    }
    if (!destination || size_ > capacity) return E_FAIL;
    std::memcpy(destination, pixels_.data(), size_);
    return S_OK;
}

HRESULT SingleImageResourceHandler::PlaceholderTypes(TypeTable& types) {
    // Both types are made before either is stored, so the list is empty or complete and a failed
    // call starts over next time.
    if (placeholders_.empty()) {
        CComPtr<IMFMediaType> small, large;
        HRESULT hr = BuildPlaceholderTypes(30, 1, MFVideoFormat_RGB24, 320, 240, 230400, kPicture320x240, *this, &small);
        if (SUCCEEDED(hr))
            hr = BuildPlaceholderTypes(30, 1, MFVideoFormat_RGB24, 640, 480, 921600, kPicture640x480, *this, &large);
        if (FAILED(hr)) return hr;
        placeholders_.push_back(small);
        placeholders_.push_back(large);
    }
    types = placeholders_;
    return S_OK;
}

HRESULT BuildPlaceholderTypes(UINT32 numerator, UINT32 denominator, REFGUID subtype, UINT32 width, UINT32 height,
                              UINT32 sampleSize, int resource, SingleImageResourceHandler& store,
                              IMFMediaType** type) {
    if (!type) return E_POINTER;
    *type = nullptr;
    CComPtr<IMFMediaType> t;
    // The first failing step skips the rest, and its code is what the caller gets.
    HRESULT hr = MFCreateMediaType(&t);
    if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_SUBTYPE, subtype);
    // The sample size once more, as the pictures' consumers expect, not a bit rate.
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AVG_BITRATE, sampleSize);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(t, MF_MT_FRAME_SIZE, width, height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(t, MF_MT_FRAME_RATE, numerator, denominator);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MAX, numerator, denominator);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(t, MF_MT_FRAME_RATE_RANGE_MIN, numerator, denominator);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_SAMPLE_SIZE, sampleSize);
    if (FAILED(hr)) return hr;
    // Registered only when complete, so a failed build adds no entry. The store holds its own
    // reference, and Detach passes the local one to the caller.
    store.Register(t, resource);
    *type = t.Detach();
    return S_OK;
}

HRESULT CameraFilteringModeBase::GetAvailableType(DWORD stream, DWORD index, IMFMediaType** type) {
    if (!type) return E_INVALIDARG;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    // This code ends an enumeration: with two types, indexes 0 and 1 succeed and 2 stops the
    // caller.
    if (index >= types_.size()) return MF_E_NO_MORE_TYPES;
    return types_[index].CopyTo(type);
}

HRESULT CameraFilteringModeBase::FindAvailableType(DWORD stream, IMFMediaType* type, IMFMediaType** found) {
    if (!type) return E_INVALIDARG;
    if (stream != 0) return MF_E_INVALIDINDEX;
    return MatchType(types_, type, found);
}

HRESULT CameraFilteringModeBase::GetInputTypeForOutput(IMFMediaType* output, IMFMediaType** input) {
    if (!output || !input) return E_INVALIDARG;
    *input = output;
    // Input and output are the same object here, so the caller's second pointer needs a reference
    // of its own.
    output->AddRef();
    return S_OK;
}

void PassThroughMode::BuildAvailableTypes(const TypeTable& source) { types_ = source; }

HRESULT PassThroughMode::MakeOutputBuffer(IMFMediaType*, IMFSample* input, IMFMediaBuffer** buffer) {
    if (!input || !buffer) return E_INVALIDARG;
    return input->ConvertToContiguousBuffer(buffer);
}

void RemoveProprietaryFilteringMode::BuildAvailableTypes(const TypeTable& source) {
    static const GUID* const kept[] = {&MFVideoFormat_YUY2, &MFVideoFormat_RGB24, &MFVideoFormat_RGB32,
                                       &MFVideoFormat_NV12};
    types_.clear();
    for (const auto& type : source) {
        GUID subtype{};
        // A type without a subtype is dropped and the rest of the list is still built.
        if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) continue;
        for (const GUID* k : kept)
            if (subtype == *k) {
                types_.push_back(type);
                break;
            }
    }
}

void BlockWithLogoMode::BuildAvailableTypes(const TypeTable& source) {
    // Every placeholder mode of a transform offers the same two type objects, so the store keeps
    // two registrations for life and an output type set under an earlier mode keeps its picture.
    if (types_.empty()) store_->PlaceholderTypes(types_);
    for (const auto& type : source) {
        UINT32 numerator = 0, denominator = 0;
        // The stored pair is compared unreduced, so 60/2 does not pair, and neither does
        // 30000/1001.
        if (SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &numerator, &denominator)) && numerator == 30 &&
            denominator == 1) {
            paired_ = type;
            break;
        }
    }
}

HRESULT BlockWithLogoMode::GetInputTypeForOutput(IMFMediaType* output, IMFMediaType** input) {
    if (!output || !input) return E_INVALIDARG;
    *input = nullptr;
    if (!paired_) return MF_E_INVALIDMEDIATYPE;
    return paired_.CopyTo(input);
}

HRESULT BlockWithLogoMode::MakeOutputBuffer(IMFMediaType* output, IMFSample*, IMFMediaBuffer** buffer) {
    if (!output || !buffer) return E_INVALIDARG;
    *buffer = nullptr;
    UINT32 sampleSize = 0;
    HRESULT hr = output->GetUINT32(MF_MT_SAMPLE_SIZE, &sampleSize);
    if (FAILED(hr)) return hr;
    CComPtr<IMFMediaBuffer> made;
    hr = MFCreateMemoryBuffer(sampleSize, &made);
    if (FAILED(hr)) return hr;
    if (!made) return E_OUTOFMEMORY;
    UINT32 width = 0, height = 0;
    hr = MFGetAttributeSize(output, MF_MT_FRAME_SIZE, &width, &height);
    if (FAILED(hr)) return hr;
    CComPtr<IMF2DBuffer> buffer2D;
    // The result is not needed: a pointer left null selects the plain Lock path.
    made->QueryInterface(hx_uuidof<IMF2DBuffer>(), reinterpret_cast<void**>(&buffer2D));
    BYTE* first = nullptr;
    DWORD capacity = 0;
    if (buffer2D) {
        LONG pitch = 0;
        hr = buffer2D->Lock2D(&first, &pitch);
        made->GetMaxLength(&capacity);
    } else {
        hr = made->Lock(&first, &capacity, nullptr);
    }
    if (FAILED(hr)) return hr;
    // The result is kept until after the unlock, so a failed load does not leave the buffer
    // locked.
    HRESULT loaded = store_->Load(output, first, capacity);
    if (buffer2D) buffer2D->Unlock2D();
    else made->Unlock();
    // A new memory buffer reports a length of zero, so without this the picture would look like an
    // empty sample.
    hr = made->SetCurrentLength(sampleSize);
    if (FAILED(loaded)) return loaded;
    if (FAILED(hr)) return hr;
    *buffer = made.Detach();
    return S_OK;
}

}  // namespace mft0
