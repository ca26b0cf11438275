// The built tovrel-preview on movie inputs made with ffmpeg's test
// sources: every frame in order at the stream's rate, decoded as ffmpeg
// decodes it with the same matrix and range, 10-bit sources kept deeper
// than 8 bits, the sound carried to the video, a file cut short, and a
// machine without ffmpeg.

#include "fixture.h"

namespace tovrel::test {
namespace {

constexpr int kFrames = 48;

class Movie : public Preview {
 protected:
  void SetUp() override {
    Preview::SetUp();
    if (!ffmpegInstalled())
      GTEST_SKIP() << "ffmpeg is not installed";
  }

  // ffmpeg with `args`; the test fails with its output if it does.
  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    const Result r = exec(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // 160x90, 48 frames at 24000/1001 with two seconds of sound.
  void makeMovie(const std::string &name, const std::string &source,
                 std::vector<std::string> codec) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", source + "=size=160x90:rate=24000/1001",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", "2.002"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path(name));
    ffmpeg(args);
  }

  std::string probe(const std::string &file, const std::string &stream,
                    const std::string &entries) {
    const Result r =
        exec({"ffprobe", "-v", "error", "-select_streams", stream,
              "-show_entries", "stream=" + entries, "-of", "csv=p=0", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
};

struct Source {
  const char *name;
  const char *source;
  std::vector<std::string> codec;
  const char *matrix, *range;  // what the tool should take
  bool deep;
};

const Source kSources[] = {
    // Untagged and small: BT.601, limited range.
    {"h264.mp4",
     "testsrc2",
     {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
     "bt601",
     "tv",
     false},
    {"prores.mov",
     "mandelbrot",
     {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le",
      "-bsf:v", "prores_metadata=colorspace=bt709", "-color_range", "tv",
      "-c:a", "pcm_s16le"},
     "bt709",
     "tv",
     true},
    // Tagged full range.
    {"full.mkv",
     "testsrc2",
     {"-c:v", "libx264", "-pix_fmt", "yuvj420p", "-colorspace", "bt709",
      "-color_range", "pc", "-c:a", "aac"},
     "bt709",
     "pc",
     false},
};

TEST_F(Movie, EveryFrameIsTheFrameOfItsPngExport) {
  for (const Source &s : kSources) {
    SCOPED_TRACE(s.name);
    makeMovie(s.name, s.source, s.codec);
    // The movie decoded by ffmpeg itself with the same settings.
    const std::string folder = std::string(s.name) + ".png";
    fs::create_directories(path(folder));
    ffmpeg({"-i", path(s.name), "-fps_mode", "passthrough", "-vf",
            std::string("scale=in_color_matrix=") + s.matrix + ":in_range=" +
                s.range + ":flags=accurate_rnd+full_chroma_int,format=" +
                (s.deep ? "rgb48be" : "rgb24"),
            "-start_number", "0", path(folder + "/f.%04d.png")});
    const std::vector<std::string> settings = {
        "--set", "endZoom=2.5", "--set", "easing=Smoother", "--no-sheet", "-y"};
    for (const std::string &only : {std::string(), std::string("5,20..22")}) {
      SCOPED_TRACE(only.empty() ? "every frame" : only);
      const auto render = [&](const std::string &input,
                              const std::string &out) {
        std::vector<std::string> args = {"-i", input, "-o", out + "/f.#.png",
                                         "-v"};
        args.insert(args.end(), settings.begin(), settings.end());
        if (!only.empty())
          args.insert(args.end(), {"--frames-to-render", only});
        return run(args);
      };
      const Result fromMovie = render(path(s.name), path("movie"));
      ASSERT_EQ(fromMovie.status, 0) << fromMovie.err;
      EXPECT_NE(fromMovie.out.find(std::string(s.matrix) == "bt709"
                                       ? "BT.709 matrix"
                                       : "BT.601 matrix"),
                std::string::npos)
          << fromMovie.out;
      EXPECT_NE(
          fromMovie.out.find(std::string(s.range) == "tv" ? "limited range"
                                                          : "full range"),
          std::string::npos)
          << fromMovie.out;
      const Result fromPng = render(path(folder + "/f.####.png"), path("png"));
      ASSERT_EQ(fromPng.status, 0) << fromPng.err;
      const std::set<std::string> written = filesUnder(dir_ / "movie");
      EXPECT_EQ(written, filesUnder(dir_ / "png"));
      EXPECT_EQ(written.size(), only.empty() ? size_t(kFrames) : 4u);
      bool deeper = false;
      for (const std::string &name : written) {
        SCOPED_TRACE(name);
        const std::string file = path("movie/" + name);
        auto in = OIIO::ImageInput::open(file);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->spec().format,
                  s.deep ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
        std::vector<std::uint16_t> words(160 * 90 * 3);
        ASSERT_TRUE(
            in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT16, words.data()));
        for (const std::uint16_t w : words)
          deeper = deeper || w % 257 != 0;
        const Picture a = readPicture(file),
                      b = readPicture(path("png/" + name));
        ASSERT_EQ(a.width, 160);
        ASSERT_EQ(a.height, 90);
        EXPECT_TRUE(a.rgba == b.rgba);
      }
      // 8-bit values read as 16 bits are multiples of 257.
      EXPECT_EQ(deeper, s.deep);
      fs::remove_all(path("movie"));
      fs::remove_all(path("png"));
    }
  }
}

TEST_F(Movie, FramesCarryTheRateAndTheirOwnTimecode) {
  struct Case {
    const char *rate, *start;
    std::vector<const char *> timecodes;  // of frames 0, 1 and 2
  };
  const Case cases[] = {
      {"24000/1001",
       "00:59:59:23",
       {"00:59:59:23", "01:00:00:00", "01:00:00:01"}},
      {"25", "23:59:59:24", {"23:59:59:24", "00:00:00:00", "00:00:00:01"}},
      // Drop frame skips frames 0 and 1 of each minute but the tenth.
      {"30000/1001",
       "00:00:59;28",
       {"00:00:59;28", "00:00:59;29", "00:01:00;02"}},
      {"30000/1001",
       "00:09:59;29",
       {"00:09:59;29", "00:10:00;00", "00:10:00;01"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " from " + c.start);
    ffmpeg({"-f", "lavfi", "-i",
            std::string("testsrc2=size=64x36:rate=") + c.rate, "-frames:v", "3",
            "-c:v", "libx264", "-timecode", c.start, path("in.mov")});
    const Result r = run({"-i", path("in.mov"), "-o", path("out/f.#.exr"),
                          "--no-sheet", "-v", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("timecode ") + c.start), std::string::npos)
        << r.out;
    for (int f = 0; f < 3; ++f) {
      auto in = OIIO::ImageInput::open(
          path("out/f.000" + std::to_string(f) + ".exr"));
      ASSERT_TRUE(in);
      int rate[2] = {};
      ASSERT_TRUE(
          in->spec().getattribute("FramesPerSecond", OIIO::TypeRational, rate));
      EXPECT_EQ(std::to_string(rate[0]) + "/" + std::to_string(rate[1]),
                std::string(c.rate).find('/') == std::string::npos
                    ? std::string(c.rate) + "/1"
                    : c.rate);
      unsigned int tc[2] = {};
      ASSERT_TRUE(
          in->spec().getattribute("smpte:TimeCode", OIIO::TypeTimeCode, tc));
      // SMPTE 12M's binary-coded decimal; bit 6 marks drop frame.
      const auto bcd = [&](int shift, unsigned mask) {
        const unsigned v = (tc[0] >> shift) & mask;
        return static_cast<int>((v >> 4) * 10 + (v & 15));
      };
      char text[32];
      std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", bcd(24, 0x3f),
                    bcd(16, 0x7f), bcd(8, 0x7f), tc[0] & 0x40 ? ';' : ':',
                    bcd(0, 0x3f));
      EXPECT_EQ(std::string(text), c.timecodes[static_cast<size_t>(f)])
          << "frame " << f;
    }
  }
}

TEST_F(Movie, TheVideoKeepsTheSoundOfItsFrames) {
  makeMovie("in.mp4", "testsrc2",
            {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  struct Case {
    const char *video;
    std::vector<std::string> extra;
    int frames;
    bool sound;
    const char *rate = "24000/1001";
  };
  const Case cases[] = {
      {"v.mp4", {}, kFrames, true},
      {"v.mov", {}, kFrames, true},
      {"part.mp4", {"--range", "12..35"}, 24, true},
      {"quiet.mp4", {"--no-audio"}, kFrames, false},
      // At another rate the sound could not keep time with the frames.
      {"fast.mp4", {"--fps", "25"}, kFrames, false, "25/1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.video);
    std::vector<std::string> args = {"-i", path("in.mp4"), "--video",
                                     path(c.video), "--no-sheet"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe(path(c.video), "v:0", "r_frame_rate,nb_frames"),
              std::string(c.rate) + "," + std::to_string(c.frames));
    const std::string sound = probe(path(c.video), "a", "duration");
    if (!c.sound) {
      EXPECT_EQ(sound, "");
      continue;
    }
    ASSERT_FALSE(sound.empty());
    // As long as the frames, to within one audio packet.
    EXPECT_NEAR(std::stod(sound), c.frames * 1001.0 / 24000.0, 0.025);
  }
}

TEST_F(Movie, AFileCutShortGivesTheFramesItHoldsThenFails) {
  // The index first, so that a file cut short still names all its frames.
  makeMovie("whole.mp4", "testsrc2",
            {"-an", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "12",
             "-movflags", "+faststart"});
  const std::string bytes = bytesOf(path("whole.mp4"));
  writeBytes(path("cut.mp4"), bytes.substr(0, bytes.size() * 6 / 10));
  const Result r =
      run({"-i", path("cut.mp4"), "-o", path("out/f.####.png"), "--no-sheet"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("cut short or damaged"), std::string::npos) << r.err;
  const std::set<std::string> written = filesUnder(dir_ / "out");
  ASSERT_FALSE(written.empty()) << r.err;
  EXPECT_LT(written.size(), size_t(kFrames));
  // The frames it holds, from the first on.
  for (size_t f = 0; f < written.size(); ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f.%04zu.png", f);
    EXPECT_TRUE(written.count(name)) << name;
  }
}

TEST_F(Movie, AHeaderClaimingMillionsOfFramesIsRefused) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=24:duration=1", "-c:v",
          "mpeg4", path("in.avi")});
  // 900 million frames in the stream's and the file's headers: the
  // length after the stream header's type, handler, flags, priority,
  // language, initial frames, scale, rate and start, and the main
  // header's frame count after its rate, padding and flags.
  std::string bytes = bytesOf(path("in.avi"));
  for (const auto &[tag, offset] :
       {std::pair<const char *, size_t>{"strh", 40}, {"avih", 24}}) {
    const size_t at = bytes.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    const std::uint32_t claimed = 900000000u;
    for (size_t b = 0; b < 4; ++b)
      bytes[at + offset + b] = static_cast<char>((claimed >> (8 * b)) & 255);
  }
  writeBytes(path("in.avi"), bytes);
  const Result r = run({"-i", path("in.avi"), "-o", path("out/f.####.png")});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("900000000 frames"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(Movie, WithoutFfmpegAMovieIsRefusedAndAStillIsNot) {
  makeMovie("in.mov", "testsrc2", {"-an", "-c:v", "prores_ks"});
  // A PNG whatever its name says: not a movie, so ffmpeg is not needed
  // (what reads it is the image reader's concern).
  writePicture(path("still.png"), makeInput(), OIIO::TypeDesc::UINT8);
  fs::rename(path("still.png"), path("png.mov"));
  fs::create_directories(root_ / "empty");
  const Result movie = run({"-i", path("in.mov"), "-o", path("m/f.####.png")},
                           (root_ / "empty").string());
  EXPECT_EQ(movie.status, 2);
  EXPECT_NE(movie.err.find("bash scripts/install-deps.sh --video"),
            std::string::npos)
      << movie.err;
  EXPECT_FALSE(fs::exists(path("m")));
  const Result still =
      run({"-i", path("png.mov"), "--frames", "2", "-o", path("s/f.####.png")},
          (root_ / "empty").string());
  EXPECT_EQ(still.err.find("ffmpeg"), std::string::npos) << still.err;
}

}  // namespace
}  // namespace tovrel::test
