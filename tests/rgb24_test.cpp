// The 8-bit codes a video is made from, against the plain formula: clamp
// to [0, 1], scale by 255, round half away from zero with the C library.
#include "rgb24.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using preview::code8;
using preview::rgb24Row;

std::uint8_t plainCode(float v) {
  return static_cast<std::uint8_t>(
      std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

float fromBits(std::uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The floats on both sides of every code's rounding boundary and of every
// code's own value, out-of-range values, NaNs, infinities, subnormals,
// and a sweep over all bit patterns.
std::vector<float> testValues() {
  std::vector<float> values;
  const float inf = std::numeric_limits<float>::infinity();
  for (int k = 0; k <= 256; ++k)
    for (const float centre : {(static_cast<float>(k) + 0.5f) / 255.0f,
                               static_cast<float>(k) / 255.0f}) {
      float below = centre, above = centre;
      values.push_back(centre);
      for (int step = 0; step < 48; ++step) {
        below = std::nextafter(below, -inf);
        above = std::nextafter(above, inf);
        values.push_back(below);
        values.push_back(above);
      }
    }
  // x * 255 lands next to k + 0.5 for these: the boundary from the top.
  for (int k = 0; k < 256; ++k) {
    const float target = static_cast<float>(k) + 0.5f;
    float v = target / 255.0f;
    for (int step = 0; step < 8; ++step, v = std::nextafter(v, -inf))
      values.push_back(v);
  }
  const float special[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           2.0f,
                           1e30f,
                           -1e30f,
                           inf,
                           -inf,
                           std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::quiet_NaN(),
                           fromBits(0x7f800001u),  // a signalling NaN
                           fromBits(0xffc12345u),
                           std::numeric_limits<float>::denorm_min(),
                           -std::numeric_limits<float>::denorm_min(),
                           std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           0.49999997f,
                           0.5f / 255.0f};
  values.insert(values.end(), std::begin(special), std::end(special));
  for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4099)
    values.push_back(fromBits(static_cast<std::uint32_t>(bits)));
  return values;
}

TEST(Rgb24, EveryValueGivesThePlainFormulasCode) {
  for (const float v : testValues()) {
    if (code8(v) != plainCode(v)) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      ADD_FAILURE() << "value " << v << " (bits 0x" << std::hex << bits
                    << "): " << std::dec << int(code8(v)) << ", expected "
                    << int(plainCode(v));
      return;
    }
  }
}

// Rows of every length up to a few groups of four, each value in every
// channel and position: the vector path, the scalar rest, and no byte
// written beyond the row.
TEST(Rgb24, RowsGiveEachPixelsCodesAndNothingMore) {
  const std::vector<float> values = testValues();
  for (std::size_t count : {1u, 3u, 4u, 5u, 7u, 8u, 13u, 16u, 33u}) {
    SCOPED_TRACE("row of " + std::to_string(count) + " pixels");
    std::vector<float> row(count * 4);
    std::vector<std::uint8_t> out(count * 3 + 16);
    for (std::size_t start = 0; start < values.size();
         start += row.size() - 1) {
      for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = values[(start + i) % values.size()];
      std::fill(out.begin(), out.end(), std::uint8_t{0xA5});
      rgb24Row(row.data(), count, out.data());
      for (std::size_t p = 0; p < count; ++p)
        for (std::size_t c = 0; c < 3; ++c)
          if (out[p * 3 + c] != plainCode(row[p * 4 + c])) {
            ADD_FAILURE() << "pixel " << p << " channel " << c << ": value "
                          << row[p * 4 + c] << " gave " << int(out[p * 3 + c])
                          << ", expected " << int(plainCode(row[p * 4 + c]));
            return;
          }
      for (std::size_t b = count * 3; b < out.size(); ++b)
        ASSERT_EQ(out[b], 0xA5) << "byte " << b << " beyond the row";
      if (count > 8)
        start += 3 * row.size();  // long rows need not see every offset
    }
  }
}

}  // namespace
