// Audio samples: access, copies and sample conversions, and the audio converter.
#include "ImageFixture.h"

namespace {}  // namespace
