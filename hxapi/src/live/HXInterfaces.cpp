// The exported interfaces' own constructors and destructors: out of line, so their tables of
// operations and type information live in the library.

#include "hxapi/HXAPI.h"

HXAPI::HXAPI() = default;
HXAPI::~HXAPI() = default;
HXHardware::HXHardware() = default;
HXHardware::~HXHardware() = default;
HXPrivate::HXPrivate() = default;
HXPrivate::~HXPrivate() = default;
HXFile::HXFile() = default;
HXFile::~HXFile() = default;
