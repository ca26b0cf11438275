// The built tovrel-preview's video: ffmpeg's absence, an ffmpeg that
// writes nothing, the ffmpeg lookup on a hostile PATH, and what the video
// is tagged and shows at its rates and sizes.

#include "fixture.h"

namespace tovrel::test {
namespace {

// The second argument of run is the PATH the tool gets, here one empty folder, so the lookup fails
// wherever ffmpeg is installed. Status 5 stands for a failed video alone: both frames and the
// contact sheet must still be there.
TEST_F(Preview, WithoutFfmpegTheFramesAreStillWritten) {
  writePicture(path("in.exr"), makeInput());
  fs::create_directories(root_ / "empty");
  const Result result = run({path("in.exr"), "-o", path("out/f.####.exr"),
                             "--frames", "2", "--video", path("out/v.mp4")},
                            (root_ / "empty").string());
  EXPECT_EQ(result.status, 5);
  EXPECT_NE(result.err.find("ffmpeg is not on the PATH"), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::exists(path("out/f.0000.exr")));
  EXPECT_TRUE(fs::exists(path("out/f.0001.exr")));
  EXPECT_TRUE(fs::exists(path("out/f.contact-sheet.png")));
  EXPECT_FALSE(fs::exists(path("out/v.mp4")));
  // Two frames and the contact sheet make three, so one more file counted here, such as part of a
  // video, fails the test.
  EXPECT_EQ(filesUnder(dir_ / "out").size(), 3u) << "no partial video";
}

TEST_F(Preview, FfmpegOnThePathMakesTheVideo) {
  bool found = false;
  // PATH is tested before it is used, since building a string from a null pointer is undefined. An
  // unset PATH becomes an empty stream, the loop body never runs and the test is skipped.
  std::stringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    found = found || access((folder + "/ffmpeg").c_str(), X_OK) == 0;
  if (!found)
    GTEST_SKIP() << "ffmpeg is not installed";
  writePicture(path("in.exr"), makeInput());
  // The out folder is not cleared between the three containers, so the later passes meet the
  // frames of the first; -y lets them write over these.
  for (const char *video : {"out/v.mp4", "out/v.mov", "out/v.gif"}) {
    SCOPED_TRACE(video);
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "3",
             "--set", "endZoom=2", "--video", path(video), "-y"});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(fs::exists(path(video)));
    // Only that something was written is checked here; the tests further down look at frame
    // counts, tags and pixels.
    EXPECT_GT(fs::file_size(path(video)), 0u);
  }
}

TEST_F(Preview, AnFfmpegThatWritesNothingMakesNoVideo) {
  standIn(root_ / "bin", "cat > /dev/null\nexit 0");
  writePicture(path("in.exr"), makeInput());
  const Result result = run({path("in.exr"), "-o", path("out/f.####.exr"),
                             "--frames", "2", "--video", path("out/v.mp4")},
                            (root_ / "bin").string());
  EXPECT_EQ(result.status, 5) << result.err;
  EXPECT_NE(result.err.find("without writing a video"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(path("out/v.mp4")));
  EXPECT_TRUE(fs::exists(path("out/f.0001.exr")));
}

// A failed video is exit status 5 whatever else is said, also when -q
// says nothing else.
TEST_F(Preview, AFailedFfmpegExitsFiveAlsoWhenQuiet) {
  // As all frames are read first, the status of 1 is the only sign of failure, and the message
  // must repeat that number.
  standIn(root_ / "bin", "cat > /dev/null\nexit 1");
  writePicture(path("in.exr"), makeInput());
  // The quiet pass runs over the files of the first one, hence -y in the arguments. The message is
  // expected in both passes: -q must not swallow an error.
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "without -q");
    std::vector<std::string> args = {
        path("in.exr"), "-o",      path("out/f.####.exr"), "--frames", "2",
        "-y",           "--video", path("out/v.mp4")};
    if (quiet)
      args.push_back("-q");
    const Result result = run(args, (root_ / "bin").string());
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find("ffmpeg failed (status 1)"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(path("out/v.mp4")));
    EXPECT_TRUE(fs::exists(path("out/f.0001.exr")));
  }
}

// An ffmpeg that stops taking frames, or stops writing once it has them
// all, is stopped after --video-timeout; the frames are kept.
TEST_F(Preview, AStalledFfmpegIsStoppedAfterTheTimeout) {
  // The two cases stall on either side of the last frame: one while the tool is still writing to
  // the pipe, the other once it only waits for ffmpeg to finish. Each has its own message.
  struct Case {
    const char *name;
    const char *ffmpeg;
    const char *reason;
  };
  // Frames of 320x180 fill the pipe at once.
  const std::vector<Case> cases = {
      {"takes no input", "exec sleep 600", "ffmpeg took no input for 1 s"},
      {"writes nothing after the last frame", "cat > /dev/null\nexec sleep 600",
       "ffmpeg wrote nothing after the last frame for 1 s"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    const fs::path pidFile = freshStandIn(c.ffmpeg, launch);
    // Even as 8-bit RGB, a 320x180 frame is 320 * 180 * 3 = 172,800 bytes, more than the 65,536 a
    // Linux pipe holds by default. The first case therefore stalls within its first frame. A
    // smaller picture could fit in the pipe whole and would test the wrong wait.
    const pid_t tool = start(
        {"--size", "320x180", "--frames", "4", "-o", path("out/f.####.png"),
         "--video", path("out/v.mp4"), "--video-timeout", "1"},
        launch);
    const Result result = finish(tool, 30);
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("so it was stopped"), std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("Wrote 4 frames"), std::string::npos)
        << result.out;
    EXPECT_FALSE(fs::exists(path("out/v.mp4")));
    // The stand-in is gone with its video.
    std::ifstream pid(pidFile);
    // Stays -1 if the file can't be opened and becomes 0 if it holds no number. Both must be
    // refused before the kill below, which takes 0 as the caller's process group and -1 as every
    // process it may signal.
    pid_t ffmpeg = -1;
    pid >> ffmpeg;
    ASSERT_GT(ffmpeg, 0);
    EXPECT_NE(kill(ffmpeg, 0), 0) << "ffmpeg still runs";
    for (const auto &e : fs::directory_iterator(path("out")))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

// ffmpeg's success is not taken on its word: the file must hold a video
// stream of every frame, as ffprobe counts it, or OpenImageIO's movie
// reader where ffprobe is missing.
TEST_F(Preview, AVideoIsReportedOnlyWhenItHoldsEveryFrame) {
  // The file name ffmpeg is given is its last argument, after "file:".
  const std::string target = "for a; do t=$a; done\nt=${t#file:}\n";
  // The script is a std::string, unlike in the tables above, because it is put together at run
  // time from the target lines and the path of the real ffmpeg.
  struct Case {
    const char *name;
    std::string ffmpeg;
    bool real;  // needs the real ffmpeg
  };
  // The first runnable ffmpeg in an absolute folder of the PATH, or empty if there is none. It
  // must be absolute because it is written into a script that runs under another PATH, where a
  // relative path could lead elsewhere.
  std::string real;
  std::stringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (real.empty() && !folder.empty() && folder[0] == '/' &&
        access((folder + "/ffmpeg").c_str(), X_OK) == 0)
      real = folder + "/ffmpeg";
  const std::vector<Case> cases = {
      {"ten bytes of garbage",
       "cat > /dev/null\n" + target + "printf 0123456789 > \"$t\"", false},
      {"a video of two frames",
       "cat > /dev/null\n" + target + "exec '" + real +
           "' -v error -nostdin -f lavfi -i testsrc=size=64x36:rate=25 "
           "-frames:v 2 -pix_fmt yuv420p -f mp4 -y \"file:$t\"",
       true},
  };
  const std::string ffprobe =
      real.empty() ? "" : fs::path(real).parent_path() / "ffprobe";
  for (const auto &c : cases) {
    // Of the four combinations, garbage without ffprobe is the only one that needs nothing
    // installed. The other three are passed over unless an ffprobe that can be run lies beside the
    // real ffmpeg.
    for (const bool probe : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (probe ? ", ffprobe" : ", OpenImageIO's reader"));
      // Without ffmpeg installed, only the stand-in's garbage is read, by
      // OpenImageIO.
      if ((c.real || probe) &&
          (real.empty() || access(ffprobe.c_str(), X_OK) != 0))
        continue;
      // Both folders must go before each pass. An ffprobe link left from the pass before would be
      // found by a pass meant to have none, and an old f.0004.png would satisfy the last check
      // without being written.
      fs::remove_all(path("out"));
      fs::remove_all(root_ / "bin");
      standIn(root_ / "bin", c.ffmpeg);
      // ffprobe from beside the real ffmpeg, or none at all.
      if (probe)
        fs::create_symlink(ffprobe, root_ / "bin" / "ffprobe");
      const Result result =
          run({"--size", "64x36", "--frames", "5", "-o", path("out/f.####.png"),
               "--video", path("out/v.mp4")},
              (root_ / "bin").string());
      EXPECT_EQ(result.status, 5) << result.err;
      EXPECT_NE(result.err.find("so no video was made"), std::string::npos)
          << result.err;
      // The summary names a video it has made after this word, so stdout must not hold it when the
      // file was refused.
      EXPECT_EQ(result.out.find("video "), std::string::npos) << result.out;
      EXPECT_FALSE(fs::exists(path("out/v.mp4")));
      // Frames count from 0, so 0004 is the last of the five: the video's failure cost none of
      // them.
      EXPECT_TRUE(fs::exists(path("out/f.0004.png")));
    }
  }
}

TEST_F(Preview, FfmpegIsNeverTakenFromTheCurrentFolder) {
  // A hostile ffmpeg in the folder the tool starts from, and one in a
  // folder named relatively.
  const fs::path here = root_ / "here";
  const std::string ran = (root_ / "ran").string();
  writeScript(here / "ffmpeg", "touch '" + ran + "'");
  writeScript(here / "bin" / "ffmpeg", "touch '" + ran + "'");
  const std::string empty = (root_ / "empty").string();
  fs::create_directories(empty);
  // Not programs: a folder and a file that may not be run.
  fs::create_directories(root_ / "odd" / "ffmpeg");
  writeBytes(root_ / "plain" / "ffmpeg", "#!/bin/sh\ntouch '" + ran + "'\n");
  fs::create_directories(root_ / "plain");
  writeBytes(root_ / "plain" / "ffmpeg", "#!/bin/sh\ntouch '" + ran + "'\n");
  // An empty entry in a PATH means the current folder, whether it comes first, last or between two
  // colons; "bin" and "./bin" lead to the second script from there. The last PATH is absolute but
  // holds no program: a folder usually passes a plain test for execute permission, so the lookup
  // must also tell files from folders.
  const std::vector<std::string> paths = {
      ".:" + empty,
      ":" + empty,
      empty + ":",
      empty + "::" + empty,
      "bin:" + empty,
      "./bin",
      (root_ / "odd").string() + ":" + (root_ / "plain").string(),
  };
  writePicture(path("in.exr"), makeInput());
  for (const auto &p : paths) {
    SCOPED_TRACE("PATH=" + p);
    fs::remove_all(path("out"));
    Launch launch;
    launch.path = p;
    // The tool starts in the folder with the scripts. Started elsewhere, the relative entries
    // would lead to nothing and the test would pass without testing anything.
    launch.folder = here.string();
    const Result result =
        finish(start({path("in.exr"), "-o", path("out/f.####.exr"), "--frames",
                      "2", "--video", path("out/v.mp4")},
                     launch));
    EXPECT_EQ(result.status, 5) << result.err;
    EXPECT_NE(result.err.find("ffmpeg is not on the PATH"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(ran)) << "a stand-in ran";
    fs::remove(ran);
  }
}

TEST_F(Preview, VideoIsTaggedBt709AndShowsWhatTheFramesShow) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  // Flat patches of saturated and plain colours: away from their edges the
  // error is the colour conversion's, not the chroma subsampling's.
  constexpr int kPatch = 16, kColumns = 4, kRows = 3;
  // Listed row by row, four to a row, as the fill below indexes them.
  const unsigned char colours[kColumns * kRows][3] = {
      {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0},
      {0, 255, 255},   {255, 0, 255},   {255, 255, 255}, {16, 16, 16},
      {128, 128, 128}, {224, 172, 140}, {40, 90, 200},   {200, 60, 30}};
  const int width = kPatch * kColumns, height = kPatch * kRows;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  // Whole-number division turns a pixel into its patch: x = 35, y = 20 is column 2 of row 1, so
  // colour 1 * 4 + 2 = 6, the white one.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      std::copy_n(colours[(y / kPatch) * kColumns + x / kPatch], 3,
                  &rgb[(static_cast<size_t>(y) * width + x) * 3]);
  {
    // close is part of the assertion because a PNG is complete only once it is closed, and another
    // process reads it next.
    OIIO::ImageSpec header(width, height, 3, OIIO::TypeDesc::UINT8);
    auto out = OIIO::ImageOutput::create("png");
    ASSERT_TRUE(out && out->open(path("patches.png"), header) &&
                out->write_image(OIIO::TypeDesc::UINT8, rgb.data()) &&
                out->close());
  }
  struct Case {
    const char *video, *codec, *profile;
  };
  const std::vector<Case> cases = {{"v.mp4", "h264", "High"},
                                   {"v.mov", "prores", "HQ"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.video);
    fs::remove_all(path("out"));
    const std::string video = path(std::string("out/") + c.video);
    // With endZoom=1 the picture is expected to stay as it is, so the one set of patches serves as
    // the reference for all three frames.
    Result result =
        run({path("patches.png"), "-o", path("out/f.####.png"), "--frames", "3",
             "--set", "endZoom=1", "--no-sheet", "--video", video});
    ASSERT_EQ(result.status, 0) << result.err;
    result = exec({"ffprobe", "-v", "error", "-select_streams", "v:0",
                   "-show_entries",
                   "stream=codec_name,profile,color_space,color_primaries,"
                   "color_transfer,color_range",
                   "-of", "default=noprint_wrappers=1", video});
    ASSERT_EQ(result.status, 0) << result.err;
    // The newline added to each field makes the value match to its end: "profile=High" alone would
    // also be found in "profile=High 10".
    for (const std::string &field :
         {std::string("codec_name=") + c.codec,
          std::string("profile=") + c.profile, std::string("color_space=bt709"),
          std::string("color_primaries=bt709"),
          std::string("color_transfer=bt709"), std::string("color_range=tv")})
      EXPECT_NE(result.out.find(field + "\n"), std::string::npos)
          << field << " in\n"
          << result.out;
    // Decoded with the BT.709 matrix, as players take HD video.
    result = exec({"ffmpeg", "-v", "error", "-nostdin", "-i", video, "-vf",
                   "scale=in_color_matrix=bt709:in_range=tv:flags=accurate_rnd+"
                   "full_chroma_int,format=rgb24",
                   "-f", "rawvideo", "-"});
    ASSERT_EQ(result.status, 0) << result.err;
    // 64 * 48 * 3 = 9,216 bytes a frame. The size of all three is asserted because the loops below
    // index the output without further checks.
    const size_t frameBytes = rgb.size();
    ASSERT_EQ(result.out.size(), 3 * frameBytes);
    // Each patch gives its middle 8x8 pixels, so 3 frames * 12 patches * 64 pixels * 3 channels =
    // 6,912 values are compared.
    int worst = 0, values = 0;
    double sum = 0;
    for (size_t f = 0; f < 3; ++f)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          // The centre of each patch, 4 pixels from its edges.
          if (x % kPatch < 4 || x % kPatch >= kPatch - 4 || y % kPatch < 4 ||
              y % kPatch >= kPatch - 4)
            continue;
          for (int ch = 0; ch < 3; ++ch) {
            // The same offset serves the reference and, after f whole frames, the decoded output,
            // as both are packed RGB without row padding.
            const size_t at = (static_cast<size_t>(y) * width + x) * 3 + ch;
            const int want = rgb[at];
            // char may be signed, and a code of 200 would then read as -56, so it goes through
            // unsigned char first.
            const int got =
                static_cast<unsigned char>(result.out[f * frameBytes + at]);
            worst = std::max(worst, std::abs(got - want));
            sum += std::abs(got - want);
            ++values;
          }
        }
    std::printf(
        "%s against its frames, patch centres: mean %.3f, largest %d "
        "(8-bit codes)\n",
        c.video, sum / values, worst);
    // The two limits catch different faults: the largest error one patch that is off, the mean a
    // small shift of all of them.
    EXPECT_LE(worst, 3);
    EXPECT_LE(sum / values, 0.5);
  }
}

TEST_F(Preview, AVideoOfAnOddSizeRepeatsThePicturesEdge) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  // 23x15, every value its own, none black at the edges.
  writePicture(path("odd.exr"), makeInput());
  // The counterpart with an even size: it must come out as it is, 22x14, with no note.
  writePicture(path("even.exr"), makeData(22, 14));
  struct Case {
    const char *input, *video;
    int width, height;  // of the video
    std::string said;   // in the summary; empty: no note
  };
  const std::vector<Case> cases = {
      {"odd.exr", "v.mov", 24, 16,
       "(24x16: its last column and row repeat the picture's edge, as 4:2:2 "
       "needs an even size)"},
      {"odd.exr", "v.mp4", 24, 16,
       "(24x16: its last column and row repeat the picture's edge, as 4:2:0 "
       "needs an even size)"},
      {"even.exr", "v.mp4", 22, 14, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.input) + " to " + c.video);
    fs::remove_all(path("out"));
    const std::string video = path(std::string("out/") + c.video);
    Result result =
        run({path(c.input), "--frames", "1", "--no-sheet", "--video", video});
    ASSERT_EQ(result.status, 0) << result.err;
    if (c.said.empty()) {
      EXPECT_EQ(result.out.find("repeat"), std::string::npos) << result.out;
    } else {
      // The note is looked for right after the video's path, so it must belong to that file and be
      // whole, size and chroma format included.
      EXPECT_NE(result.out.find(video + " " + c.said), std::string::npos)
          << result.out;
    }
    result =
        exec({"ffmpeg", "-v", "error", "-nostdin", "-i", video, "-frames:v",
              "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    // Decoding one frame to RGB gives 24 * 16 * 3 = 1,152 bytes for the odd picture. A wrong size
    // ends the test here, before the lambda below reads past the output.
    ASSERT_EQ(result.out.size(), static_cast<size_t>(c.width) * c.height * 3)
        << result.err;
    if (c.said.empty())
      continue;  // nothing added
    // Reads one 8-bit code of the packed frame: at(23, 2, 1) is byte (2 * 24 + 23) * 3 + 1 = 214.
    // It refers to result, so it must not be used once result holds another run.
    const auto at = [&](int x, int y, int channel) {
      return static_cast<int>(static_cast<unsigned char>(
          result.out[(static_cast<size_t>(y) * c.width + x) * 3 +
                     static_cast<size_t>(channel)]));
    };
    // The extra column and row against the picture's last ones: the same
    // within the codec's rounding, where black would be far off.
    double column = 0, row = 0, edge = 0;
    // For each row the added column is set against its left neighbour, the picture's own last
    // column, whose codes are summed as well to tell how bright the edge is.
    for (int y = 0; y < c.height; ++y)
      for (int ch = 0; ch < 3; ++ch) {
        column += std::abs(at(c.width - 1, y, ch) - at(c.width - 2, y, ch));
        edge += at(c.width - 2, y, ch);
      }
    for (int x = 0; x < c.width; ++x)
      for (int ch = 0; ch < 3; ++ch)
        row += std::abs(at(x, c.height - 1, ch) - at(x, c.height - 2, ch));
    // The sums become means per value: 16 rows * 3 channels = 48 for the column, 24 columns * 3 =
    // 72 for the row.
    EXPECT_LT(column / (c.height * 3), 6.0);
    EXPECT_LT(row / (c.width * 3), 6.0);
    // Without this the check of the column would prove little: beside a picture edge that is
    // itself near black, a black column would also lie within 6 codes.
    EXPECT_GT(edge / (c.height * 3), 30.0) << "an edge far from black";
  }
}

TEST_F(Preview, StatsOfAVideoAloneSayWhatWasWritten) {
  // Takes its frames and writes a file where ffmpeg would.
  writeScript(root_ / "bin" / "ffmpeg",
              "for a; do last=\"$a\"; done\ncat > /dev/null\n"
              "printf video > \"${last#file:}\"");
  // And an ffprobe that finds the three frames in it.
  writeScript(root_ / "bin" / "ffprobe", "echo 3");
  writePicture(path("in.exr"), makeInput());
  // The scripts above stand in for both programs, so this test runs without ffmpeg. The 3 that
  // ffprobe prints must equal the --frames given below, or the video would be refused and the
  // status would not be 0.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> said, unsaid;  // in stdout
  };
  const std::string video = path("out/v.mp4"), frames = path("out/f.####.exr");
  // Rows of the statistics begin with two spaces, which tells the row "  video " from the ", video
  // " of the heading. A video alone writes no frame files, so a write row, a file pattern or a bit
  // depth would describe something that never happened.
  const std::vector<Case> cases = {
      {"a video alone",
       {},
       {"3 frames of 23x15, video " + video + ":\n", "  video "},
       {"  write ", "writers", ".####.", "-bit"}},
      {"frames and a video",
       {"-o", frames},
       {"3 frames of 23x15, " + frames + " 32-bit:\n", "  write ", "  video "},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {path("in.exr"), "--frames", "3",
                                     "--video",      video,      "--stats"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args, (root_ / "bin").string());
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto &text : c.said)
      EXPECT_NE(result.out.find(text), std::string::npos)
          << text << " in " << result.out;
    for (const auto &text : c.unsaid)
      EXPECT_EQ(result.out.find(text), std::string::npos)
          << text << " in " << result.out;
  }
}

TEST_F(Preview, VideoRatesSizesAndAVideoAlone) {
  if (!ffmpegInstalled())
    GTEST_SKIP() << "ffmpeg is not installed";
  writeWindowed(path("wide.exr"), makeData(700, 20),
                {0, 0, 700, 20, 0, 0, 700, 20});
  {
    // A file that carries its own frame rate, as a rational of 24/1, to show that the rate is
    // taken from the input when --fps is absent. The pixels are handed over as floats and
    // OpenImageIO converts them to the half floats of the header.
    OIIO::ImageSpec header(kWidth, kHeight, 4, OIIO::TypeDesc::HALF);
    header.alpha_channel = 3;
    const int rate[2] = {24, 1};
    header.attribute("FramesPerSecond", OIIO::TypeRational, rate);
    auto out = OIIO::ImageOutput::create("openexr");
    const Picture p = makeInput();
    ASSERT_TRUE(out && out->open(path("24fps.exr"), header) &&
                out->write_image(OIIO::TypeDesc::FLOAT, p.rgba.data()) &&
                out->close());
  }
  writePicture(path("in.exr"), makeInput());
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *video;
    // Compared with the whole output, so the order of the lines and the last newline count too.
    std::string fields;  // what ffprobe says, in its order
    bool frames;         // full-size frames written
  };
  const std::string frames = path("out/f.####.exr");
  // The 23x15 input gives 24x16, as the codecs need even sizes. Rates are expected as exact
  // fractions: 29.97 as 30000/1001, 12.5 as 25/2, and 25/1 where neither the input nor an option
  // gives one. For the 700x20 input, a width of 640 makes the height 20 * 640 / 700 = 18.3, so 18;
  // a width of 100 makes it 2.86, which must become the even 2.
  const std::vector<Case> cases = {
      {"rational rate",
       {path("in.exr"), "--fps", "24000/1001", "-o", frames},
       "v.mp4",
       "width=24\nheight=16\nr_frame_rate=24000/1001\n",
       true},
      {"NTSC rate by its short name",
       {path("in.exr"), "--fps", "29.97", "-o", frames},
       "v.mov",
       "width=24\nheight=16\nr_frame_rate=30000/1001\n",
       true},
      {"the input's own rate",
       {path("24fps.exr"), "-o", frames},
       "v.mp4",
       "width=24\nheight=16\nr_frame_rate=24/1\n",
       true},
      {"a video alone",
       {path("in.exr"), "--fps", "12.5"},
       "v.mp4",
       "width=24\nheight=16\nr_frame_rate=25/2\n",
       false},
      {"a GIF scaled to a sensible width",
       {path("wide.exr")},
       "v.gif",
       "width=640\nheight=18\n",
       false},
      {"a video scaled down as asked",
       {path("wide.exr"), "--video-width", "100"},
       "v.mp4",
       "width=100\nheight=2\nr_frame_rate=25/1\n",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = c.args;
    const std::string video = path(std::string("out/") + c.video);
    args.insert(args.end(), {"--frames", "3", "--video", video});
    Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // The rate is left out for the GIF, whose expected text has just the two size lines.
    const std::string fields =
        std::string("stream=width,height") +
        (std::string(c.video) == "v.gif" ? "" : ",r_frame_rate");
    result = exec({"ffprobe", "-v", "error", "-select_streams", "v:0",
                   "-show_entries", fields, "-of", "default=noprint_wrappers=1",
                   video});
    EXPECT_EQ(result.out, c.fields);
    EXPECT_EQ(fs::exists(path("out/f.0000.exr")), c.frames);
    // Without -o the folder must hold exactly the video and a contact sheet named after it, such
    // as v.gif.contact-sheet.png.
    if (!c.frames) {
      EXPECT_EQ(filesUnder(dir_ / "out"),
                (std::set<std::string>{
                    c.video, c.video + std::string(".contact-sheet.png")}));
    }
  }
  // A zero denominator has the right form but is no rate. It is refused as a bad argument, with
  // status 1, and not as a failed video, which would be 5.
  const Result bad =
      run({path("in.exr"), "--fps", "1/0", "--video", path("out/v.mp4")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("expected a frame rate"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::test
