// What the footage carries, through the built tovrel-preview: OpenEXR
// data and display windows, and the input's attributes, channels and
// depth in the frames unless asked otherwise.

#include "fixture.h"

namespace tovrel::test {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for a
  // negative char.
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns the data window's origin and size, then the display window's, in the order Windows lists
// them. A file that cannot be opened throws, which fails the running test.
Windows windowsOf(const std::string &path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  const OIIO::ImageSpec &s = in->spec();
  return {s.x,      s.y,      s.width,      s.height,
          s.full_x, s.full_y, s.full_width, s.full_height};
}

// Windows are compared as this text, so a mismatch prints both sets of numbers. The overscan case
// below reads "data 27x19+-6+8, display 23x15+-4+10", a negative origin keeping its sign after the
// plus.
std::string describe(const Windows &w) {
  std::ostringstream text;
  text << "data " << w.width << "x" << w.height << "+" << w.x << "+" << w.y
       << ", display " << w.fullWidth << "x" << w.fullHeight << "+" << w.fullX
       << "+" << w.fullY;
  return text.str();
}

TEST_F(Preview, OpenExrWindowsAreKeptAndTheZoomPivotsOnTheDisplayWindow) {
  struct Case {
    const char *name;
    Windows in;
  };
  // Each row gives x, y, width and height of the data window, then the same four of the display
  // window, with y growing downward as in the file.
  const std::vector<Case> cases = {
      {"data inside the display window", {3, 2, 8, 5, 0, 0, 23, 15}},
      {"overscan around a display window off the origin",
       {-6, 8, 27, 19, -4, 10, 23, 15}},
      {"data off to one side", {10, 0, 13, 15, 0, 0, 23, 15}},
      {"data and display windows alike", {0, 0, 23, 15, 0, 0, 23, 15}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + describe(c.in));
    // Every case writes the same file names, so a frame left from the case before could pass for
    // this one's.
    fs::remove_all(path("out"));
    const Picture data = makeData(c.in.width, c.in.height);
    writeWindowed(path("in.exr"), data, c.in);

    // At a factor of 1 the frames are the input, windows and all.
    Result result = run({path("in.exr"), "-o", path("out/same.####.exr"),
                         "--frames", "2", "--set", "endZoom=1", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    const Windows same = windowsOf(path("out/same.0001.exr"));
    EXPECT_EQ(describe(same), describe(c.in));
    expectSame(readPicture(path("out/same.0001.exr")), data, 1);

    // Zoomed: the plug-in's source covers the display window and the data
    // window, in the display window's coordinates with y growing upward;
    // outside the data window it is transparent.
    const int dx1 = c.in.x - c.in.fullX;
    // Flipping y measures the data window's bottom edge from the display window's bottom edge. For
    // the overscan case that is 10 + 15 - (8 + 19) = -2, and dx1 is -6 - -4 = -2, so the data
    // starts two pixels left of and below the display window.
    const int dy1 = c.in.fullY + c.in.fullHeight - (c.in.y + c.in.height);
    // The union of both windows, with the display window's lower left corner at 0, 0. Overscan
    // gives -2, -2 to 25, 17; data inside the display window gives just 0, 0 to 23, 15.
    const OfxRectI bounds{std::min(0, dx1), std::min(0, dy1),
                          std::max(c.in.fullWidth, dx1 + c.in.width),
                          std::max(c.in.fullHeight, dy1 + c.in.height)};
    result = run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "1",
                  "--set", "startZoom=1.7", "--set", "endZoom=1.7", "--set",
                  "centerX=30", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;

    // The expected pixels come from rendering the plug-in directly in our own host. Its parameters
    // and frame range have to match the command line above, or the two pictures would differ for
    // reasons that have nothing to do with windows.
    ofx::Options options;
    options.frameRange = std::make_pair(0.0, 0.0);
    ofx::Host host(options);
    host.start(TOVREL_BUNDLE);
    ofx::Effect &fx = host.createInstance();
    fx.param("startZoom").setNumber(1.7);
    fx.param("endZoom").setNumber(1.7);
    fx.param("centerX").setNumber(30);
    ofx::PixelBuffer source(bounds), output(bounds);
    // Picture rows run from the top and the buffer's from the bottom, so row 0 of the data lands
    // on the highest row of its window: 8 + 5 - 1 = 12 in the first case.
    for (int y = 0; y < c.in.height; ++y)
      for (int x = 0; x < c.in.width; ++x)
        std::copy_n(data.at(x, y), 4,
                    source.pixel(dx1 + x, dy1 + c.in.height - 1 - y));
    fx.clip("Source").setImage(source.image());
    fx.clip("Output").setImage(output.image());
    ASSERT_EQ(fx.render(0), kOfxStatOK);

    // The display window stays the input's, while the data window becomes the bounds turned back
    // into file coordinates. Overscan returns to its own -6, 8 and 27x19; the smaller data windows
    // grow to the whole display window.
    Windows want = c.in;
    want.x = c.in.fullX + bounds.x1;
    want.y = c.in.fullY + c.in.fullHeight - bounds.y2;
    want.width = bounds.x2 - bounds.x1;
    want.height = bounds.y2 - bounds.y1;
    EXPECT_EQ(describe(windowsOf(path("out/f.0000.exr"))), describe(want));
    Picture expected;
    expected.width = want.width;
    expected.height = want.height;
    // Walks from the highest row down, since a Picture starts with its top row.
    for (int y = bounds.y2 - 1; y >= bounds.y1; --y)
      for (int x = bounds.x1; x < bounds.x2; ++x)
        expected.rgba.insert(expected.rgba.end(), output.pixel(x, y),
                             output.pixel(x, y) + 4);
    expectSame(readPicture(path("out/f.0000.exr")), expected, 0);

    // Formats without windows hold the display window.
    result = run({path("in.exr"), "-o", path("out/p.####.tif"), "--frames", "1",
                  "--set", "startZoom=1.7", "--set", "endZoom=1.7", "--set",
                  "centerX=30", "--depth", "32", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    Picture shown;
    shown.width = c.in.fullWidth;
    shown.height = c.in.fullHeight;
    // The display window is 0, 0 to its full size in these coordinates, and the bounds always
    // contain it, so this crop never reads outside the buffer.
    for (int y = c.in.fullHeight - 1; y >= 0; --y)
      for (int x = 0; x < c.in.fullWidth; ++x)
        shown.rgba.insert(shown.rgba.end(), output.pixel(x, y),
                          output.pixel(x, y) + 4);
    const Picture tiff = readPicture(path("out/p.0000.tif"));
    // Both windows start at 0, 0 here, even when the input's display window lies off the origin.
    EXPECT_EQ(describe(windowsOf(path("out/p.0000.tif"))),
              describe({0, 0, c.in.fullWidth, c.in.fullHeight, 0, 0,
                        c.in.fullWidth, c.in.fullHeight}));
    expectSame(tiff, shown, 0);
  }
}

// The header of a file as the tests compare it.
struct Header {
  std::string type;
  int channels = 0;
  // One name and value for each name asked for, in the same order, so two headers can be compared
  // index by index.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Values are kept as text, whatever their type. A name the file lacks still gets an entry,
// "(missing)", so an attribute lost between input and frame shows up as a difference.
Header headerOf(const std::string &path,
                const std::vector<std::string> &names) {
  auto in = OIIO::ImageInput::open(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  Header h;
  h.type = in->spec().format.c_str();
  h.channels = in->spec().nchannels;
  for (const auto &name : names) {
    const OIIO::ParamValue *p = in->spec().find_attribute(name);
    h.attributes.emplace_back(
        name, p ? in->spec().metadata_val(*p) : std::string("(missing)"));
  }
  return h;
}

TEST_F(Preview, AttributesChannelsAndDepthAreTheInputsUnlessAskedOtherwise) {
  struct Input {
    const char *file;
    OIIO::TypeDesc type;
    int channels;
  };
  struct Case {
    const char *name;
    Input in;
    std::vector<std::string> args;
    const char *output;
    const char *type;
    int channels;
  };
  // Shrinking to half uncovers a border. Transparent edges need an alpha channel to show it, so
  // the RGB input is expected to give four channels; extended edges fill it with colour and leave
  // three.
  const std::vector<std::string> shrink = {"--set", "endZoom=0.5"};
  const std::vector<std::string> shrinkExtended = {
      "--set", "endZoom=0.5", "--set", "edges=Extend pixels"};
  // The last two values of a case are the expected type and channel count. The type follows the
  // input unless --depth is given or the output format calls for another: 8-bit to OpenEXR gives
  // half, float to PNG gives uint16.
  const std::vector<Case> cases = {
      {"half OpenEXR with alpha",
       {"half.exr", OIIO::TypeDesc::HALF, 4},
       {},
       "f.####.exr",
       "half",
       4},
      {"half OpenEXR as float when asked",
       {"half.exr", OIIO::TypeDesc::HALF, 4},
       {"--depth", "32"},
       "f.####.exr",
       "float",
       4},
      {"16-bit RGB PNG",
       {"rgb16.png", OIIO::TypeDesc::UINT16, 3},
       {},
       "f.####.png",
       "uint16",
       3},
      {"8-bit RGB PNG to OpenEXR",
       {"rgb8.png", OIIO::TypeDesc::UINT8, 3},
       {},
       "f.####.exr",
       "half",
       3},
      {"8-bit RGB PNG shrunk with transparent edges",
       {"rgb8.png", OIIO::TypeDesc::UINT8, 3},
       shrink,
       "f.####.png",
       "uint8",
       4},
      {"8-bit RGB PNG shrunk with extended edges",
       {"rgb8.png", OIIO::TypeDesc::UINT8, 3},
       shrinkExtended,
       "f.####.png",
       "uint8",
       3},
      {"grey PNG",
       {"grey.png", OIIO::TypeDesc::UINT8, 1},
       {},
       "f.####.png",
       "uint8",
       1},
      {"8-bit TIFF",
       {"rgb8.tif", OIIO::TypeDesc::UINT8, 3},
       {},
       "f.####.tif",
       "uint8",
       3},
      {"float OpenEXR to TIFF",
       {"float.exr", OIIO::TypeDesc::FLOAT, 4},
       {},
       "f.####.tif",
       "float",
       4},
      {"float OpenEXR to PNG",
       {"float.exr", OIIO::TypeDesc::FLOAT, 4},
       {},
       "f.####.png",
       "uint16",
       4},
  };
  const Picture picture = makeInput();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    // Serves as a flag: non-empty when the input is an OpenEXR file.
    const std::string exr =
        lower(c.in.file).find(".exr") != std::string::npos ? "exr" : "";
    OIIO::ImageSpec header(kWidth, kHeight, c.in.channels, c.in.type);
    header.alpha_channel = c.in.channels == 4 ? 3 : -1;
    header.attribute("PixelAspectRatio", 2.0f);
    header.attribute("Artist", "Ana Lucia");
    if (!exr.empty()) {
      const unsigned timecode[2] = {0x01020304u, 0u};
      header.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
      header.attribute("compression", "piz");
    }
    {
      // The name given to create only selects the format by its extension; open gets the full
      // path.
      auto out = OIIO::ImageOutput::create(c.in.file);
      std::vector<float> values;
      // Keeps the first channels of each RGBA pixel: with three channels index 3, the alpha, is
      // skipped, and with one only indices 0, 4, 8 and so on remain, the red serving as grey.
      for (size_t i = 0; i < picture.rgba.size(); ++i)
        if (static_cast<int>(i % 4) < c.in.channels)
          values.push_back(picture.rgba[i]);
      ASSERT_TRUE(out && out->open(path(c.in.file), header) &&
                  out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
                  out->close());
    }
    std::vector<std::string> args = {
        path(c.in.file), "-o", path(std::string("out/") + c.output),
        "--frames",      "3",  "--no-sheet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // Only attributes the output is expected to carry are compared: the artist everywhere, the
    // pixel aspect ratio in OpenEXR and TIFF, the time code and compression only from OpenEXR to
    // OpenEXR.
    std::vector<std::string> names = {"Artist"};
    if (lower(c.output).find(".exr") != std::string::npos ||
        lower(c.output).find(".tif") != std::string::npos)
      names.push_back("PixelAspectRatio");
    if (!exr.empty() && lower(c.output).find(".exr") != std::string::npos)
      names.insert(names.end(), {"smpte:TimeCode", "compression"});
    const Header in = headerOf(path(c.in.file), names);
    // Frame 2 is the last of the three, where the zoom has reached endZoom, so the shrinking cases
    // show their border.
    const Header got =
        headerOf(path(numbered(std::string("out/") + c.output, 2)), names);
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.channels, c.channels);
    // Compared with what the input file reads back as, not with the values set above, so both
    // sides pass through the same reader and formatting.
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(got.attributes[i], in.attributes[i]);
  }
}

}  // namespace
}  // namespace tovrel::test
