// channels.h - a file's channels beyond its colours and alpha: a depth
// (Z), render passes (diffuse.R, ...), object ids. A compositor's
// transform moves every channel, so they are read with the picture, zoomed
// with it through the plug-in four at a time, and written by name and
// type where the format holds them (OpenEXR); elsewhere a note names
// what is dropped.
//
// In memory they are frame-sized groups of four floats a pixel, laid out
// as the picture (Image::pixels), so that a group is an RGBA image the
// host can hand to the plug-in: extra channel i of FileInfo::extraNames is
// component i % 4 of group i / 4; components past the last are 0.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats.h"
#include "image_io.h"

namespace preview {

// The file's channels that are neither its colours (its first three, or
// the first of a grey file) nor its alpha, in the file's order.
std::vector<int> extraChannelsOf(const OIIO::ImageSpec &header);

// The groups of four that `count` extra channels fill.
inline int channelGroups(size_t count) {
  return static_cast<int>((count + 3) / 4);
}

// Reads the extra channels of an open file into image.extra, and their
// names and types into `info`. The file's rows [firstRow, lastRow),
// counted from the top of its data window, and its columns from
// `firstColumn` on are the ones held: the row firstRow lands on the
// image's row data.y2 - 1 and the column firstColumn on its column data.x1
// (in the frame's coordinates). Rows are read in bands of at most a
// frame's worth of floats. Unsigned integer channels (object ids) keep
// their values, not a fraction of the largest one; float holds them
// exactly up to 2^24. Throws InputError as the picture's read does.
void readExtraChannels(OIIO::ImageInput &in, const std::string &path,
                       int firstRow, int lastRow, int firstColumn, Image &image,
                       FileInfo &info);

// Whether `image` goes to a file of this format with its extra channels.
bool writesExtraChannels(const FormatRow &row, const Image &image);

// Adds the image's extra channels to `header`, whose channels so far are
// the picture's, each with the type the format keeps it at (half, float
// or unsigned int, as it was; other integers become half).
void addExtraChannels(OIIO::ImageSpec &header, const Image &image);

// The region's values of every channel of `header` (as addExtraChannels
// left it), top row first, each in its own type, as OpenImageIO's writer
// takes them (TypeDesc::UNKNOWN). `picture` holds the region's values of
// the picture's `pictureChannels` as float; outside the image's bounds
// every channel is 0.
const void *extraValues(const OIIO::ImageSpec &header, const Image &image,
                        const Rect &region, const float *picture,
                        int pictureChannels, std::vector<std::uint8_t> &bytes);

// Makes `frame`'s extra groups as many and as large as `like`'s, keeping
// their memory where it can; their values are left to the render.
void shapeExtraChannels(Image &frame, const Image &like);

// Copies the picture of `from` into `to`, without the extra channels:
// what a display shows.
void copyPicture(const Image &from, Image &to);

// "Z, diffuse.R and id": the names as a note lists them.
std::string channelList(const std::vector<std::string> &names);

}  // namespace preview
