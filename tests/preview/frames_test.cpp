// The built tovrel-preview's frames against the plug-in rendered through
// our host directly, identity frames against the input in every format,
// every code value of an integer input, and linear footage as a viewer
// shows it.

#include "fixture.h"

namespace tovrel::test {
namespace {

// Each case describes one render twice: as arguments for the tool and as a HostSetup for
// renderDirectly. The two must say the same thing, so a change to one side needs the same change
// on the other. Both start from one float picture, which is why the frames can be compared
// exactly.
TEST_F(Preview, FramesMatchWhatThePluginRendersThroughTheHost) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    HostSetup setup;
  };
  HostSetup zoomed;
  zoomed.numbers = {{"startZoom", 2.5}, {"centerY", 25}, {"centerX", 80}};
  zoomed.choices = {{"easing", 1}, {"edges", 1}};
  HostSetup resolve;
  resolve.hostName = "DaVinci Resolve";
  resolve.timeline = std::make_pair(0, 4);
  resolve.numbers = {{"endZoom", 0.5}};
  resolve.choices = {{"interpolation", 1}};
  // renderDirectly sends the change just before it asks for frame 2, so frames 0 and 1 still use
  // the values set at the start.
  HostSetup swapped;
  swapped.numbers = {{"endZoom", 1.4}};
  swapped.swapAt = 2;
  HostSetup later;
  later.first = 10;
  later.last = 13;
  later.numbers = {{"motionStart", 25}};
  const std::vector<Case> cases = {
      {"defaults", {}, HostSetup{}},
      {"zoomed, choices by text and index",
       {"--set", "startZoom=2.5", "--set", "centerY=25", "--set", "centerX=80",
        "--set", "easing=Smooth", "--set", "edges=1"},
       zoomed},
      {"host named like resolve, with timeline bounds",
       {"--host-name", "DaVinci Resolve", "--timeline", "0..4", "--set",
        "endZoom=0.5", "--set", "interpolation=relative scale"},
       resolve},
      {"reverse direction pressed at frame 2",
       {"--set", "endZoom=1.4", "--press", "swap@2"},
       swapped},
      {"a clip from frame 10",
       {"--range", "10..13", "--set", "motionStart=25"},
       later},
  };
  const Picture input = makeInput();
  writePicture(path("in.exr"), input);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Frames left by the case before must not pass for this one's.
    fs::remove_all(path("out"));
    std::vector<std::string> args = {"--input", path("in.exr"), "--output",
                                     path("out/f.####.exr"), "--no-sheet"};
    // A setup ending at frame 4 gives --frames 5. A case that starts elsewhere gets no count here
    // and must bring its own --range, as the last one does.
    if (c.setup.first == 0)
      args.insert(args.end(), {"--frames", std::to_string(c.setup.last + 1)});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // renderDirectly appends to this through the pointer without a check, so a vector has to be
    // passed although only the pictures are compared.
    std::vector<bool> identities;
    const auto want = renderDirectly(c.setup, input, &identities);
    for (int t = c.setup.first; t <= c.setup.last; ++t) {
      const Picture got = readPicture(path(numbered("out/f.####.exr", t)));
      // The wanted frames are stored from index 0: for the clip 10..13, frame 12 is compared with
      // want[2].
      expectSame(got, want[static_cast<size_t>(t - c.setup.first)], t);
    }
  }
}

TEST_F(Preview, IdentityFramesAreTheInputInEveryFormat) {
  // With both scales at 1 every frame is an identity.
  struct Case {
    // The type serves twice: it is the sample type the input is written in, and it decides the
    // --depth the tool is given, so that input and output have equal precision.
    const char *input, *output;
    OIIO::TypeDesc type;
  };
  const std::vector<Case> cases = {
      {"in.exr", "out/f.####.exr", OIIO::TypeDesc::FLOAT},
      {"in.png", "out/f.####.png", OIIO::TypeDesc::UINT8},
      {"in16.png", "out/f.####.png", OIIO::TypeDesc::UINT16},
      {"in.tif", "out/f.####.tif", OIIO::TypeDesc::UINT16},
  };
  // Alpha below 1 everywhere tests the premultiplication on the way in and
  // its removal on the way out of PNG, which stores straight alpha.
  const Picture premultiplied = makeInput();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove_all(path("out"));
    writePicture(path(c.input), premultiplied, c.type);
    // The wanted picture is the file read back, not the one in memory: storing 8 or 16 bits rounds
    // the values, and an exact comparison with the unrounded floats would fail.
    const Picture input = readPicture(path(c.input));
    const std::string depth = c.type == OIIO::TypeDesc::UINT8    ? "8"
                              : c.type == OIIO::TypeDesc::UINT16 ? "16"
                                                                 : "32";
    const Result result =
        run({path(c.input), "-o", path(c.output), "--frames", "3", "--set",
             "endZoom=1", "--depth", depth, "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (int t = 0; t < 3; ++t)
      expectSame(readPicture(path(numbered(c.output, t))), input, t);
  }
}

TEST_F(Preview, EveryCodeValueOfAnIntegerInputReadsAsOpenImageIOReadsIt) {
  // Colour without alpha, so that the values pass unscaled; every code
  // value of the type appears, and the identity frame is written as float.
  for (const OIIO::TypeDesc &type : {OIIO::TypeDesc(OIIO::TypeDesc::UINT8),
                                     OIIO::TypeDesc(OIIO::TypeDesc::UINT16)}) {
    SCOPED_TRACE(type.c_str());
    // Three channels a pixel give 256 * 86 * 3 = 66048 samples, enough for all 65536 codes; 85
    // rows would hold only 65280. In 8 bits one row has 768 samples, so each code comes three
    // times.
    const int width = 256, height = type == OIIO::TypeDesc::UINT8 ? 1 : 86;
    const size_t codes = type == OIIO::TypeDesc::UINT8 ? 256 : 65536;
    const size_t count = static_cast<size_t>(width) * height * 3;
    // Both buffers are filled in each round, but only the one matching the type is handed to
    // write_image.
    std::vector<std::uint8_t> bytes(count);
    std::vector<std::uint16_t> words(count);
    for (size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i % codes);
      words[i] = static_cast<std::uint16_t>(i % codes);
    }
    const std::string input = path("codes.png");
    OIIO::ImageSpec header(width, height, 3, type);
    auto out = OIIO::ImageOutput::create(input);
    ASSERT_TRUE(out && out->open(input, header) &&
                out->write_image(type, type == OIIO::TypeDesc::UINT8
                                           ? static_cast<void *>(bytes.data())
                                           : words.data()) &&
                out->close());
    // readPicture gives this three-channel file an alpha of 1, so the frame must also read as
    // opaque to match.
    const Picture want = readPicture(input);
    fs::remove_all(path("out"));
    const Result result =
        run({input, "-o", path("out/f.####.exr"), "--frames", "1", "--set",
             "endZoom=1", "--depth", "32", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    expectSame(readPicture(path(numbered("out/f.####.exr", 0))), want, 0);
  }
}

// The first two bytes of every strip of a little-endian TIFF, and its
// compression tag: zip's strips start with a zlib header.
struct Strips {
  // Stays 0, with no headers, when the bytes do not start as a little-endian TIFF.
  int compression = 0;
  std::vector<std::pair<int, int>> headers;
};

// Reads the first image directory only. Every access goes through at(), so a truncated file throws
// and fails the test instead of reading past the end.
Strips tiffStrips(const std::string &bytes) {
  // The bytes go through unsigned char because a plain char may be signed, and 0xF0 would then
  // spread ones over the high bits. Bytes 03 01 give 259.
  const auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at))) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at + 1)))
               << 8;
  };
  const auto u32 = [&](size_t at) {
    return u16(at) | static_cast<unsigned>(u16(at + 2)) << 16;
  };
  Strips strips;
  // The length is given because the signature ends in a zero byte, which would otherwise be cut
  // off.
  if (bytes.compare(0, 4, std::string("II*\0", 4)) != 0)
    return strips;
  const size_t ifd = u32(4);
  std::vector<size_t> offsets;
  for (unsigned i = 0, n = u16(ifd); i < n; ++i) {
    // A two-byte entry count comes first, then twelve bytes an entry: entry 3 starts at ifd + 38.
    const size_t entry = ifd + 2 + 12 * i;
    const unsigned tag = u16(entry), type = u16(entry + 2);
    const unsigned count = u32(entry + 4);
    const auto value = [&](unsigned k) -> size_t {
      // A lone value sits in the entry's last four bytes; a 16-bit one (type 3) takes the first
      // two of them.
      if (count == 1)
        return type == 3 ? u16(entry + 8) : u32(entry + 8);
      const size_t array = u32(entry + 8);
      return type == 3 ? u16(array + 2 * k) : u32(array + 4 * k);
    };
    if (tag == 259)
      strips.compression = static_cast<int>(value(0));
    // The strips' offsets are only gathered here; their bytes are read once the directory is done.
    if (tag == 273)
      for (unsigned k = 0; k < count; ++k)
        offsets.push_back(value(k));
  }
  for (size_t at : offsets)
    strips.headers.emplace_back(static_cast<unsigned char>(bytes.at(at)),
                                static_cast<unsigned char>(bytes.at(at + 1)));
  return strips;
}

TEST_F(Preview, TiffFramesAreZipAtTheFastestLevel) {
  // zlib's header names the level a stream was made at (FLEVEL, the top
  // two bits of its second byte): 0 for level 1, 2 for the default 6.
  writePicture(path("in.exr"), makeInput());
  for (const char *depth : {"8", "16", "32"}) {
    SCOPED_TRACE(std::string(depth) + "-bit");
    fs::remove_all(path("out"));
    const Result result =
        run({path("in.exr"), "--frames", "2", "--set", "endZoom=1.5",
             "--no-sheet", "--depth", depth, "-o", path("out/f.####.tif")});
    ASSERT_EQ(result.status, 0) << result.err;
    const Strips strips = tiffStrips(bytesOf(path("out/f.0001.tif")));
    EXPECT_EQ(strips.compression, 8) << "Adobe deflate";
    // Without this, a file in which no strips were found would pass, as the loop below would check
    // nothing.
    ASSERT_FALSE(strips.headers.empty());
    for (const auto &[method, flags] : strips.headers) {
      EXPECT_EQ(method, 0x78) << "a zlib stream";
      // A second byte of 0x01 gives 0 here, while 0x9C, usual at the default level, gives 2.
      EXPECT_EQ(flags >> 6, 0) << "level 1";
    }
  }
}

TEST_F(Preview, LinearFootageIsShownAsAViewerShowsIt) {
  // The test itself decodes the video with ffmpeg further down.
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  // Scene-linear 18 % grey, which a viewer shows as sRGB code 118.
  Picture grey;
  grey.width = 32;
  grey.height = 16;
  for (int i = 0; i < grey.width * grey.height; ++i)
    grey.rgba.insert(grey.rgba.end(), {0.18f, 0.18f, 0.18f, 1.0f});
  // Half floats cannot hold 0.18 exactly, so the frames are compared with a small tolerance below.
  writePicture(path("grey.exr"), grey, OIIO::TypeDesc::HALF);
  const Result result = run(
      {path("grey.exr"), "-o", path("out/f.####.exr"), "--frames", "2", "--set",
       "endZoom=1", "--sheet-thumb", "16", "--video", path("out/v.mp4")});
  ASSERT_EQ(result.status, 0) << result.err;
  // The sRGB curve takes 0.18 to about 0.461, and 0.461 * 255 is about 117.7.
  const int want = 118;
  // The frames keep the linear values.
  EXPECT_NEAR(readPicture(path("out/f.0001.exr")).at(5, 5)[1], 0.18f, 1e-3f);
  // The contact sheet's first thumbnail, and the video.
  const Picture sheet = readPicture(path("out/f.contact-sheet.png"));
  // A 32 by 16 frame becomes a 16 by 8 thumbnail; the second terms, 8 and 4, lead to its middle,
  // away from edges that scaling could blend.
  EXPECT_NEAR(sheet.at(8 + 8, 8 + 4)[1] * 255.0f, want, 1.0f);
  // The video is turned into one grey byte a pixel on standard output, which exec() keeps whole,
  // zero bytes included.
  const Result decoded =
      exec({"ffmpeg", "-v", "error", "-nostdin", "-i", path("out/v.mp4"), "-vf",
            "scale=in_color_matrix=bt709:in_range=tv,format=gray", "-f",
            "rawvideo", "-"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Two frames of 32 by 16 make 1024 bytes; checking this first keeps the index below in range.
  ASSERT_EQ(decoded.out.size(), 2u * 32 * 16);
  // Byte 165 is column 5 of row 5 in the first frame. The margin is wider than the sheet's, since
  // video encoding is lossy.
  EXPECT_NEAR(static_cast<unsigned char>(decoded.out[5 * 32 + 5]), want, 2);
}

}  // namespace
}  // namespace tovrel::test
