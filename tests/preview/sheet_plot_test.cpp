// The built tovrel-preview's pictures of the move: the contact sheet's
// size and labels, the plot of the factors, and the plug-in's diagnostics
// read-out.

#include "fixture.h"

namespace tovrel::test {
namespace {

TEST_F(Preview, ContactSheetHasTheSizeOfItsGrid) {
  // The documented layout: min(count, 4) columns, thumbnails of the given
  // width with the frame's aspect ratio, an 18-pixel label strip under
  // each, 8 pixels between cells and around them.
  struct Case {
    int frames, thumb, count;
  };
  const std::vector<Case> cases = {{5, 16, 12}, {3, 20, 2}, {9, 12, 9}};
  writePicture(path("in.exr"), makeInput());
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, " +
                 std::to_string(c.count) + " thumbnails of " +
                 std::to_string(c.thumb));
    fs::remove_all(path("out"));
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames",
             std::to_string(c.frames), "--sheet-thumb", std::to_string(c.thumb),
             "--sheet-count", std::to_string(c.count), "--set", "endZoom=2"});
    ASSERT_EQ(result.status, 0) << result.err;
    const int shown = std::min(c.frames, c.count);
    const int columns = std::min(shown, 4);
    // Rounds up. For 5 frames with room for 12: shown 5, columns 4, rows (5 + 3) / 4 = 2, and
    // thumbHeight is 16 * 15 / 23 rounded to 10, so the sheet is 4 * 16 + 5 * 8 = 104 wide and 2 *
    // 28 + 3 * 8 = 80 high.
    const int rows = (shown + columns - 1) / columns;
    const int thumbHeight = static_cast<int>(
        std::lround(static_cast<double>(c.thumb) * kHeight / kWidth));
    const Picture sheet = readPicture(path("out/f.contact-sheet.png"));
    EXPECT_EQ(sheet.width, columns * c.thumb + (columns + 1) * 8);
    EXPECT_EQ(sheet.height, rows * (thumbHeight + 18) + (rows + 1) * 8);
  }
}

// A string attribute of an image file's header, empty when it has none.
std::string headerText(const std::string &file, const std::string &name) {
  auto in = OIIO::ImageInput::open(file);
  return in ? std::string(in->spec().get_string_attribute(name))
            : std::string();
}

bool near(const float *p, const float rgb[3]) {
  // Compares red, green and blue and leaves alpha out. Colours to be told apart have to differ by
  // more than 0.02 in some channel, or one pixel could match two of them; the plot's shade and
  // area are 0.1 apart in green.
  return std::fabs(p[0] - rgb[0]) < 0.01f && std::fabs(p[1] - rgb[1]) < 0.01f &&
         std::fabs(p[2] - rgb[2]) < 0.01f;
}

// The plug-in's own timing read-out that --press diagnostics@FRAME printed.
struct ReadOut {
  double usedFirst = 0, usedLast = 0, zoom = 0;
  // Kept as printed, because the contact sheet's description is compared with the text and not
  // with the number.
  std::string zoomText;
};

// Cuts the line for one frame out of the run's stdout and parses its end, which has the form "|
// used 2..8 | zoom 1.5". Throws when that frame has no read-out, so the run has to have asked for
// it with --press.
ReadOut readOutAt(const std::string &out, int frame) {
  const std::string head = "frame " + std::to_string(frame) + ", diagnostics: ";
  const size_t at = out.find(head);
  if (at == std::string::npos)
    throw std::runtime_error("no read-out for frame " + std::to_string(frame));
  const std::string line = out.substr(at, out.find('\n', at) - at);
  // Both separators are 8 characters long, hence the + 8 here and for zoomText. The search for the
  // zoom starts behind the used field, so an earlier one isn't taken.
  const size_t used = line.rfind(" | used ") + 8;
  const size_t zoom = line.find(" | zoom ", used);
  const std::string range = line.substr(used, zoom - used);
  ReadOut r;
  // The cut is at the two dots, so a bound with a decimal point stays whole: 0.5..9 gives 0.5 and
  // 9.
  r.usedFirst = std::stod(range.substr(0, range.find("..")));
  r.usedLast = std::stod(range.substr(range.find("..") + 2));
  r.zoomText = line.substr(zoom + 8);
  r.zoom = std::stod(r.zoomText);
  return r;
}

TEST_F(Preview, ThePlotDrawsTheFactorsThePluginGives) {
  // Read back through the mapping the plot's header states: in the column
  // of each frame asked, the curve (or the frame's dot) lies at the factor
  // the plug-in's own read-out gave; dots stand at the rendered frames
  // only; the shaded columns span the motion window of the range the
  // plug-in uses; the legend names easing and progression.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    // In percent of the range in use. They repeat what args sets, or are 0 and 100 where args
    // leaves them out, so the two have to be changed together.
    double motionStart, motionEnd;
    std::vector<int> rendered;  // empty: every frame of the clip
    std::vector<std::string> legend;
  };
  const std::vector<Case> cases = {
      {"Ease in over the middle half",
       {"--frames", "21", "--set", "endZoom=2", "--set", "easing=Ease in",
        "--set", "motionStart=25", "--set", "motionEnd=75"},
       25,
       75,
       {},
       {"easing Ease in", "Linear scale", "zoom 1 to 2"}},
      {"Smooth, relative, zooming out, frames numbered from 1001",
       {"--range", "1001-1011", "--set", "endZoom=0.5", "--set",
        "easing=Smooth", "--set", "interpolation=Relative scale"},
       0,
       100,
       {},
       {"easing Smooth", "Relative scale"}},
      {"timeline bounds narrow the range in use",
       {"--frames", "11", "--timeline", "2-8", "--set", "endZoom=3"},
       0,
       100,
       {},
       {"easing Linear"}},
      {"a Resolve host moves the range one frame later",
       {"--frames", "10", "--timeline", "0-9", "--host-name", "DaVinci Resolve",
        "--set", "endZoom=2", "--set", "motionEnd=50"},
       0,
       50,
       {},
       {"motion 0-50 %"}},
      {"a few frames rendered, Ease out",
       {"--frames", "12", "--frames-to-render", "3-5", "--set", "endZoom=1.5",
        "--set", "easing=Ease out"},
       0,
       100,
       {3, 4, 5},
       {"easing Ease out", "3 rendered frames"}},
  };
  writePicture(path("in.exr"), makeInput());
  const float curve[3] = {1.0f, 0.6f, 0.1f}, mark[3] = {1.0f, 1.0f, 1.0f};
  const float shade[3] = {0.18f, 0.26f, 0.4f}, area[3] = {0.16f, 0.16f, 0.16f};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {
        path("in.exr"), "-o",     path("out/f.####.exr"),
        "--no-sheet",   "--plot", path("out/plot.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The clip's frames, from the run's own arguments.
    int first = 0, count = 0;
    for (size_t i = 0; i + 1 < c.args.size(); ++i) {
      if (c.args[i] == "--frames")
        count = std::stoi(c.args[i + 1]);
      if (c.args[i] == "--range") {
        // stoi stops at the dash, so 1001-1011 gives 1001; substr(5) drops four digits and the
        // dash and leaves 1011, a count of 11. A --range in these cases therefore needs a first
        // frame of four characters.
        first = std::stoi(c.args[i + 1]);
        count = std::stoi(c.args[i + 1].substr(5)) - first + 1;
      }
    }
    const int last = first + count - 1;
    // Asks for the read-out of the whole clip, not just of the rendered frames, since the checks
    // below look up each frame and its neighbours.
    for (int f = first; f <= last; ++f)
      args.insert(args.end(), {"--press", "diagnostics@" + std::to_string(f)});
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    const std::string file = path("out/plot.png");
    const Picture plot = readPicture(file);
    std::istringstream areaText(headerText(file, "tovrel:plotArea")),
        frames(headerText(file, "tovrel:frames")),
        factors(headerText(file, "tovrel:factors"));
    int left = 0, top = 0, right = 0, bottom = 0;
    double xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
    ASSERT_TRUE(areaText >> left >> top >> right >> bottom);
    ASSERT_TRUE(frames >> xLow >> xHigh);
    ASSERT_TRUE(factors >> yLow >> yHigh);
    EXPECT_EQ(xLow, first);
    EXPECT_EQ(xHigh, last);
    // Frame xLow falls on left and xHigh on right - 1, as right is exclusive. With left 100, right
    // 301 and frames 0 to 20, frame 10 gives 100 + 0.5 * 200 = 200. The clip needs at least two
    // frames, or xHigh - xLow is zero.
    const auto column = [&](double t) {
      return static_cast<int>(
          std::lround(left + (t - xLow) / (xHigh - xLow) * (right - 1 - left)));
    };
    // Rows count downwards, so the largest factor lies at top and the smallest at bottom - 1.
    const auto row = [&](double v) {
      return static_cast<int>(
          std::lround(top + (yHigh - v) / (yHigh - yLow) * (bottom - 1 - top)));
    };

    for (int f = first; f <= last; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const ReadOut r = readOutAt(result.out, f);
      const int x = column(f), y = row(r.zoom);
      // A steep curve covers a few rows in one column: as many as it
      // climbs over the 2-pixel pen's three columns.
      const int before = std::max(first, f - 1), after = std::min(last, f + 1);
      // Rows climbed per column between the neighbours, one-sided at the clip's ends; max keeps
      // neighbours that fall in one column from dividing by zero. A slope of 2 allows 4 + 3 * 2 =
      // 10 rows either way, a flat curve 4.
      const double slope = std::fabs(row(readOutAt(result.out, after).zoom) -
                                     row(readOutAt(result.out, before).zoom)) /
                           std::max(1, column(after) - column(before));
      const double reach = 4 + 3 * slope;
      int drawn = 0, astray = 0, dots = 0;
      for (int yy = top; yy < bottom; ++yy) {
        const float *p = plot.at(x, yy);
        // A dot may cover the curve, so its colour counts as the curve too; ink farther off than
        // reach is astray.
        if (near(p, curve) || near(p, mark))
          ++(std::abs(yy - y) <= reach ? drawn : astray);
        if (near(p, mark))
          ++dots;
      }
      EXPECT_GT(drawn, 0) << "nothing at row " << y;
      EXPECT_EQ(astray, 0);
      const bool rendered =
          c.rendered.empty() ||
          std::count(c.rendered.begin(), c.rendered.end(), f) > 0;
      // Holds both ways: a rendered frame needs a dot, and a frame left out must show none, not
      // even the edge of its neighbour's.
      EXPECT_EQ(dots > 0, rendered);
    }

    const ReadOut r = readOutAt(result.out, first);
    const double span = r.usedLast - r.usedFirst;
    // A used range of 0..20 with 25 and 75 gives frames 5 and 15. The range can reach past the
    // frames drawn, as when it is moved one frame later, so the ends are held inside the plot
    // area.
    const int from =
        std::max(left, column(r.usedFirst + span * c.motionStart / 100.0));
    const int to =
        std::min(right - 1, column(r.usedFirst + span * c.motionEnd / 100.0));
    int shadedFrom = -1, shadedTo = -1;
    for (int x = left; x < right; ++x) {
      int shaded = 0, plain = 0;
      for (int yy = top; yy < bottom; ++yy) {
        shaded += near(plot.at(x, yy), shade);
        plain += near(plot.at(x, yy), area);
      }
      // The curve and its dots cover part of a column, so it is judged by whether the shade
      // outnumbers the plain background; the first and last such columns are kept.
      if (shaded > plain) {
        if (shadedFrom < 0)
          shadedFrom = x;
        shadedTo = x;
      }
    }
    // Both sides are rounded to whole columns, so they may be one apart.
    EXPECT_NEAR(shadedFrom, from, 1);
    EXPECT_NEAR(shadedTo, to, 1);

    const std::string legend = headerText(file, "ImageDescription");
    for (const auto &words : c.legend)
      EXPECT_NE(legend.find(words), std::string::npos) << legend;
  }
}

TEST_F(Preview, TheDefaultSheetIsNamedAfterWhatItBelongsTo) {
  // Runs of one move into one folder, without -y and without a terminal
  // to ask on: none may stand on another's sheet.
  writePicture(path("in.exr"), makeInput());
  // Takes its frames and writes a file where ffmpeg would.
  writeScript(root_ / "bin" / "ffmpeg",
              "for a; do last=\"$a\"; done\ncat > /dev/null\n"
              "printf video > \"${last#file:}\"");
  // And an ffprobe that finds the two frames in it.
  writeScript(root_ / "bin" / "ffprobe", "echo 2");
  struct Case {
    std::vector<std::string> args;
    std::string sheet;  // in d/
  };
  // The number field and the separator before it are dropped from a pattern, so g_%04d.exr gives
  // g. A video keeps its extension: v.mp4, v.mov and v.gif would otherwise all claim
  // v.contact-sheet.png.
  const std::vector<Case> cases = {
      {{"-o", path("d/f.####.png")}, "f.contact-sheet.png"},
      {{"-o", path("d/g_%04d.exr")}, "g.contact-sheet.png"},
      {{"-o", path("d/still.png"), "--frames-to-render", "1"},
       "still.contact-sheet.png"},
      {{"--video", path("d/v.mp4")}, "v.mp4.contact-sheet.png"},
      {{"--video", path("d/v.mov")}, "v.mov.contact-sheet.png"},
      {{"--video", path("d/v.gif")}, "v.gif.contact-sheet.png"},
  };
  // The folder d/ is not emptied between cases, unlike out/ in the other tests: the files of the
  // earlier runs must still be there after each new one.
  std::set<std::string> before;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {path("in.exr"), "--frames", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Launch launch;
    launch.path = (root_ / "bin").string();
    // The test owns this descriptor and closes it once the run has finished; O_CLOEXEC keeps the
    // descriptor itself from being inherited through exec.
    launch.input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const Result result = finish(start(args, launch));
    close(launch.input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("contact sheet " + path("d/" + c.sheet)),
              std::string::npos)
        << result.out;
    const std::set<std::string> now = filesUnder(dir_ / "d");
    EXPECT_TRUE(now.count(c.sheet)) << c.sheet;
    for (const auto &file : before)
      EXPECT_TRUE(now.count(file)) << file << " went";
    before = now;
  }
}

TEST_F(Preview, ContactSheetLabelsNameTheFrameAndTheFactor) {
  // Each label: the frame in white on the left, the plug-in's factor in
  // amber on the right where the thumbnail is wide enough for it; the
  // sheet's description lists them with the factors the read-out gives.
  struct Case {
    int thumb;
    bool factorShown;
  };
  // At 240 and 70 pixels both texts fit; at 40 the factor has to be left out and the frame number
  // kept.
  const std::vector<Case> cases = {{240, true}, {70, true}, {40, false}};
  writePicture(path("in.exr"), makeInput());
  const float white[3] = {0.9f, 0.9f, 0.9f}, amber[3] = {1.0f, 0.7f, 0.25f};
  for (const auto &c : cases) {
    SCOPED_TRACE("thumbnails of " + std::to_string(c.thumb));
    fs::remove_all(path("out"));
    std::vector<std::string> args = {path("in.exr"),
                                     "-o",
                                     path("out/f.####.exr"),
                                     "--range",
                                     "1001-1005",
                                     "--sheet-thumb",
                                     std::to_string(c.thumb),
                                     "--set",
                                     "endZoom=2",
                                     "--set",
                                     "easing=Smoother"};
    for (int f = 1001; f <= 1005; ++f)
      args.insert(args.end(), {"--press", "diagnostics@" + std::to_string(f)});
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string file = path("out/f.contact-sheet.png");
    const std::string described = headerText(file, "ImageDescription");
    const Picture sheet = readPicture(file);
    const int thumbHeight = static_cast<int>(
        std::lround(static_cast<double>(c.thumb) * kHeight / kWidth));
    for (int i = 0; i < 5; ++i) {
      const int f = 1001 + i;
      SCOPED_TRACE("frame " + std::to_string(f));
      // Text against text: the sheet has to spell the factor as the read-out does, not just come
      // near it.
      EXPECT_NE(described.find("frame " + std::to_string(f) + " zoom " +
                               readOutAt(result.out, f).zoomText),
                std::string::npos)
          << described;
      // The fifth thumbnail, i = 4, starts the second row. At a thumb of 70 thumbHeight is 46, so
      // its left edge is 8 and its label strip starts at 8 + (46 + 18 + 8) + 46 = 126.
      const int left = 8 + (i % 4) * (c.thumb + 8);
      const int strip = 8 + (i / 4) * (thumbHeight + 18 + 8) + thumbHeight;
      int frameInk = 0, factorInk = 0;
      for (int y = strip; y < strip + 18; ++y)
        for (int x = left; x < left + c.thumb; ++x) {
          frameInk += near(sheet.at(x, y), white) && x < left + c.thumb / 2;
          factorInk += near(sheet.at(x, y), amber) && x >= left + c.thumb / 2;
        }
      EXPECT_GT(frameInk, 0);
      EXPECT_EQ(factorInk > 0, c.factorShown);
    }
  }
  // The factors differ where the move does: the first frame's label
  // against the last's.
  EXPECT_NE(readOutAt(run({path("in.exr"), "-o", path("out/g.####.exr"),
                           "--no-sheet", "--range", "1001-1005", "--set",
                           "endZoom=2", "--press", "diagnostics@1005"})
                          .out,
                      1005)
                .zoom,
            1.0);
}

TEST_F(Preview, ThePlotIsWrittenAndRefusedLikeEveryOutput) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr"), out = path("out/f.####.exr");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;  // in stderr, or in stdout for a success
  };
  // The timing case renders frame 2 alone, yet the message names frame 0: the plot needs the
  // factor at frames that aren't rendered, so a motion that starts at 60 and ends at 40 stops the
  // run.
  const std::vector<Case> cases = {
      {"not a .png", {"--plot", path("out/plot.tif")}, 1, "a .png file"},
      {"the contact sheet's name",
       {"--plot", path("out/s.png"), "--sheet", path("out/s.png")},
       1,
       "would be written twice"},
      {"an existing plot without -y",
       {"--plot", path("old.png")},
       1,
       "already exists"},
      {"an existing plot with -n",
       {"--plot", path("old.png"), "-n"},
       1,
       "not overwriting"},
      {"a dry run names it",
       {"--plot", path("p.png"), "--dry-run"},
       0,
       "plot " + path("p.png")},
      {"timing the plug-in refuses, before any frame renders",
       {"--plot", path("p.png"), "--frames-to-render", "2", "--set",
        "motionStart=60", "--set", "motionEnd=40"},
       1,
       "the plug-in cannot time these settings (frame 0): Invalid timing."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("out"));
    fs::remove(path("p.png"));
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the run starts. Each case gets it anew.
    std::ofstream(path("old.png")) << "an older plot";
    std::vector<std::string> args = {in, "-o", out, "--frames", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE((c.status ? result.err : result.out).find(c.message),
              std::string::npos)
        << result.err << result.out;
    EXPECT_FALSE(fs::exists(path("p.png")));
    std::ifstream old(path("old.png"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}),
              "an older plot");
  }
  // -y replaces the older plot whole, and the summary names it.
  const Result result =
      run({in, "-o", out, "--frames", "3", "--plot", path("old.png"), "-y"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("; plot " + path("old.png")), std::string::npos)
      << result.out;
  // The loop left plain text in old.png, which has no width, so reading 960 shows that a picture
  // took its place.
  EXPECT_EQ(readPicture(path("old.png")).width, 960);
}

TEST_F(Preview, DiagnosticsPrintsThePluginsReadOut) {
  writePicture(path("in.exr"), makeInput());
  const Result result =
      run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "5",
           "--host-name", "Compositor", "--press", "diagnostics@3"});
  ASSERT_EQ(result.status, 0) << result.err;

  // The same presses through the host: frames 0 to 2, then the button.
  ofx::Options options;
  options.hostName = "Compositor";
  // Both ends belong to the range, so 0 to 4 is the tool's --frames 5; the range and the host name
  // have to match the command for the read-outs to agree.
  options.frameRange = std::make_pair(0.0, 4.0);
  ofx::Host host(options);
  host.start(TOVREL_BUNDLE);
  ofx::Effect &fx = host.createInstance();
  const OfxRectI bounds{0, 0, kWidth, kHeight};
  ofx::PixelBuffer source(bounds), output(bounds);
  fx.clip("Source").setImage(source.image());
  fx.clip("Output").setImage(output.image());
  for (int t = 0; t < 3; ++t) {
    // kOfxStatOK from isIdentity says the frame is passed through as it is, so there is nothing to
    // render; another answer calls for a render.
    if (fx.isIdentity(t).status != kOfxStatOK) {
      ASSERT_EQ(fx.render(t), kOfxStatOK);
    }
  }
  ASSERT_EQ(fx.instanceChanged("diagnostics", 3), kOfxStatOK);
  const std::string readOut = fx.param("status").text();
  // With an empty read-out the search below would look for the heading and a line break alone.
  ASSERT_FALSE(readOut.empty());
  EXPECT_NE(result.out.find("frame 3, diagnostics: " + readOut + "\n"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace tovrel::test
