// resample.h - the zoom resampler: a window of an output image filled with
// the source scaled by a factor about a pivot, sampled bilinearly, with
// transparent or extended edges.
//
// Each output pixel centre (x + 0.5, y + 0.5) is mapped to the source as
// ((x + 0.5) - px) / s + px - 0.5 (and likewise for y), each step rounded
// on its own; the four taps around it are blended in double and narrowed to
// float. Taps outside the source read as zero (transparent edges) or as the
// nearest pixel inside (extended edges). y grows upward: row y1 is the
// bottom of an image.
//
// Build whatever includes this with -ffp-contract=off (MSVC: /fp:precise).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels.h"

namespace tov::resampler {

// Float RGBA pixels as an image holds them: pixel (x, y) of x1 <= x < x2,
// y1 <= y < y2 lies at data + (y - y1) * rowBytes + (x - x1) * 16, in
// 64-bit arithmetic; rowBytes may be negative (rows running down in
// memory). unpremultiplied: the colour is not multiplied by alpha; opaque:
// alpha reads as 1 whatever is stored.
struct PixelView {
  unsigned char *data = nullptr;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int rowBytes = 0;
  bool unpremultiplied = false;
  bool opaque = false;
};

// The pixels x1 <= x < x2, y1 <= y < y2 to render.
struct Window {
  int x1, y1, x2, y2;
};

// The point the zoom keeps in place, in pixel coordinates.
struct Pivot {
  double x, y;
};

enum class Edges { transparent, extend };

// Address of pixel (x, y), in 64-bit arithmetic.
inline float *pixelAt(const PixelView &image, std::int64_t x, std::int64_t y) {
  return reinterpret_cast<float *>(
      image.data + (y - image.y1) * std::int64_t(image.rowBytes) +
      (x - image.x1) * std::int64_t(16));
}

// floor() of a source coordinate as an index. Far outside the image the
// value is saturated: every such tap is outside (transparent) or clamps to
// the same edge (extend), exactly as the unsaturated index would.
inline std::int64_t indexOf(double floored) {
  constexpr double limit = 4.0e18;
  if (floored < -limit)
    return -std::int64_t(4000000000000000000);
  if (floored > limit)
    return std::int64_t(4000000000000000000);
  return static_cast<std::int64_t>(floored);
}

// The resampler works in two passes that keep the formula's arithmetic:
// h = t0 * (1 - dx) + t1 * dx along a source row, then v = h0 * (1 - dy) +
// h1 * dy between two such rows, in double, each operation rounded on its
// own. A blended source row depends only on the row and on the columns, so
// it is computed once and serves every output row that reads it; the
// per-column taps and weights are the same on every row and are computed
// once per call. The kernels (kernels.h) come in families that all give
// the same bits.
//
// The columns fall into runs: interior columns, whose two taps are
// neighbours inside the source; edge columns, with a tap outside (masked to
// zero for transparent edges, clamped for extended ones); and, for
// transparent edges, columns whose taps both lie outside. Those blend to +0
// in every channel on every row (zero taps times non-negative weights), so
// their output is written as zeros without blending.

// Streaming stores are weakly ordered. The render fences them once, when it
// returns, so that the host sees every pixel by whatever means it learns
// that the render is done; a fence after every row would make each row
// wait for the previous one to reach memory.
struct FenceOnReturn {
  FenceOnReturn() = default;
  FenceOnReturn(const FenceOnReturn &) = delete;
  FenceOnReturn &operator=(const FenceOnReturn &) = delete;
  ~FenceOnReturn() { kernels::fenceStores(); }
};

// Output windows up to this size are written with ordinary stores: they
// fit the second-level cache, where the host finds them when it reads them.
// Larger ones are written with streaming stores, which do not read each
// line before writing it and leave the source in the caches.
inline constexpr std::uint64_t streamAbove = 2u << 20;  // bytes

// Clamps a tap index into [first, last).
inline std::int64_t clampIndex(std::int64_t i, std::int64_t first,
                               std::int64_t last) {
  return i < first ? first : (i >= last ? last - 1 : i);
}

// A run of columns [begin, end) of one kind.
struct ColumnRun {
  enum Kind { zero, edge, interior } kind;
  std::size_t begin, end;
};

// The horizontal side of the mapping, the same on every row of a call: one
// entry per output column and the runs they fall into.
struct ColumnTable {
  std::vector<kernels::Column> columns;
  std::vector<kernels::EdgeTaps>
      edges;  // read for the columns of edge runs only
  std::vector<ColumnRun> runs;
};

// The table for `width` output columns from columnBegin. Pixel centres sit
// at +0.5; the distance from the pivot px is divided by the factor s (a
// true division, each step rounded on its own). Taps outside are clamped in
// both modes, so every address is inside the source; for transparent edges
// the mask then zeroes them.
inline ColumnTable columnTable(const PixelView &source, int columnBegin,
                               std::size_t width, double px, double s,
                               bool extend) {
  ColumnTable table;
  table.columns.resize(width);
  table.edges.resize(width);
  for (std::size_t k = 0; k < width; ++k) {
    const double sx =
        ((double(std::int64_t(columnBegin) + std::int64_t(k)) + 0.5) - px) / s +
        px - 0.5;
    const double floored = std::floor(sx);
    const std::int64_t i0 = indexOf(floored), i1 = i0 + 1;
    const double f = sx - floored;
    const bool inside0 = i0 >= source.x1 && i0 < source.x2;
    const bool inside1 = i1 >= source.x1 && i1 < source.x2;
    table.columns[k] = kernels::Column{
        (clampIndex(i0, source.x1, source.x2) - source.x1) * 16, 1.0 - f, f};
    table.edges[k] = kernels::EdgeTaps{
        (clampIndex(i1, source.x1, source.x2) - source.x1) * 16,
        extend || inside0 ? ~0u : 0u, extend || inside1 ? ~0u : 0u};
    const ColumnRun::Kind kind = inside0 && inside1 ? ColumnRun::interior
                                 : extend || inside0 || inside1
                                     ? ColumnRun::edge
                                     : ColumnRun::zero;
    std::vector<ColumnRun> &runs = table.runs;
    if (runs.empty() || runs.back().kind != kind)
      runs.push_back(ColumnRun{kind, k, k + 1});
    else
      runs.back().end = k + 1;
  }
  return table;
}

// Row indices that name no source row: a cache slot that holds nothing, and
// a transparent row outside the source, which blends to +0 everywhere (zero
// taps times non-negative weights), all-zero bits.
inline constexpr std::int64_t noRow = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t outsideRow = noRow + 1;

// The vertical side of the mapping for one call: the source rows that
// output row y reads and where they lie.
struct RowMap {
  const PixelView &source;
  bool extend;
  double py, s;  // the pivot's row coordinate and the factor
  int rowEnd;    // the first output row past the ones rendered

  // The lower tap row i0 and the weight f of the upper one at the pixel
  // centres of output row y, which sit at +0.5 as for the columns.
  void taps(int y, std::int64_t &i0, double &f) const {
    const double sy = ((double(y) + 0.5) - py) / s + py - 0.5;
    const double floored = std::floor(sy);
    i0 = indexOf(floored);
    f = sy - floored;
  }

  // The source row tap row j reads: clamped for extended edges, outsideRow
  // beyond the bounds for transparent ones.
  std::int64_t sourceRow(std::int64_t j) const {
    if (extend)
      return clampIndex(j, source.y1, source.y2);
    return j >= source.y1 && j < source.y2 ? j : outsideRow;
  }

  const unsigned char *address(std::int64_t row) const {
    return reinterpret_cast<const unsigned char *>(
        pixelAt(source, source.x1, row));
  }

  // The lowest tap row above `last` that output row y or a later one reads,
  // or `last` when there is none; tap rows only move up as y does.
  std::int64_t next(int y, std::int64_t last) const {
    for (; y < rowEnd; ++y) {
      std::int64_t i0 = 0;
      double f = 0.0;
      taps(y, i0, f);
      if (i0 + 1 > last)
        return i0 > last ? i0 : i0 + 1;
    }
    return last;
  }

  // What to prefetch while tap row i is blended for output row y: the row
  // read three rows later, far enough for its lines to arrive in time.
  const unsigned char *ahead(int y, std::int64_t i) const {
    std::int64_t later = i;
    for (int n = 0; n < 3; ++n)
      later = next(y, later);
    const std::int64_t row = sourceRow(later);
    return address(row == outsideRow ? sourceRow(i) : row);
  }
};

// Two source rows blended along the columns, each slot tagged with the
// source row it holds, so that a row serves every output row that reads it.
class RowCache {
 public:
  explicit RowCache(std::size_t width)
      : width_(width), storage_(width * 8 + 8) {
    // Aligned to a cache line, so that no 32-byte access to a blended pixel
    // straddles two lines.
    double *const first =
        storage_.data() +
        (8 - reinterpret_cast<std::uintptr_t>(storage_.data()) /
                 sizeof(double) % 8) %
            8;
    slot_[0] = first;
    slot_[1] = first + width * 4;
  }

  // The slot holding source row j, claimed for it when absent without
  // evicting row `keep`; `fresh` tells that its blend is still to be made.
  double *claim(std::int64_t j, std::int64_t keep, bool &fresh) {
    fresh = false;
    for (int k = 0; k < 2; ++k)
      if (held_[k] == j)
        return slot_[k];
    const int k = held_[0] == keep ? 1 : 0;
    held_[k] = j;
    if (j == outsideRow)
      std::fill(slot_[k], slot_[k] + width_ * 4, 0.0);
    else
      fresh = true;
    return slot_[k];
  }

 private:
  std::size_t width_;
  std::vector<double> storage_;
  double *slot_[2] = {nullptr, nullptr};
  std::int64_t held_[2] = {noRow, noRow};
};

// Fills output row y from `out` on: blends the source rows it reads along
// the columns where the cache lacks them, then the two rows into the output.
inline void fillRow(const kernels::Kernels &chosen, const ColumnTable &table,
                    const RowMap &rows, RowCache &cache, int y, float *out) {
  std::int64_t iy0 = 0;
  double dy = 0.0;
  rows.taps(y, iy0, dy);
  const std::int64_t iy1 = iy0 + 1;
  const std::int64_t j0 = rows.sourceRow(iy0), j1 = rows.sourceRow(iy1);
  const std::size_t width = table.columns.size();
  if (j0 == outsideRow && j1 == outsideRow) {
    chosen.zeros(out, width);  // both rows blend to +0
    return;
  }
  bool fresh0 = false, fresh1 = false;
  double *const h0 = cache.claim(j0, j1, fresh0);
  double *const h1 = cache.claim(j1, j0, fresh1);
  // The fresh rows, blended together in one pass over the columns.
  kernels::SourceRows fresh{
      {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};
  double *freshSlot[2] = {nullptr, nullptr};
  int count = 0;
  if (fresh0) {
    fresh.row[count] = rows.address(j0);
    fresh.ahead[count] = rows.ahead(y, iy0);
    freshSlot[count++] = h0;
  }
  if (fresh1) {
    fresh.row[count] = rows.address(j1);
    fresh.ahead[count] = rows.ahead(y, iy1);
    freshSlot[count++] = h1;
  }
  const double wy0 = 1.0 - dy;
  for (const ColumnRun &run : table.runs) {
    if (run.kind == ColumnRun::zero) {
      chosen.zeros(out + 4 * run.begin, run.end - run.begin);
      continue;
    }
    const kernels::ColumnsKernel blendColumns =
        run.kind == ColumnRun::interior ? chosen.interior : chosen.edge;
    // A block of columns at a time, so that a row just blended is still in
    // the first-level cache when the vertical blend reads it, and so that
    // the output's streaming stores come in short bursts between the
    // blends: a long burst waits for the few lines the core can have on
    // their way to memory while the blending waits behind it.
    constexpr std::size_t block = 64;
    for (std::size_t k = run.begin; k < run.end; k += block) {
      const std::size_t n = std::min(block, run.end - k);
      if (count > 0) {
        for (int r = 0; r < count; ++r)
          fresh.blended[r] = freshSlot[r] + 4 * k;
        blendColumns(fresh, table.columns.data() + k, table.edges.data() + k,
                     n);
      }
      chosen.rows(h0 + 4 * k, h1 + 4 * k, wy0, dy, out + 4 * k, n);
    }
  }
}

// Fills the part of window inside output with source scaled by factor
// about pivot, row by row from the bottom, calling abort() before each row:
// a true answer ends the render there, leaving the rows written so far.
// The kernels are the widest family this processor runs, at most cap.
template <class Abort>
void resample(const PixelView &source, const PixelView &output,
              const Window &window, double factor, Pivot pivot, Edges edges,
              Abort &&abort, kernels::Family cap = kernels::Family::avx512) {
  const int rowBegin = std::max(window.y1, output.y1);
  const int rowEnd = std::min(window.y2, output.y2);
  const int columnBegin = std::max(window.x1, output.x1);
  const int columnEnd = std::min(window.x2, output.x2);
  if (rowBegin >= rowEnd)
    return;
  const bool extend = edges == Edges::extend;
  const std::size_t width =
      columnBegin < columnEnd
          ? std::size_t(std::int64_t(columnEnd) - columnBegin)
          : 0;
  const ColumnTable table =
      columnTable(source, columnBegin, width, pivot.x, factor, extend);
  const RowMap rows{source, extend, pivot.y, factor, rowEnd};
  const bool stream = std::uint64_t(width) *
                          std::uint64_t(std::int64_t(rowEnd) - rowBegin) * 16 >
                      streamAbove;
  const kernels::Kernels chosen =
      kernels::pick(cap, {source.opaque, source.unpremultiplied,
                          output.unpremultiplied, !extend, stream});
  RowCache cache(width);
  const FenceOnReturn fence;

  for (int y = rowBegin; y < rowEnd; ++y) {
    if (abort())
      return;
    if (width == 0)
      continue;
    fillRow(chosen, table, rows, cache, y, pixelAt(output, columnBegin, y));
  }
}

}  // namespace tov::resampler
