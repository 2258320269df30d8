// The contract header builds with nothing included before it.
#include "service/ZtServiceMavo.h"

#include <gtest/gtest.h>

TEST(ContractHeader, BuildsOnItsOwn) {
    _ZtProfileInfo profile{640, 480, 30, ZT_VIDEO_FORMAT_YUY2, 1, 0, 1};
    EXPECT_EQ(profile.format, 1);
    EXPECT_EQ(hx_uuidof<IZt3dCamera>().Data1, 0x995CDC15u);
}
