// families.h - the ways an exactness test renders: through the module's
// Render action, with the kernel family the module chooses, and with each
// kernel family this build has, called in process through resample.h.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kernels.h"
#include "resample.h"

namespace tovrel::test {

struct RenderPath {
  bool module;                  // through the Render action
  tov::kernels::Family family;  // in process; unused through the module
};

// As the path's name, not as bytes.
inline void PrintTo(const RenderPath &path, std::ostream *out) {
  *out << (path.module ? "the Render action"
                       : tov::kernels::nameOf(path.family));
}

inline std::vector<RenderPath> renderPaths() {
  std::vector<RenderPath> paths{{true, tov::kernels::Family::portable}};
  for (tov::kernels::Family family : tov::kernels::builtFamilies)
    paths.push_back({false, family});
  return paths;
}

inline std::string pathName(const testing::TestParamInfo<RenderPath> &param) {
  if (param.param.module)
    return "RenderAction";
  std::string name;
  for (const char *c = tov::kernels::nameOf(param.param.family); *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)))
      name += *c;
  return name;
}

// A test on each path; a family this processor cannot run is skipped.
class OnEveryPath : public testing::TestWithParam<RenderPath> {
 protected:
  void SetUp() override {
    if (!GetParam().module && !tov::kernels::supported(GetParam().family))
      GTEST_SKIP() << tov::kernels::nameOf(GetParam().family)
                   << " kernels do not run on this processor";
  }
};

// Renders as the module does, with the given family: the pivot at the
// centre's percentages of the source bounds, and only edge mode 1 extended.
inline void resampleWith(tov::kernels::Family family,
                         const tov::resampler::PixelView &source,
                         const tov::resampler::PixelView &output,
                         const tov::resampler::Window &window, double factor,
                         double centerX, double centerY, int edges) {
  const double cx = centerX / 100.0, cy = centerY / 100.0;
  const tov::resampler::Pivot pivot{
      cx * double(std::int64_t(source.x2) - source.x1) + double(source.x1),
      cy * double(std::int64_t(source.y2) - source.y1) + double(source.y1)};
  tov::resampler::resample(
      source, output, window, factor, pivot,
      edges == 1 ? tov::resampler::Edges::extend
                 : tov::resampler::Edges::transparent,
      [] { return false; }, family);
}

}  // namespace tovrel::test
