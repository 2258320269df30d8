// The shared library exports its text functions and hides the library's internals.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "hxapi/HXEnums.h"

namespace {

// Loads the built library at run time and looks names up in it, so the tests see what it really
// exports.
class CoreLibraryExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the functions at load time, so a missing one fails here and not in a later
    // call.
    handle_ = dlopen(HXAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after the ASSERT in SetUp has failed, when there is no handle to close.
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }

  void* symbol(const char* name) { return dlsym(handle_, name); }

  void* handle_ = nullptr;
};

TEST_F(CoreLibraryExports, TextFunctionsAreVisible) {
  const char* const names[] = {
      "_Z14HXStatusString8HXStatus",
      "_Z19HXPixelFormatString13HXPixelFormat",
      "_Z19HXEmitterTypeString13HXEmitterType",
      "_Z23HXImageFileFormatString17HXImageFileFormat",
      "_Z23HXLensCoatingTypeString17HXLensCoatingType",
      "_Z16HXLensTypeString10HXLensType",
      "_Z26HXPlatformImagerTypeString20HXPlatformImagerType",
  };
  for (const char* name : names) {
    EXPECT_NE(symbol(name), nullptr) << name;
  }
  // Calling through the address shows that the export works; the cast fits only the first name in
  // the list.
  auto statusString = reinterpret_cast<const char* (*)(HXStatus)>(symbol(names[0]));
  ASSERT_NE(statusString, nullptr);
  EXPECT_STREQ(statusString(HX_HARDWARE_IN_USE), "HX_HARDWARE_IN_USE");
}

TEST_F(CoreLibraryExports, InternalsAreHidden) {
  const char* const names[] = {
      "_Z11cpuHasSSSE3v",
      "_Z17configureHXLoggerjPKc",
      "_Z8hxLoggerv",
      "_Z11checkDevicePKcb",
      "_ZN7HXErrorC1E8HXStatusPKcz",
  };
  // A misspelled name gives null too, so these names must follow changes to the signatures.
  for (const char* name : names) {
    EXPECT_EQ(symbol(name), nullptr) << name;
  }
}

}  // namespace
