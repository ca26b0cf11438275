// channels.cpp - the channels beyond colour and alpha: read, shaped and
// written (see channels.h).
#include "channels.h"

#include <OpenImageIO/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "errors.h"

namespace preview {

// A file of one or two channels counts as grey, so its search starts at channel 1, not 3. Channels
// R, G, B, A, Z with alpha at 3 give {4}; grey with alpha at 1 gives none.
std::vector<int> extraChannelsOf(const OIIO::ImageSpec &header) {
  const int colours = header.nchannels < 3 ? 1 : 3;
  std::vector<int> extra;
  for (int c = colours; c < header.nchannels; ++c)
    if (c != header.alpha_channel)
      extra.push_back(c);
  return extra;
}

namespace {

// OpenImageIO leaves channelformats empty when all channels share one format, so indexing it
// unchecked would run past its end.
OIIO::TypeDesc typeOf(const OIIO::ImageSpec &header, int channel) {
  return header.channelformats.empty()
             ? header.format
             : header.channelformats[static_cast<size_t>(channel)];
}

// Only 32-bit codes count as ids here; 8- and 16-bit integers go through the normalised float
// read.
bool isUnsigned(OIIO::TypeDesc type) {
  return type == OIIO::TypeDesc::UINT32;
}

// Channels [begin, end) of the file's rows [first, last), as `type`.
// OpenImageIO reads no scanlines of a tiled file, so it is read by tiles.
bool readRows(OIIO::ImageInput &in, int begin, int end, int first, int last,
              OIIO::TypeDesc type, void *data) {
  const OIIO::ImageSpec &h = in.spec();
  if (first == 0 && last == h.height)
    return in.read_image(0, 0, begin, end, type, data);
  // Tile reads must start on a tile boundary and end on one or at the image's edge; the caller's
  // bands see to that. Rows count from 0 here, so h.y shifts them to the file's own coordinates.
  if (h.tile_width > 0)
    return in.read_tiles(0, 0, h.x, h.x + h.width, h.y + first, h.y + last, h.z,
                         h.z + std::max(1, h.depth), begin, end, type, data);
  return in.read_scanlines(0, 0, h.y + first, h.y + last, h.z, begin, end, type,
                           data);
}

}  // namespace

void readExtraChannels(OIIO::ImageInput &in, const std::string &path,
                       int firstRow, int lastRow, int firstColumn, Image &image,
                       FileInfo &info) {
  const OIIO::ImageSpec &header = in.spec();
  const std::vector<int> extra = extraChannelsOf(header);
  info.extraNames.clear();
  info.extraTypes.clear();
  for (int c : extra) {
    info.extraNames.push_back(header.channel_name(c));
    info.extraTypes.push_back(typeOf(header, c));
  }
  const size_t frame = image.pixels.size();
  // The groups of a frame read before are reused.
  image.extra.resize(static_cast<size_t>(channelGroups(extra.size())));
  // Zeroing clears what a reused group still holds and gives 0 to pixels outside the data window
  // and to components past the last channel.
  for (std::vector<float> &group : image.extra)
    group.assign(frame, 0.0f);
  const int w = header.width, columns = image.data.width();
  if (extra.empty() || columns <= 0 || firstRow >= lastRow)
    return;
  const int tileRows =
      header.tile_width > 0 ? std::max(1, header.tile_height) : 1;
  std::vector<float> floats;
  std::vector<std::uint32_t> codes;
  for (size_t g = 0; g < image.extra.size(); ++g) {
    // The group's channels are read as one run of the file's channels,
    // which holds at most the alpha besides them.
    const size_t from = g * 4, to = std::min(extra.size(), from + 4);
    // With extras {4, 5} the run is channels 4 and 5; with {3, 5} and alpha at 4 it is three
    // channels wide, and the copy below steps over the alpha.
    const int begin = extra[from], end = extra[to - 1] + 1;
    const int run = end - begin;
    // A 1920x1080 frame holds 8294400 floats, so a run of 4 channels is read 1080 rows at a time
    // and a run of 5, 864. The lower bound of 1 keeps the loop advancing.
    int band = static_cast<int>(std::clamp<std::int64_t>(
        static_cast<std::int64_t>(frame) / (std::int64_t(w) * run), 1,
        header.height));
    // Rounded up to whole tiles, so that each band after the first also starts on a tile boundary:
    // 100 rows with tiles of 64 become 128.
    band = (band + tileRows - 1) / tileRows * tileRows;
    // Starts at the tile row holding firstRow: for row 70 and tiles of 64, at 64. Rows 64 to 69
    // are then read but not copied.
    for (int top = firstRow - firstRow % tileRows; top < lastRow; top += band) {
      const int bottom = std::min(header.height, top + band);
      const size_t count = static_cast<size_t>(w) * (bottom - top);
      floats.resize(count * static_cast<size_t>(run));
      bool ok = readRows(in, begin, end, top, bottom, OIIO::TypeDesc::FLOAT,
                         floats.data());
      // geterror also clears the message, so it is fetched after each read; the loop below stops
      // at the first failure and keeps its text.
      std::string why = in.geterror();
      for (size_t i = from; ok && why.empty() && i < to; ++i) {
        // As float an unsigned channel reads as a fraction of 2^32 - 1;
        // an id is a number of its own.
        if (!isUnsigned(info.extraTypes[i]))
          continue;
        // The ids are read again as integers, one channel at a time, and overwrite that channel's
        // fractions in the interleaved run.
        codes.resize(count);
        ok = readRows(in, extra[i], extra[i] + 1, top, bottom,
                      OIIO::TypeDesc::UINT32, codes.data());
        why = in.geterror();
        for (size_t p = 0; p < count; ++p)
          floats[p * static_cast<size_t>(run) +
                 static_cast<size_t>(extra[i] - begin)] =
              static_cast<float>(codes[p]);
      }
      if (!ok || !why.empty())
        throw InputError("cannot read '" + path + "': " +
                         (why.empty() ? std::string("damaged image")
                                      : why.substr(0, why.find('\n'))) +
                         " (the file is damaged or cut short)");
      std::vector<float> &group = image.extra[g];
      for (int row = std::max(top, firstRow); row < std::min(bottom, lastRow);
           ++row) {
        const float *src = floats.data() + (static_cast<size_t>(row - top) * w +
                                            static_cast<size_t>(firstColumn)) *
                                               static_cast<size_t>(run);
        // File rows run downwards and image rows upwards: with data.y2 100 and image.y1 0,
        // firstRow lands on y 99 and the next row on 98.
        const int y = image.data.y2 - 1 - (row - firstRow) - image.y1;
        float *dst =
            group.data() + (static_cast<size_t>(y) * image.width +
                            static_cast<size_t>(image.data.x1 - image.x1)) *
                               4;
        for (int x = 0; x < columns; ++x, src += run, dst += 4)
          for (size_t i = from; i < to; ++i)
            dst[i - from] = src[extra[i] - begin];
      }
    }
  }
}

// The group count is compared because an image can carry the names without the values, as one
// filled by copyPicture does.
bool writesExtraChannels(const FormatRow &row, const Image &image) {
  return row.namedChannels && image.info && !image.info->extraNames.empty() &&
         image.extra.size() ==
             static_cast<size_t>(channelGroups(image.info->extraNames.size()));
}

namespace {

// The type a channel is written in: what the format holds of its own.
OIIO::TypeDesc keptType(OIIO::TypeDesc type) {
  // Half, float and 32-bit unsigned stay as they are; double becomes float, and other integers
  // become half.
  if (type == OIIO::TypeDesc::HALF || isUnsigned(type))
    return type;
  return type.is_floating_point() ? OIIO::TypeDesc::FLOAT
                                  : OIIO::TypeDesc::HALF;
}

// Writes `v` at `to` as `type` (half, float or unsigned int) and returns
// the place after it.
std::uint8_t *put(float v, OIIO::TypeDesc type, std::uint8_t *to) {
  // Copied bytewise because a pixel mixes 2- and 4-byte values, so `to` need not be aligned for
  // the type.
  if (type == OIIO::TypeDesc::HALF) {
    const half h(v);
    std::memcpy(to, &h, sizeof h);
    return to + sizeof h;
  }
  // The clamp comes before the cast, since converting a value outside the integer's range is
  // undefined. It works in double because float cannot hold 4294967295 exactly.
  if (isUnsigned(type)) {
    // Rounded to the nearest id, NaN as 0.
    const double d = std::isnan(v) ? 0.0
                                   : std::clamp(std::nearbyint(double{v}), 0.0,
                                                4294967295.0);
    const auto u = static_cast<std::uint32_t>(d);
    std::memcpy(to, &u, sizeof u);
    return to + sizeof u;
  }
  std::memcpy(to, &v, sizeof v);
  return to + sizeof v;
}

}  // namespace

// Needs image.info set, which writesExtraChannels checks, and the picture's own names already in
// channelnames, since the extra names are appended in step with the types.
void addExtraChannels(OIIO::ImageSpec &header, const Image &image) {
  const FileInfo &info = *image.info;
  std::vector<OIIO::TypeDesc> types(static_cast<size_t>(header.nchannels),
                                    header.format);
  for (size_t i = 0; i < info.extraNames.size(); ++i) {
    header.channelnames.push_back(info.extraNames[i]);
    types.push_back(keptType(info.extraTypes[i]));
  }
  header.nchannels = static_cast<int>(types.size());
  header.channelformats = types;
}

// The result points into `bytes`, so it holds only until the caller resizes or destroys that
// vector.
const void *extraValues(const OIIO::ImageSpec &header, const Image &image,
                        const Rect &region, const float *picture,
                        int pictureChannels, std::vector<std::uint8_t> &bytes) {
  const std::vector<OIIO::TypeDesc> &types = header.channelformats;
  const size_t extra = types.size() - static_cast<size_t>(pictureChannels);
  const int w = region.width(), h = region.height();
  // The pixel size is the sum of the channels' own sizes: four halves and a float Z take 12 bytes.
  // `put` must advance by exactly that much per pixel.
  bytes.resize(static_cast<size_t>(w) * h * header.pixel_bytes(true));
  std::uint8_t *to = bytes.data();
  const float *from = picture;
  for (int row = 0; row < h; ++row) {
    // File row 0 is the top of the region.
    const int y = region.y2 - 1 - row - image.y1;
    for (int col = 0; col < w; ++col) {
      // `picture` is read straight through, so its values must be packed without gaps, in the
      // order of these loops.
      for (int c = 0; c < pictureChannels; ++c)
        to = put(*from++, types[static_cast<size_t>(c)], to);
      const int x = region.x1 + col - image.x1;
      const bool inside =
          y >= 0 && y < image.height && x >= 0 && x < image.width;
      // Outside the image the index is a placeholder that is never used, as x or y may be negative
      // there.
      const size_t at =
          inside ? (static_cast<size_t>(y) * image.width + x) * 4 : 0;
      for (size_t i = 0; i < extra; ++i)
        to = put(inside ? image.extra[i / 4][at + i % 4] : 0.0f,
                 types[static_cast<size_t>(pictureChannels) + i], to);
    }
  }
  return bytes.data();
}

void shapeExtraChannels(Image &frame, const Image &like) {
  frame.extra.resize(like.extra.size());
  for (std::vector<float> &group : frame.extra)
    group.resize(like.pixels.size());
}

void copyPicture(const Image &from, Image &to) {
  to.width = from.width;
  to.height = from.height;
  to.pixels = from.pixels;
  to.x1 = from.x1;
  to.y1 = from.y1;
  to.frameWidth = from.frameWidth;
  to.frameHeight = from.frameHeight;
  to.data = from.data;
  to.info = from.info;
  // Clearing matters when `to` is reused: groups left from an earlier frame would pass for this
  // one's.
  to.extra.clear();
}

std::string channelList(const std::vector<std::string> &names) {
  std::string text;
  // The first name is tested before the last, so a single name gets no " and "; an empty list
  // gives an empty text.
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return text;
}

}  // namespace preview
