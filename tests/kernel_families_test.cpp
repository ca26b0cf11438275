// kernel_families_test.cpp - the choice of a kernel family within a cap:
// the widest family at most the cap that this processor runs, and the
// kernels handed out are that family's.
#include <gtest/gtest.h>

#include <string>

#include "kernels.h"

namespace {

using tov::kernels::Family;

constexpr Family allFamilies[] = {Family::portable, Family::sse2, Family::avx2,
                                  Family::avx512};

TEST(KernelFamilies, TheWidestSupportedAtMostTheCap) {
  EXPECT_TRUE(tov::kernels::supported(Family::portable));
  for (Family cap : allFamilies) {
    SCOPED_TRACE(std::string("cap ") + tov::kernels::nameOf(cap));
    const Family chosen = tov::kernels::widest(cap);
    EXPECT_LE(int(chosen), int(cap));
    EXPECT_TRUE(tov::kernels::supported(chosen));
    for (int f = int(chosen) + 1; f <= int(cap); ++f)
      EXPECT_FALSE(tov::kernels::supported(Family(f)))
          << tov::kernels::nameOf(Family(f))
          << " runs here but was passed over";
  }
}

// The vertical blend of the family chosen for a cap, for premultiplied
// output and ordinary stores.
tov::kernels::RowsKernel rowsOf(Family family) {
  switch (family) {
#if defined(TOVREL_KERNELS_AVX2)
    case Family::avx2:
      return &tov::kernels::Avx2::rows<false, false>;
#endif
#if defined(TOVREL_KERNELS_SSE2)
    case Family::sse2:
      return &tov::kernels::Sse2::rows<false, false>;
#endif
    default:
      return &tov::kernels::Portable::rows<false, false>;
  }
}

TEST(KernelFamilies, TheKernelsHandedOutAreTheChosenFamilys) {
  for (Family cap : allFamilies) {
    SCOPED_TRACE(std::string("cap ") + tov::kernels::nameOf(cap));
    const tov::kernels::Kernels kernels =
        tov::kernels::pick(cap, {false, false, false, false, false});
    EXPECT_EQ(kernels.rows, rowsOf(tov::kernels::widest(cap)));
  }
}

}  // namespace
