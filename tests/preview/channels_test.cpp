// The channels beyond colour and alpha through the built tovrel-preview:
// a depth, an object id and render passes zoomed like the picture and
// kept by name and type in OpenEXR frames, named in a note where the
// format drops them, and counted in the memory check.

#include <map>

#include "fixture.h"

namespace tovrel::test {
namespace {

// `v` in half, as its two bytes.
std::uint16_t toHalf(float v) {
  std::uint16_t h = 0;
  OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, &v, OIIO::TypeDesc::HALF,
                             &h, 1);
  return h;
}

float fromHalf(std::uint16_t h) {
  float v = 0;
  OIIO::convert_pixel_values(OIIO::TypeDesc::HALF, &h, OIIO::TypeDesc::FLOAT,
                             &v, 1);
  return v;
}

struct Channel {
  const char *name;
  OIIO::TypeDesc type;
};

// The picture in half, a depth in float whose values are no colours, an
// object id and a render pass of three channels.
const std::vector<Channel> kChannels = {
    {"R", OIIO::TypeDesc::HALF},         {"G", OIIO::TypeDesc::HALF},
    {"B", OIIO::TypeDesc::HALF},         {"A", OIIO::TypeDesc::HALF},
    {"Z", OIIO::TypeDesc::FLOAT},        {"id", OIIO::TypeDesc::UINT32},
    {"diffuse.R", OIIO::TypeDesc::HALF}, {"diffuse.G", OIIO::TypeDesc::HALF},
    {"diffuse.B", OIIO::TypeDesc::HALF}};

// A file's channels by name, each as a picture of one value a pixel, rows
// from the top; unsigned ones as their numbers, not fractions.
using Planes = std::map<std::string, std::vector<double>>;

std::string listed(const OIIO::ImageSpec &header) {
  std::vector<std::string> names;
  for (int c = 0; c < header.nchannels; ++c)
    names.push_back(std::string(header.channel_name(c)) + " " +
                    header.channelformat(c).c_str());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto &n : names)
    text += n + "; ";
  return text;
}

Planes readPlanes(const std::string &path, std::string *channels) {
  auto in = OIIO::ImageInput::open(path);
  if (!in)
    throw std::runtime_error("cannot open " + path);
  const OIIO::ImageSpec &header = in->spec();
  *channels = listed(header);
  const size_t count = static_cast<size_t>(header.width) * header.height;
  Planes planes;
  for (int c = 0; c < header.nchannels; ++c) {
    std::vector<double> &plane = planes[std::string(header.channel_name(c))];
    if (header.channelformat(c) == OIIO::TypeDesc::UINT32) {
      std::vector<std::uint32_t> codes(count);
      EXPECT_TRUE(
          in->read_image(0, 0, c, c + 1, OIIO::TypeDesc::UINT32, codes.data()));
      plane.assign(codes.begin(), codes.end());
    } else {
      std::vector<float> values(count);
      EXPECT_TRUE(
          in->read_image(0, 0, c, c + 1, OIIO::TypeDesc::FLOAT, values.data()));
      plane.assign(values.begin(), values.end());
    }
  }
  return planes;
}

void writeInput(const std::string &path) {
  const Picture picture = makeInput();
  OIIO::ImageSpec header(kWidth, kHeight, static_cast<int>(kChannels.size()),
                         OIIO::TypeDesc::HALF);
  header.channelnames.clear();
  for (const Channel &c : kChannels) {
    header.channelnames.push_back(c.name);
    header.channelformats.push_back(c.type);
  }
  header.alpha_channel = 3;
  header.z_channel = 4;
  // Each channel in its own type, a pixel after another.
  std::vector<std::uint8_t> bytes;
  const auto put = [&](const void *v, size_t size) {
    const auto *b = static_cast<const std::uint8_t *>(v);
    bytes.insert(bytes.end(), b, b + size);
  };
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const float *rgba = picture.at(x, y);
      for (int c = 0; c < 4; ++c) {
        const std::uint16_t h = toHalf(rgba[c]);
        put(&h, sizeof h);
      }
      // A depth from 0 to 1000, scattered.
      const float z = static_cast<float>((x * 7919 + y * 104729) % 1001);
      put(&z, sizeof z);
      const std::uint32_t id = static_cast<std::uint32_t>((3 * x + y) % 41);
      put(&id, sizeof id);
      for (int c = 0; c < 3; ++c) {
        const std::uint16_t h =
            toHalf(static_cast<float>(x + 2 * y + c) / 8.0f);
        put(&h, sizeof h);
      }
    }
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, header) &&
              out->write_image(OIIO::TypeDesc::UNKNOWN, bytes.data()) &&
              out->close())
      << path;
}

// A value as a channel of `type` stores it.
double stored(float v, OIIO::TypeDesc type) {
  if (type == OIIO::TypeDesc::HALF)
    return fromHalf(toHalf(v));
  if (type == OIIO::TypeDesc::UINT32)
    return std::clamp(std::nearbyint(double{v}), 0.0, 4294967295.0);
  return v;
}

TEST_F(Preview, EveryChannelIsZoomedLikeThePictureAndKeptInOpenExr) {
  writeInput(path("in.exr"));
  std::string inChannels;
  const Planes input = readPlanes(path("in.exr"), &inChannels);
  ASSERT_EQ(input.size(), kChannels.size()) << inChannels;

  // Frame 0 is at the start zoom, 1: an identity. Frame 1 is zoomed.
  const Result result =
      run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "2",
           "--set", "startZoom=1", "--set", "endZoom=1.7", "--set",
           "centerX=30", "--no-sheet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find("dropped"), std::string::npos) << result.err;

  // Our host renders the channels directly, four to an image marked
  // premultiplied, as the picture is.
  ofx::Options options;
  options.frameRange = std::make_pair(0.0, 1.0);
  ofx::Host host(options);
  host.start(TOVREL_BUNDLE);
  ofx::Effect &fx = host.createInstance();
  fx.param("startZoom").setNumber(1);
  fx.param("endZoom").setNumber(1.7);
  fx.param("centerX").setNumber(30);
  const OfxRectI bounds{0, 0, kWidth, kHeight};
  for (int t = 0; t <= 1; ++t) {
    SCOPED_TRACE("frame " + std::to_string(t));
    std::string outChannels;
    const Planes got =
        readPlanes(numbered(path("out/f.####.exr"), t), &outChannels);
    EXPECT_EQ(outChannels, inChannels) << "names and types";
    for (size_t first = 0; first < kChannels.size(); first += 4) {
      ofx::PixelBuffer source(bounds), output(bounds);
      const size_t last = std::min(kChannels.size(), first + 4);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          for (size_t c = first; c < last; ++c)
            source.pixel(x, kHeight - 1 - y)[c - first] =
                static_cast<float>(input.at(
                    kChannels[c].name)[static_cast<size_t>(y) * kWidth + x]);
      fx.clip("Source").clearImages();
      fx.clip("Source").setImage(source.image());
      fx.clip("Output").setImage(output.image());
      const bool identity = fx.isIdentity(t).status == kOfxStatOK;
      EXPECT_EQ(identity, t == 0);
      if (!identity) {
        ASSERT_EQ(fx.render(t), kOfxStatOK);
      }
      for (size_t c = first; c < last; ++c) {
        const std::string name = kChannels[c].name;
        SCOPED_TRACE("channel " + name);
        ASSERT_EQ(got.count(name), 1u);
        const std::vector<double> &values = got.at(name);
        ASSERT_EQ(values.size(), static_cast<size_t>(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
          for (int x = 0; x < kWidth; ++x) {
            const size_t i = static_cast<size_t>(y) * kWidth + x;
            // An identity frame is the input itself, every channel as
            // stored.
            const double want =
                identity ? input.at(name)[i]
                         : stored(output.pixel(x, kHeight - 1 - y)[c - first],
                                  kChannels[c].type);
            if (values[i] != want) {
              ADD_FAILURE()
                  << "pixel (" << x << ", " << y
                  << " from the top): " << values[i] << " instead of " << want;
              return;
            }
          }
      }
    }
  }
}

TEST_F(Preview, FormatsWithoutNamedChannelsSayWhichTheyDrop) {
  writeInput(path("in.exr"));
  for (const char *output : {"out/f.####.png", "out/f.####.tif"}) {
    SCOPED_TRACE(output);
    const Result result = run({path("in.exr"), "-o", path(output), "--frames",
                               "2", "--set", "endZoom=1.7", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("note:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("dropped"), std::string::npos) << result.err;
    for (size_t c = 4; c < kChannels.size(); ++c)
      EXPECT_NE(result.err.find(kChannels[c].name), std::string::npos)
          << kChannels[c].name << " named in: " << result.err;
    auto in = OIIO::ImageInput::open(numbered(path(output), 1));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().nchannels, 4) << "colour and alpha";
  }
}

// A large frame of zeros (small as a file): colour, alpha and `extra`
// channels more.
void writeLarge(const std::string &path, int width, int height, int extra) {
  // No pool of threads, whose address space would stay reserved in this
  // process, under the limit the tool is started with.
  OIIO::attribute("threads", 1);
  OIIO::attribute("exr_threads", 0);
  OIIO::ImageSpec header(width, height, 4 + extra, OIIO::TypeDesc::HALF);
  header.alpha_channel = 3;
  for (int c = 0; c < extra; ++c)
    header.channelnames[static_cast<size_t>(4 + c)] =
        "pass.c" + std::to_string(c);
  header.attribute("compression", "rle");
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out && out->open(path, header)) << path;
  const std::vector<float> row(static_cast<size_t>(width) * (4 + extra), 0.0f);
  for (int y = 0; y < height; ++y)
    ASSERT_TRUE(out->write_scanline(y, 0, OIIO::TypeDesc::FLOAT, row.data()));
  ASSERT_TRUE(out->close());
}

TEST_F(Preview, TheMemoryCheckCountsTheChannelsCarried) {
  // Under 2 GiB the picture alone fits, with fewer writer threads if need
  // be (a 151 MB frame, 7.5 frames' worth at the fewest); with twelve
  // channels more, three times the picture in most buffers, it cannot.
  writeLarge(path("big.exr"), 3072, 3072, 12);
  struct Case {
    const char *output;
    int status;  // OpenEXR carries the channels, PNG drops them
  };
  for (const Case &c : {Case{"out/f.####.exr", 2}, Case{"out/f.####.png", 0}}) {
    SCOPED_TRACE(c.output);
    Launch launch;
    launch.memory = rlim_t{2} << 30;
    const Result result =
        finish(start({path("big.exr"), "-o", path(c.output), "--frames", "2",
                      "--threads", "4", "--no-sheet", "--dry-run"},
                     launch));
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err.find("needs about") != std::string::npos,
              c.status != 0)
        << result.err;
  }
}

}  // namespace
}  // namespace tovrel::test
