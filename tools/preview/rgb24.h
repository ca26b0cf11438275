// rgb24.h - float RGBA pixels to the 8-bit RGB codes a video is made from.
//
// A value is clamped to [0, 1] (NaN counts as 0), scaled by 255 and
// rounded half away from zero. The rounding is done as the truncation
// plus one where the fraction left is at least a half, which is exact for
// every float (adding 0.5 first is not: 0.49999997 + 0.5 rounds to 1).
// Four pixels at a time with SSE2, which every x86-64 processor has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TOVREL_RGB24_SSE2 1
#endif

namespace preview {

// The code of one value.
inline std::uint8_t code8(float v) {
  const float unit = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  const float scaled = unit * 255.0f;
  const int whole = static_cast<int>(scaled);
  const float rest = scaled - static_cast<float>(whole);  // exact
  return static_cast<std::uint8_t>(whole + (rest >= 0.5f ? 1 : 0));
}

// The R, G and B codes of `count` pixels of four floats, alpha left out:
// 3 * count bytes at `out`, and nothing beyond them.
inline void rgb24Row(const float *rgba, std::size_t count, std::uint8_t *out) {
  std::size_t x = 0;
#ifdef TOVREL_RGB24_SSE2
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f),
               top = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  // min(v, 1) gives 1 for NaN, and the mask of v > 0 then makes it 0.
  const auto codes = [&](const float *p) {
    const __m128 v = _mm_loadu_ps(p);
    const __m128 unit = _mm_and_ps(_mm_cmpgt_ps(v, zero), _mm_min_ps(v, one));
    const __m128 scaled = _mm_mul_ps(unit, top);
    const __m128i whole = _mm_cvttps_epi32(scaled);
    const __m128 rest = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
    // The mask is -1 where a code goes up.
    return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, half)));
  };
  for (; x + 4 <= count; x += 4, rgba += 16, out += 12) {
    const __m128i bytes =
        _mm_packus_epi16(_mm_packs_epi32(codes(rgba), codes(rgba + 4)),
                         _mm_packs_epi32(codes(rgba + 8), codes(rgba + 12)));
    // RGBA RGBA in each half; the alpha bytes are squeezed out.
    const auto rgb = [](std::uint64_t two) {
      return (two & 0xFFFFFFu) | ((two >> 8) & 0xFFFFFF000000u);
    };
    const std::uint64_t low =
        rgb(static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes)));
    const std::uint64_t high = rgb(static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_unpackhi_epi64(bytes, bytes))));
    std::memcpy(out, &low, 6);
    std::memcpy(out + 6, &high, 6);
  }
#endif
  for (; x < count; ++x, rgba += 4, out += 3)
    for (int c = 0; c < 3; ++c)
      out[c] = code8(rgba[c]);
}

}  // namespace preview
