// Every file the built tovrel-preview writes reads back: each kind of
// input it reads, to each format and depth it writes, opens with
// OpenImageIO and with the format's own reference tool, and holds the
// frames the plug-in renders through our host, to the format's precision.

#include "fixture.h"

namespace tovrel::test {
namespace {

// An input file as a camera, a paint program or a compositor leaves it.
struct InputKind {
  const char *name;
  const char *file;
  OIIO::TypeDesc type;
  int channels;
  bool windows;     // OpenEXR: data inside a larger display window
  bool attributes;  // a camera's and a grade's attributes, Exif among them
};

// What the tool writes: the extension and the depth asked for.
struct OutputKind {
  const char *extension;
  int depth;
  OIIO::TypeDesc type;  // as the file stores it
  float tolerance;      // the format's precision, on values up to 1
};

// The display window's picture of an image file, as the tool takes it:
// premultiplied in float (straight alpha is multiplied out in float, as
// the tool does), grey as R = G = B, opaque without alpha, and
// transparent outside the data window.
Picture readFrame(const std::string &path, std::string *type = nullptr) {
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in)
    throw std::runtime_error("cannot open " + path + ": " + OIIO::geterror());
  const OIIO::ImageSpec &s = in->spec();
  if (type)
    *type = s.format.c_str();
  const int channels = std::min(s.nchannels, 4);
  std::vector<float> values(static_cast<size_t>(s.width) * s.height *
                            static_cast<size_t>(channels));
  if (!in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, values.data()))
    throw std::runtime_error("cannot read " + path + ": " + in->geterror());
  const bool alpha = channels == 2 || channels == 4;
  const bool straight =
      alpha && s.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
  Picture p;
  p.width = s.full_width;
  p.height = s.full_height;
  p.rgba.assign(static_cast<size_t>(p.width) * p.height * 4, 0.0f);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int fx = s.x - s.full_x + x, fy = s.y - s.full_y + y;
      if (fx < 0 || fy < 0 || fx >= p.width || fy >= p.height)
        continue;
      const float *v = values.data() + (static_cast<size_t>(y) * s.width + x) *
                                           static_cast<size_t>(channels);
      const float a = alpha ? v[channels - 1] : 1.0f;
      const float scale = straight ? a : 1.0f;
      float *d = p.rgba.data() + (static_cast<size_t>(fy) * p.width + fx) * 4;
      for (int c = 0; c < 3; ++c)
        d[c] = (channels < 3 ? v[0] : v[c]) * scale;
      d[3] = a;
    }
  return p;
}

void writeInput(const std::string &path, const InputKind &kind) {
  // The data window 15x9 at (5, 4) in the usual 23x15 picture.
  const int width = kind.windows ? 15 : kWidth;
  const int height = kind.windows ? 9 : kHeight;
  OIIO::ImageSpec header(width, height, kind.channels, kind.type);
  header.alpha_channel =
      kind.channels == 2 || kind.channels == 4 ? kind.channels - 1 : -1;
  if (kind.windows) {
    header.x = 5;
    header.y = 4;
    header.full_width = kWidth;
    header.full_height = kHeight;
  }
  if (kind.attributes) {
    header.attribute("Make", "Tovrel Cine");
    header.attribute("Exif:LensModel", "50mm f/1.4");
    header.attribute("Exif:FNumber", 2.8f);
    header.attribute("PixelAspectRatio", 2.0f);
    if (std::string(kind.file).find(".exr") != std::string::npos) {
      const unsigned timecode[2] = {0x01020304u, 0u};
      header.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
      const float chromaticities[8] = {0.64f, 0.33f, 0.3f,    0.6f,
                                       0.15f, 0.06f, 0.3127f, 0.329f};
      header.attribute("chromaticities",
                       OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8),
                       chromaticities);
      const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0,
                                  0, 0, 1, 0, 0, 0, 0, 1};
      header.attribute("worldToCamera", OIIO::TypeMatrix, identity);
    } else {
      header.attribute("oiio:ColorSpace", "sRGB");
    }
  }
  // Premultiplied values that vary with the position, alpha too; only
  // the channels the file holds (grey takes red).
  const Picture picture = makeInput();
  std::vector<float> values;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float *v = picture.at(x, y);
      if (kind.channels < 3)
        values.push_back(v[0]);
      else
        values.insert(values.end(), v, v + 3);
      if (header.alpha_channel >= 0)
        values.push_back(v[3]);
    }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, header) &&
              out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
              out->close())
      << path << ": " << OIIO::geterror();
}

// Within `tolerance` of the wanted frame, relative to the value for half.
void expectNear(const Picture &got, const Picture &want, float tolerance,
                bool relative, int frame) {
  expectEach(got, want, frame, [&](float g, float w) {
    const float room =
        relative ? tolerance * std::max(std::abs(w), 1.0f / 64) : tolerance;
    return std::abs(g - w) <= room;
  });
}

bool onPath(const std::string &program) {
  std::stringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0)
      return true;
  return false;
}

const OIIO::TypeDesc u8 = OIIO::TypeDesc::UINT8, u16 = OIIO::TypeDesc::UINT16,
                     f32 = OIIO::TypeDesc::FLOAT, f16 = OIIO::TypeDesc::HALF;

// Every kind of input the tool reads.
const std::vector<InputKind> &inputKinds() {
  static const std::vector<InputKind> kinds = {
      {"8-bit grey PNG", "g8.png", u8, 1, false, false},
      {"8-bit RGB PNG", "rgb8.png", u8, 3, false, true},
      {"8-bit RGBA PNG", "rgba8.png", u8, 4, false, false},
      {"16-bit grey PNG", "g16.png", u16, 1, false, false},
      {"16-bit RGB PNG", "rgb16.png", u16, 3, false, false},
      {"16-bit RGBA PNG", "rgba16.png", u16, 4, false, true},
      {"JPEG", "rgb.jpg", u8, 3, false, true},
      {"8-bit TIFF", "rgb8.tif", u8, 3, false, true},
      {"16-bit RGBA TIFF", "rgba16.tif", u16, 4, false, false},
      {"float RGBA TIFF", "rgba32.tif", f32, 4, false, false},
      {"half OpenEXR", "half.exr", f16, 4, false, false},
      {"float RGB OpenEXR", "float.exr", f32, 3, false, false},
      {"half OpenEXR, windows and attributes", "half-w.exr", f16, 4, true,
       true},
      {"float OpenEXR, windows and attributes", "float-w.exr", f32, 4, true,
       true},
  };
  return kinds;
}

class ReadBack : public Preview {
 protected:
  // Each input kind written to each of `outputs`: every file opens with
  // OpenImageIO and with `tool`, the format's reference reader (none:
  // empty; skipped, and said, when it is not installed), and holds the
  // frames rendered through our host.
  void expectEveryFileReadsBack(const std::vector<OutputKind> &outputs,
                                const std::string &tool = "",
                                const char *package = "");
};

void ReadBack::expectEveryFileReadsBack(const std::vector<OutputKind> &outputs,
                                        const std::string &tool,
                                        const char *package) {
  const bool installed = !tool.empty() && onPath(tool);
  if (!tool.empty() && !installed)
    std::cout << tool << " (" << package << ") is not installed: the files "
              << "are checked with OpenImageIO alone\n";
  // The first frame is the input itself, the second zoomed.
  HostSetup setup;
  setup.last = 1;
  setup.numbers = {{"endZoom", 1.5}};
  for (const auto &in : inputKinds()) {
    SCOPED_TRACE(in.name);
    const std::string input = path(in.file);
    writeInput(input, in);
    std::vector<bool> identities;
    const std::vector<Picture> want =
        renderDirectly(setup, readFrame(input), &identities);
    for (const auto &out : outputs) {
      SCOPED_TRACE(std::string(out.extension) + " " +
                   std::to_string(out.depth) + "-bit");
      fs::remove_all(path("out"));
      const std::string pattern =
          path(std::string("out/f.####.") + out.extension);
      const Result result =
          run({input, "-o", pattern, "--frames", "2", "--set", "endZoom=1.5",
               "--depth", std::to_string(out.depth), "--no-sheet"});
      ASSERT_EQ(result.status, 0) << result.err;
      // Nothing on stderr: OpenImageIO writes there of an attribute it
      // was given and cannot hold.
      EXPECT_EQ(result.err, "");
      for (int t = 0; t < 2; ++t) {
        const std::string file = numbered(pattern, t);
        if (installed) {
          const Result check = exec({tool, file});
          EXPECT_EQ(check.status, 0)
              << tool << ", frame " << t << ": " << check.err;
          EXPECT_EQ(check.err, "") << tool << ", frame " << t;
        }
        Picture got;
        std::string type;
        try {
          got = readFrame(file, &type);
        } catch (const std::exception &e) {
          ADD_FAILURE() << "frame " << t << ": " << e.what();
          continue;
        }
        EXPECT_EQ(type, out.type.c_str()) << "frame " << t;
        expectNear(got, want[static_cast<size_t>(t)], out.tolerance,
                   out.type == f16, t);
      }
    }
  }
}

// 8 and 16 bits: half a code value each way, and as much again where
// PNG's straight alpha is multiplied back in; half: 11 bits.
TEST_F(ReadBack, EveryPngWrittenHoldsWhatWasRendered) {
  expectEveryFileReadsBack(
      {{"png", 8, u8, 2.0f / 255}, {"png", 16, u16, 2.0f / 65535}});
}

TEST_F(ReadBack, EveryTiffWrittenOpensAndHoldsWhatWasRendered) {
  expectEveryFileReadsBack({{"tif", 8, u8, 1.0f / 255},
                            {"tif", 16, u16, 1.0f / 65535},
                            {"tif", 32, f32, 1e-6f}},
                           "tiffinfo", "libtiff-tools");
}

TEST_F(ReadBack, EveryOpenExrWrittenOpensAndHoldsWhatWasRendered) {
  expectEveryFileReadsBack(
      {{"exr", 16, f16, 1.0f / 1024}, {"exr", 32, f32, 1e-6f}}, "exrheader",
      "openexr");
}

// An ICC profile: its header and an empty tag table, for the colour model
// `space` ("RGB " or "GRAY"), saying it is `stated` bytes long.
std::vector<unsigned char> iccProfile(const char *space,
                                      std::uint32_t stated = 132) {
  std::vector<unsigned char> icc(132, 0);
  const auto put = [&](size_t at, std::uint32_t v) {
    for (size_t i = 0; i < 4; ++i)
      icc[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  const auto text = [&](size_t at, const char *four) {
    std::copy_n(four, 4, icc.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(0, stated);
  put(8, 0x02100000);  // version 2.1
  text(12, "mntr");
  text(16, space);
  text(20, "XYZ ");
  text(36, "acsp");
  put(68, 0xf6d6);  // the D50 white point
  put(72, 0x10000);
  put(76, 0xd32d);
  return icc;
}

TEST_F(ReadBack, AnIccProfileGoesOnlyWhereTheFormatHoldsIt) {
  // TIFF holds any profile; PNG one of its own colour model that is whole
  // (libpng refuses the file otherwise); OpenEXR none.
  struct Case {
    const char *name;
    std::vector<unsigned char> profile;
    bool inPng;
  };
  const std::vector<Case> cases = {
      {"an RGB profile", iccProfile("RGB "), true},
      {"a grey profile on colour", iccProfile("GRAY"), false},
      {"a profile that says it is longer", iccProfile("RGB ", 1000), false},
  };
  const std::string input = path("in.tif");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OIIO::ImageSpec header(kWidth, kHeight, 3, OIIO::TypeDesc::UINT8);
    header.attribute("ICCProfile",
                     OIIO::TypeDesc(OIIO::TypeDesc::UINT8,
                                    static_cast<int>(c.profile.size())),
                     c.profile.data());
    const std::vector<std::uint8_t> grey(
        static_cast<size_t>(kWidth) * kHeight * 3, 128);
    auto out = OIIO::ImageOutput::create(input);
    ASSERT_TRUE(out && out->open(input, header) &&
                out->write_image(OIIO::TypeDesc::UINT8, grey.data()) &&
                out->close());
    for (const char *extension : {"png", "tif", "exr"}) {
      SCOPED_TRACE(extension);
      fs::remove_all(path("out"));
      const std::string file = path(std::string("out/f.0001.") + extension);
      const Result result =
          run({input, "-o", path(std::string("out/f.####.") + extension),
               "--frames", "2", "--no-sheet"});
      ASSERT_EQ(result.status, 0) << result.err;
      auto in = OIIO::ImageInput::open(file);
      ASSERT_TRUE(in) << OIIO::geterror();
      const OIIO::ParamValue *kept = in->spec().find_attribute("ICCProfile");
      const std::string bytes = bytesOf(file);
      if (extension == std::string("png")) {
        EXPECT_EQ(bytes.find("iCCP") != std::string::npos, c.inPng);
      } else if (extension == std::string("tif")) {
        ASSERT_TRUE(kept);
        const auto *held = static_cast<const unsigned char *>(kept->data());
        EXPECT_EQ(std::vector<unsigned char>(held, held + kept->type().size()),
                  c.profile);
      } else {
        EXPECT_FALSE(kept);
        EXPECT_EQ(result.err, "");
      }
    }
  }
}

TEST_F(ReadBack, AFileThatDoesNotReadBackFailsTheRunAndDoesNotLand) {
  // The writer and every write answer success, but the file's first bytes
  // are lost: the file cannot be opened, and that is a write error.
  for (const char *extension : {"png", "tif", "exr"}) {
    SCOPED_TRACE(extension);
    fs::remove_all(path("out"));
    const std::string pattern = path(std::string("out/f.####.") + extension);
    Launch launch;
    launch.env = {
        std::string("LD_PRELOAD=") + TOVREL_FAILING_IO, "TOVREL_FAIL_CALL=lose",
        std::string("TOVREL_FAIL_NAME=/.f.0001.") + extension + ".tovrel-"};
    const Result result = finish(
        start({"--size", "32x18", "--frames", "3", "-o", pattern, "--no-sheet"},
              launch));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("cannot write '" + numbered(pattern, 1) +
                              "': the file written does not read back"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(numbered(pattern, 1)));
    for (const auto &e : fs::directory_iterator(path("out")))
      EXPECT_NE(e.path().filename().string()[0], '.')
          << "a temporary was left: " << e.path();
  }
}

}  // namespace
}  // namespace tovrel::test
