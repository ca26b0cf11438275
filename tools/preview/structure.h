// structure.h - what an image file's own header and tables promise,
// checked against the file before a decoder sees it.
//
// Decoders meet a cut-short or damaged file only when they reach the
// missing part, part way through a sequence, and some of them then crash,
// print their own lines, or first allocate what a damaged header declares.
// The checks here read the header and the tables of chunks, strips or
// tiles, never the pixels, so that they are cheap enough for every file of
// a sequence before its first frame.
#pragma once

#include <cstdint>
#include <string>

namespace preview {

// The longest side of a picture or of its windows, in pixels.
constexpr std::int64_t kMaxSide = 65536;

// Checks a PNG, JPEG, TIFF or OpenEXR file: that its name does not say
// another format, that it is not a deep OpenEXR, and that nothing its
// header and tables place (chunks, strips, tiles, segments, an end marker)
// lies beyond the end of the file or declares more than the file holds.
// `checksums`: also every PNG critical chunk's CRC, which reads the whole
// file. Other files are left to the decoder.
// Throws InputError ("cannot read 'PATH': ...") where opening the file
// would already meet the fault (and allocate what a damaged header
// declares); returns that sentence for a fault the decoder meets only when
// it reads the pixels, so that the file's header can still be used (a
// refusal of its size comes first); "" for a sound file.
std::string checkStructure(const std::string &path, bool checksums);

}  // namespace preview
