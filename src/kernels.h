// kernels.h - the resampler's kernel families: portable, SSE2 and AVX2,
// and the choice among them at run time.
//
// A family blends source rows along the columns (h = t0 * (1 - dx) + t1 *
// dx), blends two such rows into output floats (v = h0 * (1 - dy) + h1 *
// dy) and writes runs of zeros. Every family uses only IEEE add, multiply,
// divide and conversions, each rounded on its own in the order of the
// formula, never a fused operation, so that every family gives the same
// bits. The SIMD families are compiled into the one module that runs on any
// x86-64 (the AVX2 code through per-function target attributes) and are run
// only where the processor and the operating system support them.
//
// Build whatever includes this with -ffp-contract=off (MSVC: /fp:precise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>  // SSE2 always; AVX2 only in functions built for it
#endif

#if defined(__SSE2__) || defined(_M_X64)
#define TOVREL_KERNELS_SSE2 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVREL_KERNELS_AVX2 1
#endif

namespace tov::kernels {

// The families, narrowest first. A cap names the widest family a caller
// allows; avx512 has no kernels yet, so a cap of avx512 means no cap.
// A family's kernels are a struct below (columns and rows, and for the
// shared runs its arithmetic of one pixel), listed in builtFamilies, tested
// for in supported() and handed out by pickOf; the exactness tests then
// run it wherever the processor and the system support it.
enum class Family { portable, sse2, avx2, avx512 };

// The families this build has kernels for, narrowest first.
inline constexpr Family builtFamilies[] = {
    Family::portable,
#if defined(TOVREL_KERNELS_SSE2)
    Family::sse2,
#endif
#if defined(TOVREL_KERNELS_AVX2)
    Family::avx2,
#endif
};

inline const char *nameOf(Family family) {
  switch (family) {
    case Family::portable:
      return "portable";
    case Family::sse2:
      return "SSE2";
    case Family::avx2:
      return "AVX2";
    case Family::avx512:
      return "AVX-512";
  }
  return "unknown";
}

// Whether this build has the family's kernels and this processor and
// operating system run them. The AVX2 test also asks that the system saves
// the 256-bit registers (the compiler's check reads XCR0 through xgetbv).
inline bool supported(Family family) {
  switch (family) {
    case Family::portable:
      return true;
    case Family::sse2:
#if defined(TOVREL_KERNELS_SSE2)
      return true;
#else
      return false;
#endif
    case Family::avx2:
#if defined(TOVREL_KERNELS_AVX2)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Family::avx512:
      return false;  // no kernels of this family in this build
  }
  return false;
}

// The widest family this processor runs, at most cap.
inline Family widest(Family cap = Family::avx512) {
  for (int f = int(cap); f > int(Family::portable); --f)
    if (supported(Family(f)))
      return Family(f);
  return Family::portable;
}

// One output column: its first tap as a byte offset from the first pixel of
// a source row and the weights 1 - dx and dx of its two taps (dx, dy: the
// fractions of a source position). Inside the source the second tap is the
// pixel after the first; what a column near the edges needs besides is kept
// apart (EdgeTaps), so that the columns every row blends take 24 bytes each:
// the table of a wide frame is read from the second-level cache once per
// blended row.
struct Column {
  std::int64_t at0;
  double w0, w1;
};

// A column near the edges: its second tap's offset, which clamping can make
// equal to the first, and, for transparent edges, whether each tap lies
// inside the source (all ones) or reads as zero.
struct EdgeTaps {
  std::int64_t at1;
  std::uint32_t in0, in1;
};

// The source rows a columns kernel blends in one pass over the columns: one
// or two (row[1] null for one), each with the same columns of the source
// row needed next (ahead) to ask the memory for, since source rows are far
// apart and the hardware prefetchers stop at pages.
struct SourceRows {
  const unsigned char *row[2];
  const unsigned char *ahead[2];
  double *blended[2];  // width pixels of four doubles each
};

using ColumnsKernel = void (*)(const SourceRows &rows, const Column *columns,
                               const EdgeTaps *edgeTaps, std::size_t width);
// Blends two blended rows with weights w0 and w1 into output floats.
using RowsKernel = void (*)(const double *h0, const double *h1, double w0,
                            double w1, float *out, std::size_t width);
// Writes width pixels of zeros.
using ZerosKernel = void (*)(float *out, std::size_t width);

struct Kernels {
  ColumnsKernel interior, edge;
  RowsKernel rows;
  ZerosKernel zeros;
};

// Portable kernels: the formula written out, for processors other than
// x86-64.
struct Portable {
  // Adjacent: the second tap is the pixel after the first.
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  static void columns(const SourceRows &rows, const Column *columns,
                      const EdgeTaps *edgeTaps, std::size_t width) {
    for (int r = 0; r < 2 && rows.row[r]; ++r) {
      double *blended = rows.blended[r];
      for (std::size_t k = 0; k < width; ++k, blended += 4) {
        const Column &c = columns[k];
        float t0[4], t1[4];
        tap<Opaque, Unpremultiplied, Masked>(
            rows.row[r] + c.at0, Adjacent ? ~0u : edgeTaps[k].in0, t0);
        tap<Opaque, Unpremultiplied, Masked>(
            rows.row[r] + (Adjacent ? c.at0 + 16 : edgeTaps[k].at1),
            Adjacent ? ~0u : edgeTaps[k].in1, t1);
        for (int i = 0; i < 4; ++i)
          blended[i] = double(t0[i]) * c.w0 + double(t1[i]) * c.w1;
      }
    }
  }

  template <bool Unpremultiplied, bool Stream>
  static void rows(const double *h0, const double *h1, double w0, double w1,
                   float *out, std::size_t width) {
    for (std::size_t k = 0; k < width; ++k, h0 += 4, h1 += 4, out += 4) {
      float v[4];
      for (int i = 0; i < 4; ++i)
        v[i] = static_cast<float>(h0[i] * w0 + h1[i] * w1);
      if (Unpremultiplied) {
        const float a = v[3];
        for (int i = 0; i < 3; ++i)
          v[i] = a > 1e-8f ? v[i] / a : 0.0f;  // NaN alpha fails the test
      }
      std::memcpy(out, v, sizeof v);
    }
  }

  template <bool Stream>
  static void zeros(float *out, std::size_t width) {
    std::memset(out, 0, width * 4 * sizeof(float));
  }

 private:
  template <bool Opaque, bool Unpremultiplied, bool Masked>
  static void tap(const unsigned char *p, std::uint32_t inside, float *t) {
    if (Masked && !inside) {
      t[0] = t[1] = t[2] = t[3] = 0.0f;
      return;
    }
    std::memcpy(t, p, 4 * sizeof(float));
    if (Opaque)
      t[3] = 1.0f;
    if (Unpremultiplied)
      for (int i = 0; i < 3; ++i)
        t[i] *= t[3];
  }
};

// Loops of a few instructions per pixel are unrolled, so that counting
// and branching do not take a third of them.
#if defined(__GNUC__) || defined(__clang__)
#define TOVREL_UNROLL(n) _Pragma(TOVREL_UNROLL_TEXT(GCC unroll n))
#define TOVREL_UNROLL_TEXT(text) #text
#define TOVREL_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define TOVREL_UNROLL(n)
#define TOVREL_ALWAYS_INLINE __forceinline
#endif

#if defined(TOVREL_KERNELS_SSE2)
// The runs the SIMD families share: the pass over the columns of one or two
// source rows, and the pass over a blended row pair into output floats.
// F gives the arithmetic of one pixel (blend, vertical). Every function
// here is inlined into F's own kernels, which carry F's target attribute,
// so that the same run is compiled for each family's instructions and no
// call is left inside a loop. The weights reach F as doubles, never as
// vectors: a run has no target of its own, and a vector of a wider family
// passed or returned there would change the calling convention.
template <class F>
struct Runs {
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  TOVREL_ALWAYS_INLINE static void columns(const SourceRows &rows,
                                           const Column *columns,
                                           const EdgeTaps *edgeTaps,
                                           std::size_t width) {
    if (rows.row[1])
      columnsOf<Opaque, Unpremultiplied, Masked, Adjacent, 2>(rows, columns,
                                                              edgeTaps, width);
    else
      columnsOf<Opaque, Unpremultiplied, Masked, Adjacent, 1>(rows, columns,
                                                              edgeTaps, width);
  }

  // Streaming stores keep a frame that does not fit the caches from
  // evicting the source; they need 16-byte alignment.
  template <bool Unpremultiplied, bool Stream>
  TOVREL_ALWAYS_INLINE static void rows(const double *h0, const double *h1,
                                        double w0, double w1, float *out,
                                        std::size_t width) {
    if (Stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
      rowsTo<Unpremultiplied, true>(h0, h1, w0, w1, out, width);
    } else {
      rowsTo<Unpremultiplied, false>(h0, h1, w0, w1, out, width);
    }
  }

 private:
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent,
            int Count>
  TOVREL_ALWAYS_INLINE static void columnsOf(const SourceRows &rows,
                                             const Column *columns,
                                             const EdgeTaps *edgeTaps,
                                             std::size_t width) {
    const unsigned char *const row0 = rows.row[0], *const row1 = rows.row[1];
    const unsigned char *const ahead0 = rows.ahead[0];
    const unsigned char *const ahead1 = rows.ahead[1];
    double *out0 = rows.blended[0], *out1 = rows.blended[1];
    // out1 moves only with a second row: it is null without one.
    TOVREL_UNROLL(2)
    for (std::size_t k = 0; k < width; ++k, out0 += 4) {
      const Column &c = columns[k];
      const std::int64_t at1 = Adjacent ? c.at0 + 16 : edgeTaps[k].at1;
      const std::uint32_t in0 = Adjacent ? ~0u : edgeTaps[k].in0;
      const std::uint32_t in1 = Adjacent ? ~0u : edgeTaps[k].in1;
      const double w0 = c.w0, w1 = c.w1;
      _mm_prefetch(reinterpret_cast<const char *>(ahead0 + c.at0), _MM_HINT_T0);
      F::template blend<Opaque, Unpremultiplied, Masked>(
          row0 + c.at0, row0 + at1, in0, in1, w0, w1, out0);
      if (Count == 2) {
        _mm_prefetch(reinterpret_cast<const char *>(ahead1 + c.at0),
                     _MM_HINT_T0);
        F::template blend<Opaque, Unpremultiplied, Masked>(
            row1 + c.at0, row1 + at1, in0, in1, w0, w1, out1 + 4 * k);
      }
    }
  }

  template <bool Unpremultiplied, bool Stream>
  TOVREL_ALWAYS_INLINE static void rowsTo(const double *h0, const double *h1,
                                          double w0, double w1, float *out,
                                          std::size_t width) {
    TOVREL_UNROLL(4)
    for (std::size_t k = 0; k < width; ++k, h0 += 4, h1 += 4, out += 4) {
      __m128 v = F::vertical(h0, h1, w0, w1);
      if (Unpremultiplied)
        v = unpremultiply(v);
      if (Stream)
        _mm_stream_ps(out, v);
      else
        _mm_storeu_ps(out, v);
    }
  }

  static __m128 unpremultiply(__m128 v);
};

// SSE2 is part of x86-64: these kernels need no run-time check. A pixel is
// two registers of two doubles (R, G and B, A).
struct Sse2 {
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  static void columns(const SourceRows &rows, const Column *columns,
                      const EdgeTaps *edgeTaps, std::size_t width) {
    Runs<Sse2>::columns<Opaque, Unpremultiplied, Masked, Adjacent>(
        rows, columns, edgeTaps, width);
  }

  template <bool Unpremultiplied, bool Stream>
  static void rows(const double *h0, const double *h1, double w0, double w1,
                   float *out, std::size_t width) {
    Runs<Sse2>::rows<Unpremultiplied, Stream>(h0, h1, w0, w1, out, width);
  }

  template <bool Stream>
  static void zeros(float *out, std::size_t width) {
    const __m128 zero = _mm_setzero_ps();
    if (Stream && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
      for (std::size_t k = 0; k < width; ++k, out += 4)
        _mm_stream_ps(out, zero);
    } else {
      for (std::size_t k = 0; k < width; ++k, out += 4)
        _mm_storeu_ps(out, zero);
    }
  }

  // One tap as floats: alpha forced to 1 for an opaque source, colour
  // multiplied by alpha in single precision for an unpremultiplied one,
  // and all four zero when the tap lies outside (transparent edges).
  template <bool Opaque, bool Unpremultiplied, bool Masked>
  static __m128 tap(const unsigned char *p, std::uint32_t inside) {
    __m128 t = _mm_loadu_ps(reinterpret_cast<const float *>(p));
    if (Opaque)
      t = _mm_or_ps(_mm_and_ps(t, colour()), _mm_set_ps(1.0f, 0, 0, 0));
    if (Unpremultiplied)
      t = withAlphaOf(t, _mm_mul_ps(t, alpha(t)));
    if (Masked)
      t = _mm_and_ps(t, _mm_castsi128_ps(_mm_set1_epi32(int(inside))));
    return t;
  }

  // Colour divided by alpha in single precision when alpha > 1e-8, else
  // zero; an unordered compare fails for a NaN alpha. Alpha is kept.
  static __m128 unpremultiply(__m128 v) {
    const __m128 a = alpha(v);
    const __m128 keep = _mm_cmpgt_ps(a, _mm_set1_ps(1e-8f));
    return withAlphaOf(v, _mm_and_ps(_mm_div_ps(v, a), keep));
  }

  // The arithmetic of one pixel, for the runs: the two taps of a source
  // row blended into four doubles, and one output pixel of two blended rows.
  template <bool Opaque, bool Unpremultiplied, bool Masked>
  static void blend(const unsigned char *p0, const unsigned char *p1,
                    std::uint32_t in0, std::uint32_t in1, double weight0,
                    double weight1, double *out) {
    const __m128d w0 = _mm_set1_pd(weight0), w1 = _mm_set1_pd(weight1);
    if (!Opaque && !Unpremultiplied && !Masked) {
      // Taps used as stored: two floats at a time widened straight from
      // memory, with no shuffle to reach the upper two.
      _mm_storeu_pd(out, _mm_add_pd(_mm_mul_pd(widen(p0), w0),
                                    _mm_mul_pd(widen(p1), w1)));
      _mm_storeu_pd(out + 2, _mm_add_pd(_mm_mul_pd(widen(p0 + 8), w0),
                                        _mm_mul_pd(widen(p1 + 8), w1)));
      return;
    }
    const __m128 t0 = tap<Opaque, Unpremultiplied, Masked>(p0, in0);
    const __m128 t1 = tap<Opaque, Unpremultiplied, Masked>(p1, in1);
    _mm_storeu_pd(out, _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(t0), w0),
                                  _mm_mul_pd(_mm_cvtps_pd(t1), w1)));
    _mm_storeu_pd(out + 2, _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(high(t0)), w0),
                                      _mm_mul_pd(_mm_cvtps_pd(high(t1)), w1)));
  }

  static __m128 vertical(const double *h0, const double *h1, double w0,
                         double w1) {
    const __m128d a = _mm_set1_pd(w0), b = _mm_set1_pd(w1);
    const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(h0), a),
                                  _mm_mul_pd(_mm_loadu_pd(h1), b));
    const __m128d hi = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(h0 + 2), a),
                                  _mm_mul_pd(_mm_loadu_pd(h1 + 2), b));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  }

 private:
  static __m128 high(__m128 v) { return _mm_movehl_ps(v, v); }
  // The two floats at p as doubles. Read as eight bytes of integer: the
  // floats are no double, nor aligned as one.
  static __m128d widen(const unsigned char *p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(
        _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
  }
  static __m128 alpha(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
  }
  static __m128 colour() {
    return _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  }
  // R, G, B from rgb and A from v, bit for bit.
  static __m128 withAlphaOf(__m128 v, __m128 rgb) {
    return _mm_or_ps(_mm_and_ps(rgb, colour()), _mm_andnot_ps(colour(), v));
  }
};

template <class F>
__m128 Runs<F>::unpremultiply(__m128 v) {
  return Sse2::unpremultiply(v);
}
#endif

#if defined(TOVREL_KERNELS_AVX2)
// AVX2 kernels, chosen at run time: a pixel is one register of four
// doubles. Compiled for AVX2 alone; FMA stays off so that products and sums
// round on their own, as in the other kernels.
struct Avx2 {
  template <bool Opaque, bool Unpremultiplied, bool Masked, bool Adjacent>
  __attribute__((target("avx2"))) static void columns(const SourceRows &rows,
                                                      const Column *columns,
                                                      const EdgeTaps *edgeTaps,
                                                      std::size_t width) {
    Runs<Avx2>::columns<Opaque, Unpremultiplied, Masked, Adjacent>(
        rows, columns, edgeTaps, width);
  }

  template <bool Unpremultiplied, bool Stream>
  __attribute__((target("avx2"))) static void rows(const double *h0,
                                                   const double *h1, double w0,
                                                   double w1, float *out,
                                                   std::size_t width) {
    Runs<Avx2>::rows<Unpremultiplied, Stream>(h0, h1, w0, w1, out, width);
  }

  // The arithmetic of one pixel, for the runs.
  template <bool Opaque, bool Unpremultiplied, bool Masked>
  __attribute__((target("avx2"))) static void blend(
      const unsigned char *p0, const unsigned char *p1, std::uint32_t in0,
      std::uint32_t in1, double weight0, double weight1, double *out) {
    const __m256d w0 = _mm256_set1_pd(weight0), w1 = _mm256_set1_pd(weight1);
    const __m128 t0 = Sse2::tap<Opaque, Unpremultiplied, Masked>(p0, in0);
    const __m128 t1 = Sse2::tap<Opaque, Unpremultiplied, Masked>(p1, in1);
    _mm256_storeu_pd(out,
                     _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(t0), w0),
                                   _mm256_mul_pd(_mm256_cvtps_pd(t1), w1)));
  }

  __attribute__((target("avx2"))) static __m128 vertical(const double *h0,
                                                         const double *h1,
                                                         double w0, double w1) {
    const __m256d a = _mm256_set1_pd(w0), b = _mm256_set1_pd(w1);
    return _mm256_cvtpd_ps(
        _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(h0), a),
                      _mm256_mul_pd(_mm256_loadu_pd(h1), b)));
  }
};
#endif

// What the kernels are chosen by: the source's alpha (opaque, colour not
// multiplied by alpha) and the output's, whether taps outside read as zero
// (transparent edges), and whether the output takes streaming stores.
struct Formats {
  bool opaque, unpremultipliedSource, unpremultipliedOutput;
  bool masked, stream;
};

template <class F, bool Opaque, bool Unpremultiplied>
void pickColumns(bool masked, Kernels &kernels) {
  kernels.interior = &F::template columns<Opaque, Unpremultiplied, false, true>;
  kernels.edge =
      masked ? &F::template columns<Opaque, Unpremultiplied, true, false>
             : &F::template columns<Opaque, Unpremultiplied, false, false>;
}

template <class F, bool Stream>
void pickOf(const Formats &formats, Kernels &kernels) {
  if (formats.opaque) {
    if (formats.unpremultipliedSource)
      pickColumns<F, true, true>(formats.masked, kernels);
    else
      pickColumns<F, true, false>(formats.masked, kernels);
  } else {
    if (formats.unpremultipliedSource)
      pickColumns<F, false, true>(formats.masked, kernels);
    else
      pickColumns<F, false, false>(formats.masked, kernels);
  }
  kernels.rows = formats.unpremultipliedOutput
                     ? &F::template rows<true, Stream>
                     : &F::template rows<false, Stream>;
}

template <bool Stream>
Kernels pickOf(Family family, const Formats &formats) {
  Kernels kernels{};
  switch (family) {
#if defined(TOVREL_KERNELS_AVX2)
    case Family::avx2:
      pickOf<Avx2, Stream>(formats, kernels);
      kernels.zeros = &Sse2::zeros<Stream>;
      return kernels;
#endif
#if defined(TOVREL_KERNELS_SSE2)
    case Family::sse2:
      pickOf<Sse2, Stream>(formats, kernels);
      kernels.zeros = &Sse2::zeros<Stream>;
      return kernels;
#endif
    default:
      pickOf<Portable, Stream>(formats, kernels);
      kernels.zeros = &Portable::zeros<Stream>;
      return kernels;
  }
}

// The kernels of the widest family this processor runs, at most cap, for
// these formats (streaming stores or ordinary ones never change a bit).
inline Kernels pick(Family cap, const Formats &formats) {
  const Family family = widest(cap);
  return formats.stream ? pickOf<true>(family, formats)
                        : pickOf<false>(family, formats);
}

// Orders the streaming stores made so far before the stores that follow.
inline void fenceStores() {
#if defined(TOVREL_KERNELS_SSE2)
  _mm_sfence();
#endif
}

}  // namespace tov::kernels
