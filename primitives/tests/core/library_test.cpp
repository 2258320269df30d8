// The shared library exports the kit's C names and hides the variants, kernels and the index.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Opens the shared library by path for each test, so a name resolves through dlsym on that handle
// rather than by linking.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(ZPK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // GoogleTest still runs TearDown after a fatal failure in SetUp, so the handle can be null
    // here.
    if (handle_) dlclose(handle_);
  }
  void* handle_ = nullptr;
};

TEST_F(Library, ExportsTheCoreNames) {
  for (const char* name : {"zpkInit", "zpkQueryBiggestCacheBytes", "zpkQueryBiggestCacheLineBytes",
                           "zpkReadFloatControl", "zpkLoadFloatControl", "zpkSetFloatControlBits",
                           "zpkSetRoundingControl", "zpkAlignedMalloc", "zpkAlignedFree"})
    EXPECT_NE(dlsym(handle_, name), nullptr) << name;
}

TEST_F(Library, HidesEverythingElse) {
  // The last name is the Itanium-mangled form of zpk::testing::resetOnceState(), because dlsym
  // looks up the raw symbol.
  for (const char* name : {"zpkDispatchIndex", "zpkInitOnFirstCall", "zpkClassProbe", "zpkClassProbe_cpu0",
                           "zpkClassProbe_cpu7", "_ZN3zpk7testing14resetOnceStateEv"})
    EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
}

TEST_F(Library, WorksThroughTheLibrary) {
  using Init = int32_t (*)();
  using Malloc = void* (*)(int32_t);
  using Free = void (*)(void*);
  auto init = reinterpret_cast<Init>(dlsym(handle_, "zpkInit"));
  auto alloc = reinterpret_cast<Malloc>(dlsym(handle_, "zpkAlignedMalloc"));
  auto release = reinterpret_cast<Free>(dlsym(handle_, "zpkAlignedFree"));
  // Fatal, so that a name that failed to resolve is not called through a null pointer.
  ASSERT_TRUE(init && alloc && release);
  const int32_t status = init();
  EXPECT_TRUE(status == 0 || status == 20 || status == 36 || status == 49 || status == 51) << status;
  // 65 is one more than the 64-byte alignment checked below, so the size is not itself a multiple
  // of it.
  void* p = alloc(65);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  release(p);
}

}  // namespace
