#pragma once
// Media Foundation object interfaces: attribute stores, media types, media buffers, samples and
// activation objects. Every object of this stand-in is safe to call from several threads at once.

#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/unknown.h"

enum MF_ATTRIBUTE_TYPE : DWORD {
    MF_ATTRIBUTE_UINT32 = 19,
    MF_ATTRIBUTE_UINT64 = 21,
    MF_ATTRIBUTE_DOUBLE = 5,
    MF_ATTRIBUTE_GUID = 72,
    MF_ATTRIBUTE_STRING = 31,
    MF_ATTRIBUTE_BLOB = 4113,
    MF_ATTRIBUTE_IUNKNOWN = 13,
};

enum MF_ATTRIBUTES_MATCH_TYPE : DWORD {
    MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
    MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
    MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
    MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
    MF_ATTRIBUTES_MATCH_SMALLER = 4,
};

// Items are kept in the order they were first set. Strings are UTF-16; GetAllocatedString and
// GetAllocatedBlob hand out CoTaskMemAlloc memory. Reading an item with the wrong type gives
// MF_E_INVALIDTYPE, a missing one MF_E_ATTRIBUTENOTFOUND.
struct IMFAttributes : IUnknown {
    virtual HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE* type) = 0;
    virtual HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE type, BOOL* result) = 0;
    virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
    virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
    virtual HRESULT GetDouble(REFGUID key, double* value) = 0;
    virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
    virtual HRESULT GetStringLength(REFGUID key, UINT32* length) = 0;
    virtual HRESULT GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32* length) = 0;
    virtual HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) = 0;
    virtual HRESULT GetBlobSize(REFGUID key, UINT32* size) = 0;
    virtual HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 size, UINT32* blobSize) = 0;
    virtual HRESULT GetAllocatedBlob(REFGUID key, UINT8** buffer, UINT32* size) = 0;
    virtual HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID* object) = 0;
    virtual HRESULT DeleteItem(REFGUID key) = 0;
    virtual HRESULT DeleteAllItems() = 0;
    virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
    virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
    virtual HRESULT SetDouble(REFGUID key, double value) = 0;
    virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
    virtual HRESULT SetString(REFGUID key, LPCWSTR value) = 0;
    virtual HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) = 0;
    virtual HRESULT SetUnknown(REFGUID key, IUnknown* unknown) = 0;
    virtual HRESULT LockStore() = 0;
    virtual HRESULT UnlockStore() = 0;
    virtual HRESULT GetCount(UINT32* items) = 0;
    // The key of item `index`; the value is read with the typed getters.
    virtual HRESULT GetItemKeyByIndex(UINT32 index, GUID* key) = 0;
    virtual HRESULT CopyAllItems(IMFAttributes* dest) = 0;

protected:
    ~IMFAttributes() = default;
};
HX_DEFINE_IID(IMFAttributes, 0x2CD2D921, 0xC447, 0x44A7, 0xA1, 0x3C, 0x4A, 0xDA, 0xBF, 0xC2, 0x47, 0xE3);

// IsEqual flags.
constexpr DWORD MF_MEDIATYPE_EQUAL_MAJOR_TYPES = 0x1;
constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

struct IMFMediaType : IMFAttributes {
    virtual HRESULT GetMajorType(GUID* guidMajorType) = 0;
    virtual HRESULT IsCompressedFormat(BOOL* compressed) = 0;
    // S_OK when equal; S_FALSE with the flags of what agrees otherwise: major types, subtypes
    // (format types), every item but MF_MT_USER_DATA (format data), MF_MT_USER_DATA (user data).
    // E_INVALIDARG when either has no major type.
    virtual HRESULT IsEqual(IMFMediaType* type, DWORD* flags) = 0;

protected:
    ~IMFMediaType() = default;
};
HX_DEFINE_IID(IMFMediaType, 0x44AE0FA8, 0xEA31, 0x4109, 0x8D, 0x2E, 0x4C, 0xAE, 0x49, 0x97, 0xC5, 0x55);

struct IMFMediaBuffer : IUnknown {
    virtual HRESULT Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetCurrentLength(DWORD* currentLength) = 0;
    virtual HRESULT SetCurrentLength(DWORD currentLength) = 0;
    virtual HRESULT GetMaxLength(DWORD* maxLength) = 0;

protected:
    ~IMFMediaBuffer() = default;
};
HX_DEFINE_IID(IMFMediaBuffer, 0x045FA593, 0x8799, 0x42B8, 0xBC, 0x8D, 0x89, 0x68, 0xC6, 0x45, 0x35, 0x07);

struct IMF2DBuffer : IUnknown {
    virtual HRESULT Lock2D(BYTE** scanline0, LONG* pitch) = 0;
    virtual HRESULT Unlock2D() = 0;
    virtual HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) = 0;
    virtual HRESULT IsContiguousFormat(BOOL* contiguous) = 0;
    virtual HRESULT GetContiguousLength(DWORD* length) = 0;
    virtual HRESULT ContiguousCopyTo(BYTE* destination, DWORD destinationLength) = 0;
    virtual HRESULT ContiguousCopyFrom(const BYTE* source, DWORD sourceLength) = 0;

protected:
    ~IMF2DBuffer() = default;
};
HX_DEFINE_IID(IMF2DBuffer, 0x7DC9D5F9, 0x9ED9, 0x44EC, 0x9B, 0xBF, 0x06, 0x00, 0xBB, 0x58, 0x9F, 0xBB);

struct IMFSample : IMFAttributes {
    virtual HRESULT GetSampleFlags(DWORD* flags) = 0;
    virtual HRESULT SetSampleFlags(DWORD flags) = 0;
    // Times in 100 ns units; MF_E_NO_SAMPLE_TIMESTAMP / MF_E_NO_SAMPLE_DURATION while unset.
    virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
    virtual HRESULT SetSampleTime(LONGLONG time) = 0;
    virtual HRESULT GetSampleDuration(LONGLONG* duration) = 0;
    virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
    virtual HRESULT GetBufferCount(DWORD* count) = 0;
    virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
    // One buffer: that buffer itself; several: a new buffer holding their bytes in order.
    virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
    virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
    virtual HRESULT RemoveBufferByIndex(DWORD index) = 0;
    virtual HRESULT RemoveAllBuffers() = 0;
    virtual HRESULT GetTotalLength(DWORD* totalLength) = 0;
    virtual HRESULT CopyToBuffer(IMFMediaBuffer* buffer) = 0;

protected:
    ~IMFSample() = default;
};
HX_DEFINE_IID(IMFSample, 0xC40A00F2, 0xB93A, 0x4D80, 0xAE, 0x8C, 0x5A, 0x1C, 0x63, 0x4F, 0x58, 0xE4);

struct IMFActivate : IMFAttributes {
    virtual HRESULT ActivateObject(REFIID riid, void** object) = 0;
    virtual HRESULT ShutdownObject() = 0;
    virtual HRESULT DetachObject() = 0;

protected:
    ~IMFActivate() = default;
};
HX_DEFINE_IID(IMFActivate, 0x7FEE9E9A, 0x4A89, 0x47A6, 0x89, 0x9C, 0xB6, 0xA5, 0x3A, 0x70, 0xFB, 0x67);
