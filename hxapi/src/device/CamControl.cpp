/*
 * Runs one video stream of the camera through Media Foundation: it activates a capture source,
 * picks the media type that fits the requested format, size and rate, and gives both to a source
 * reader that fills a frame ring. The extension unit, processing unit and media types are all
 * reached through the source, so findSource has to succeed first. openStream goes through that
 * chain, startReader then starts the reader, and close takes everything down, stopping the users
 * of an object before the object itself. Interface pointers held as plain members own one
 * reference each, given up through releaseInto.
 */
#include "device/CamControl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>

#include "device/DeviceFormats.h"
#include "device/SourceReader.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"

using ATL::CComPtr;

namespace {

// Clearing the pointer makes a repeated release harmless, which lets close and the openers call
// this without tracking what is still held.
template <class T>
void releaseInto(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

template <class T>
HRESULT queryInto(IUnknown* from, T** out) {
  *out = nullptr;
  return from->QueryInterface(hx_uuidof<T>(), reinterpret_cast<void**>(out));
}

// Keeps the low byte of each unit, so U+0141 becomes 'A' (0x41). A failed read gives an empty
// string. The text is allocated by the callee and has to go back through CoTaskMemFree.
std::string narrowName(IMFAttributes* attributes, REFGUID key = MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME) {
  WCHAR* text = nullptr;
  UINT32 length = 0;
  std::string name;
  if (SUCCEEDED(attributes->GetAllocatedString(key, &text, &length)) && text) {
    name.reserve(length);
    for (UINT32 i = 0; i < length && text[i] != 0; ++i) name.push_back(char(text[i] & 0xFF));
    CoTaskMemFree(text);
  }
  return name;
}

// The size test must come first, because this form of std::equal reads as many characters from `b`
// as `a` has. The casts matter because tolower is undefined for negative char values.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The reference to each activation object moves into `sources`; only the array that held them is
// freed here. Entries already in `sources` are dropped without a release, so release them before
// reusing the vector.
bool listCaptureSources(std::vector<HXCaptureSourceInfo>& sources) {
  sources.clear();
  CComPtr<IMFAttributes> attributes;
  if (FAILED(MFCreateAttributes(&attributes, 1)) || !attributes) return false;
  attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  IMFActivate** array = nullptr;
  UINT32 count = 0;
  if (FAILED(MFEnumDeviceSources(attributes, &array, &count))) return false;
  for (UINT32 i = 0; i < count; ++i)
    sources.push_back(
        {narrowName(array[i]), array[i], narrowName(array[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK)});
  CoTaskMemFree(array);
  return true;
}

void releaseCaptureSources(std::vector<HXCaptureSourceInfo>& sources) {
  for (auto& s : sources) releaseInto(s.activate);
  sources.clear();
}

// The flag belongs to the TransportStartup object, which CamControl holds by reference, so
// controls that share one pause once between them.
void TransportStartup::beforeFirstActivation() {
  if (paused_) return;
  paused_ = true;
  platform::clock()->sleepFor(std::chrono::milliseconds(100));
}

CamControl::CamControl(int stream, TransportStartup& startup) : stream_(stream), startup_(startup) {
  setDefaultNames();
}

CamControl::~CamControl() {
  close();
  releaseInto(source_);
}

void CamControl::setDefaultNames() {
  name1_ = kHXStreamNames[stream_][0];
  name2_ = kHXStreamNames[stream_][1];
}

void CamControl::setNames(const std::string& name) { name1_ = name2_ = name; }

VideoPropertyRetries CamControl::propertyRetries() const {
  VideoPropertyRetries r;
  xu_.getRetries(&r.count, &r.pauseMs);
  return r;
}

// A camera index of -1 selects by name or link; otherwise only recognised stream names advance the
// position. With index 1 and sources recognised, foreign, recognised, the third one is chosen.
bool CamControl::findSource() {
  if (source_ != nullptr) return true;
  std::vector<HXCaptureSourceInfo> sources;
  if (!listCaptureSources(sources)) return false;
  IMFActivate* chosen = nullptr;
  int position = 0;
  for (auto& s : sources) {
    if (cameraIndex_ == -1) {
      // A device path names the interface by its symbolic link (which ignores letter case).
      if (s.name == name1_ || s.name == name2_ || (!s.link.empty() && sameText(s.link, name1_))) {
        chosen = s.activate;
        break;
      }
    } else if (streamKindOfName(s.name.c_str()) >= 0) {
      // The position among this camera model's stream sources of all three kinds, counted as the
      // camera list counts them (exact stream names only): the camera list's index.
      if (position++ == cameraIndex_) {
        chosen = s.activate;
        break;
      }
    }
  }
  bool ok = false;
  if (chosen != nullptr) {
    startup_.beforeFirstActivation();
    ok = SUCCEEDED(chosen->ActivateObject(hx_uuidof<IMFMediaSource>(), reinterpret_cast<void**>(&source_))) &&
         source_ != nullptr;
  }
  // Releases the chosen activation object too; source_ holds its own reference to the media
  // source.
  releaseCaptureSources(sources);
  return ok;
}

bool CamControl::openExtensionUnit() {
  if (xu_.isOpen()) return true;
  if (source_ == nullptr) return false;
  CComPtr<IKsTopologyInfo> topology;
  if (FAILED(queryInto(source_, &topology.p)) || !topology) return false;
  GUID type{};
  if (FAILED(topology->get_NodeType(ExtensionUnit::kNode, &type)) || !(type == KSNODETYPE_DEV_SPECIFIC)) return false;
  CComPtr<IUnknown> node;
  if (FAILED(topology->CreateNodeInstance(ExtensionUnit::kNode, IID_IUnknown, reinterpret_cast<void**>(&node.p))) ||
      !node)
    return false;
  CComPtr<IKsControl> control;
  if (FAILED(queryInto(node.p, &control.p)) || !control) return false;
  xu_.attach(control);
  return true;
}

// The result reports only the processing unit's interface. The two property interfaces queried
// from the source may stay null without making this fail.
bool CamControl::openProcessingUnit() {
  if (source_ == nullptr) return false;
  CComPtr<IKsTopologyInfo> topology;
  if (FAILED(queryInto(source_, &topology.p)) || !topology) return false;
  if (procAmp_ == nullptr) queryInto(source_, &procAmp_);
  if (cameraControl_ == nullptr) queryInto(source_, &cameraControl_);
  GUID type{};
  if (ksProcAmp_ == nullptr && SUCCEEDED(topology->get_NodeType(1, &type)) && type == KSNODETYPE_VIDEO_PROCESSING)
    topology->CreateNodeInstance(1, hx_uuidof<IVideoProcAmp>(), reinterpret_cast<void**>(&ksProcAmp_));
  return ksProcAmp_ != nullptr;
}

bool CamControl::xuWrite(uint32_t control, const void* buffer, uint32_t length) {
  if (control != ExtensionUnit::kResetControl) return xu_.write(control, buffer, length);
  // The camera restarts and leaves the bus: one attempt, no answer awaited, then everything of
  // this stream is closed.
  if (!xu_.isOpen()) return false;
  xu_.writeOnce(control, buffer, length);
  close();
  // True means the unit was open and the reset was issued, not that the camera confirmed it. The
  // source is closed by now, so the stream has to be opened again.
  return true;
}

bool CamControl::chooseMediaType() {
  // queryInto overwrites its target without releasing it, so references left from an earlier
  // opening must be dropped first.
  releaseInto(procAmp_);
  releaseInto(cameraControl_);
  queryInto(source_, &procAmp_);
  queryInto(source_, &cameraControl_);
  if (stream_ == 1) openExtensionUnit();
  if (stream_ == 2) openProcessingUnit();

  CComPtr<IMFPresentationDescriptor> presentation;
  if (FAILED(source_->CreatePresentationDescriptor(&presentation)) || !presentation) return false;
  BOOL selected = FALSE;
  CComPtr<IMFStreamDescriptor> descriptor;
  if (FAILED(presentation->GetStreamDescriptorByIndex(0, &selected, &descriptor)) || !descriptor) return false;
  CComPtr<IMFMediaTypeHandler> handler;
  if (FAILED(descriptor->GetMediaTypeHandler(&handler)) || !handler) return false;
  DWORD count = 0;
  handler->GetMediaTypeCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    CComPtr<IMFMediaType> type;
    if (FAILED(handler->GetMediaTypeByIndex(i, &type)) || !type) continue;
    GUID subtype{};
    if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || !(subtype == subtype1_ || subtype == subtype2_)) continue;
    UINT32 aspectNum = 0, aspectDen = 0;
    MFGetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, &aspectNum, &aspectDen);  // missing: 0:0
    // Only equality counts: 1:1 passes, as does a missing ratio read as 0:0, while 4:3 is skipped.
    if (aspectNum != aspectDen) continue;
    UINT32 interlace = 0;
    if (FAILED(type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace)) || interlace != MFVideoInterlace_Progressive)
      continue;
    UINT32 w = 0, h = 0;
    if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) || int(w) != width_ || int(h) != height_) continue;
    UINT32 num = 0, den = 0;
    if (FAILED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den)) || den == 0) continue;
    // The tolerance admits fractional rates: 30000/1001 is about 29.97, which lies within 0.1 of
    // 30.
    if (!(std::fabs(double(num) / double(den) - fps_) < 0.1)) continue;
    releaseInto(mediaType_);
    // Detach hands the reference to the member; otherwise `type` would release it on leaving the
    // scope.
    mediaType_ = type.Detach();
    return true;
  }
  return false;
}

bool CamControl::openStream(int width, int height, int fps, int format, bool buffered) {
  const int bits = deviceFormatBitsPerPixel(format);
  width_ = width;
  height_ = height;
  fps_ = fps;
  bitsPerFrame_ = width * bits * height;
  // The old reader goes before the ring it fills.
  if (reader_ != nullptr) {
    reader_->stop();
    reader_->releaseSourceReader();
    releaseInto(reader_);
  }
  ring_ = std::make_unique<FrameRing>(buffered ? 4 : 1);
  const HXDeviceFormat* f = findDeviceFormat(format);
  if (f == nullptr) return false;
  subtype1_ = f->subtype1;
  subtype2_ = f->subtype2;
  ExtensionUnit* timeBase = timeBaseControl_ != nullptr ? &timeBaseControl_->xu() : nullptr;
  // The last argument is the byte length of one packed row: 640 pixels at 10 bits make 800.
  reader_ = new CSourceReader(ring_.get(), stream_, timeBase, bits * width / 8);
  if (!findSource()) return false;
  if (!chooseMediaType()) return false;
  if (xuCallback_ != nullptr && xu_.isOpen()) xu_.startEvents(xuCallback_);
  return reader_->create(source_, mediaType_);
}

// The list is built once and survives close. An empty result is not kept as an answer, so the next
// call searches again. Building it replaces names given through setNames with the defaults.
int CamControl::modes(const HXUVCMode** list) {
  if (modes_.empty()) {
    setDefaultNames();
    if (findSource()) {
      CComPtr<IMFPresentationDescriptor> presentation;
      CComPtr<IMFStreamDescriptor> descriptor;
      CComPtr<IMFMediaTypeHandler> handler;
      BOOL selected = FALSE;
      DWORD count = 0;
      if (SUCCEEDED(source_->CreatePresentationDescriptor(&presentation)) && presentation &&
          SUCCEEDED(presentation->GetStreamDescriptorByIndex(0, &selected, &descriptor)) && descriptor &&
          SUCCEEDED(descriptor->GetMediaTypeHandler(&handler)) && handler)
        handler->GetMediaTypeCount(&count);
      for (DWORD i = 0; i < count && modes_.size() < size_t(kMaxModes); ++i) {
        CComPtr<IMFMediaType> type;
        if (FAILED(handler->GetMediaTypeByIndex(i, &type)) || !type) continue;
        GUID subtype{};
        if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) continue;
        const int code = deviceFormatOfSubtype(subtype, stream_);
        if (code < 0) continue;
        UINT32 w = 0, h = 0, num = 0, den = 0;
        MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h);
        MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den);
        // Rounds to the nearest whole rate, so 29.97 becomes 30; a zero denominator gives 0.
        const int fps = den != 0 ? int(double(num) / double(den) + 0.5) : 0;
        modes_.push_back({code, int(w), int(h), fps});
      }
    }
  }
  if (list != nullptr) *list = modes_.data();
  return int(modes_.size());
}

bool CamControl::startReader(HXArrival* arrival) {
  if (reader_ == nullptr) return false;
  if (!reader_->start(arrival)) return false;
  stopped_ = false;
  return true;
}

// Unlike close, this keeps the reader object and the ring, so reader() and ring() still return
// them.
void CamControl::stopReader() {
  if (reader_ != nullptr) {
    reader_->stop();
    reader_->releaseSourceReader();
  }
  stopped_ = true;
}

void CamControl::releaseInterfaces() {
  releaseInto(cameraControl_);
  releaseInto(ksProcAmp_);
  releaseInto(procAmp_);
}

// The reader must be stopped and released before ring_.reset(), since it writes into the ring. The
// source goes last, and Media Foundation expects Shutdown before its final release.
void CamControl::close() {
  xu_.close();  // ends the event thread first
  if (reader_ != nullptr) {
    reader_->stop();
    reader_->releaseSourceReader();
  }
  releaseInto(mediaType_);
  stopped_ = true;
  releaseInto(reader_);
  ring_.reset();
  releaseInterfaces();
  if (source_ != nullptr) {
    source_->Shutdown();
    releaseInto(source_);
  }
}
