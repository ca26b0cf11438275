// The built tovrel-preview's input patterns and frame ranges as oiiotool
// and ffmpeg read them, the frames it renders, and its summary.

#include "fixture.h"

namespace tovrel::test {
namespace {

TEST_F(Preview, PatternsAndRangesAsOiiotoolAndFfmpegReadThem) {
  // Three sequences of one picture, numbered as different tools number them.
  const Picture picture = makeInput();
  // 7 to 10 crosses from one digit to two, which is what tells the spellings apart: %04d gives
  // 0007 and 0010, %03d gives 007 and 010, %d gives 7 and 10.
  for (int f = 7; f <= 10; ++f) {
    char name[64];
    std::snprintf(name, sizeof name, "four.%04d.exr", f);
    writePicture(path(name), picture);
    std::snprintf(name, sizeof name, "bare.%d.exr", f);
    writePicture(path(name), picture);
    std::snprintf(name, sizeof name, "three.%03d.exr", f);
    writePicture(path(name), picture);
  }
  struct Case {
    const char *name;
    std::vector<std::string> args;  // input pattern first
    const char *output;             // under out/
    std::set<std::string> written;
  };
  const std::set<std::string> four = {"o.0007.exr", "o.0008.exr", "o.0009.exr",
                                      "o.0010.exr"};
  const std::vector<Case> cases = {
      {"a lone # is four digits", {"four.#.exr"}, "o.#.exr", four},
      {"a run of # is as long as it is", {"four.####.exr"}, "o.####.exr", four},
      {"printf's %04d", {"four.%04d.exr"}, "o.%04d.exr", four},
      {"@ is one digit, more when the number needs them",
       {"bare.@.exr"},
       "o.@.exr",
       {"o.7.exr", "o.8.exr", "o.9.exr", "o.10.exr"}},
      {"printf's %d",
       {"bare.%d.exr"},
       "o.%d.exr",
       {"o.7.exr", "o.8.exr", "o.9.exr", "o.10.exr"}},
      {"@@@ and %03d",
       {"three.@@@.exr"},
       "o.%03d.exr",
       {"o.007.exr", "o.008.exr", "o.009.exr", "o.010.exr"}},
      {"a range with a dash",
       {"four.#.exr", "--range", "8-9"},
       "o.#.exr",
       {"o.0008.exr", "o.0009.exr"}},
      {"a range with two dots",
       {"four.#.exr", "--range", "8..9"},
       "o.#.exr",
       {"o.0008.exr", "o.0009.exr"}},
      {"oiiotool's range before the field",
       {"four.8-9#.exr"},
       "o.#.exr",
       {"o.0008.exr", "o.0009.exr"}},
      {"timeline bounds with a dash",
       {"four.#.exr", "--timeline", "0-20"},
       "o.#.exr",
       four},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The set is compared exactly and several cases write the same names, so files left by one
    // case could hide that the next wrote nothing.
    fs::remove_all(path("out"));
    std::vector<std::string> args = c.args;
    // The pattern has to stand first in a case's args, since that element alone is turned into a
    // path in the test's folder; the rest are passed on as options.
    args[0] = path(args[0]);
    args.insert(args.end(), {"-o", path(std::string("out/") + c.output),
                             "--no-sheet", "--set", "endZoom=1.5"});
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(filesUnder(dir_ / "out"), c.written);
  }
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // 9-8 parses but runs backwards; 9 and -9 hold one number, the dash of -9 being its sign; "3,"
  // ends in an empty item; 12 is well formed, but the input has frames 7 to 10.
  const std::vector<Refusal> refusals = {
      {{"--range", "9-8"}, "FIRST must not be after LAST"},
      {{"--range", "9"}, "expected FIRST-LAST or FIRST..LAST"},
      {{"--range", "-9"}, "expected FIRST-LAST or FIRST..LAST"},
      {{"--frames-to-render", "3,"}, "expected frames such as 20-30"},
      {{"--frames-to-render", "12"}, "frame 12 is outside the clip"},
      {{"-o", path("out/o.1-2#.exr")}, "not a range in the name"},
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE(r.args.front() + " " + r.args.back());
    // An -o of the case's own stands for the common one.
    std::vector<std::string> args = {path("four.#.exr")};
    if (r.args.front() != "-o")
      args.insert(args.end(), {"-o", path("out/o.#.exr")});
    args.insert(args.end(), r.args.begin(), r.args.end());
    const Result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
  // Both ranges say 8-9, so the refusal rests on the range being given twice and not on the two
  // disagreeing.
  const Result both =
      run({path("four.8-9#.exr"), "--range", "8-9", "-o", path("out/o.#.exr")});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("gives its frame range already"), std::string::npos)
      << both.err;
}

// The full ten-frame run is the reference: a partial run must give the same picture for the same
// frame number. Were 3-5 timed as a clip of three frames, frame 3 would stand at the start of the
// move and differ from the reference.
TEST_F(Preview, FramesToRenderKeepTheClipsTiming) {
  writePicture(path("in.exr"), makeInput());
  const std::vector<std::string> common = {
      path("in.exr"), "--frames", "10",           "--set",
      "endZoom=2.5",  "--set",    "easing=Smooth"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"-o", path("full/f.####.exr"), "--no-sheet"});
  Result result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  struct Case {
    const char *frames;
    std::vector<int> written;
  };
  // The second case mixes a range with a single frame. The third is out of order and names 9
  // twice, yet frames 0 and 9 are wanted once each.
  const std::vector<Case> cases = {
      {"3-5", {3, 4, 5}}, {"2..3,7", {2, 3, 7}}, {"9,0,9", {0, 9}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frames);
    fs::remove_all(path("out"));
    args = common;
    args.insert(args.end(),
                {"-o", path("out/f.####.exr"), "--frames-to-render", c.frames});
    result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::set<std::string> want = {"f.contact-sheet.png"};
    for (int f : c.written)
      want.insert(fs::path(numbered("f.####.exr", f)).string());
    EXPECT_EQ(filesUnder(dir_ / "out"), want);
    for (int f : c.written)
      expectSame(readPicture(path(numbered("out/f.####.exr", f))),
                 readPicture(path(numbered("full/f.####.exr", f))), f);
    // The count is of frames written, not of items asked for, so 9,0,9 has to read "Wrote 2
    // frames".
    EXPECT_NE(result.out.find("Wrote " + std::to_string(c.written.size()) +
                              " frames"),
              std::string::npos)
        << result.out;
  }
}

TEST_F(Preview, TheSummaryNamesTheFilesAndIdleOptionsAreRefused) {
  writePicture(path("in.exr"), makeInput());
  const std::string in = path("in.exr");
  Result result = run({in, "-o", path("out/f.#.exr"), "--frames", "3", "--set",
                       "endZoom=2", "--no-sheet"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Three frames counted from 0 are numbered 0000 to 0002, so the summary gives the first and the
  // last of them; the semicolon pins the end of the second name.
  EXPECT_NE(result.out.find("to " + path("out/f.0000.exr") + " ... " +
                            path("out/f.0002.exr") + ";"),
            std::string::npos)
      << result.out;
  result = run({in, "-o", path("one/f.@.exr"), "--frames", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  // With one frame the semicolon must follow the first name at once, so a summary that still
  // printed a span would fail here.
  EXPECT_NE(result.out.find("to " + path("one/f.0.exr") + ";"),
            std::string::npos)
      << result.out;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {{"--video-width", "100"}, "--video-width is the video's width"},
      {{"--video", path("v.mp4"), "--depth", "16"},
       "--depth is for the frames, and a video alone writes none"},
      {{"-q", "--stats"}, "--stats prints figures and -q prints none"},
      {{"--describe", "--set", "endZoom=2"},
       "--set does nothing with --describe"},
      {{"--describe", in}, "does nothing with --describe"},
  };
  for (const auto &c : refusals) {
    SCOPED_TRACE(c.message);
    result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

TEST_F(Preview, AFileIsTakenByItsNameAndEscapesWriteLiteralMarks) {
  // Each input of its own width, so that the frame written names the file
  // that was read.
  struct Input {
    const char *file;   // as it is on the disk
    std::string given;  // as the command line names it
    int width;
  };
  const std::vector<Input> inputs = {
      {"icon@2x.exr", "icon@2x.exr", 11}, {"50%.exr", "50%.exr", 12},
      {"take#3.exr", "take#3.exr", 13},   {"odd%d.exr", "odd%d.exr", 14},
      {"a.####.exr", "a.####.exr", 15},   {"take#4.exr", "take%#4.exr", 16},
      {"v@1.exr", "v%@1.exr", 17},
  };
  for (const auto &i : inputs) {
    SCOPED_TRACE(i.given);
    writePicture(path(i.file), makeData(i.width, 5));
    fs::remove_all(path("out"));
    const Result result = run({path(i.given), "--frames", "2", "-o",
                               path("out/f.####.exr"), "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readPicture(path("out/f.0000.exr")).width, i.width);
  }
  struct Output {
    const char *pattern;
    int frames;
    std::set<std::string> written;
  };
  // In the first pattern %# gives #, %@ gives @ and %% gives %, and then #### takes the number:
  // v#@%.0000.exr. The last two hold no field once the escapes are read, so they are run with a
  // single frame.
  const std::vector<Output> outputs = {
      {"v%#%@%%.####.exr", 2, {"v#@%.0000.exr", "v#@%.0001.exr"}},
      {"take%#@.exr", 2, {"take#0.exr", "take#1.exr"}},
      {"50%%.exr", 1, {"50%.exr"}},
      {"icon%@2x.exr", 1, {"icon@2x.exr"}},
  };
  for (const auto &o : outputs) {
    SCOPED_TRACE(o.pattern);
    fs::remove_all(path("out"));
    const Result result =
        run({path("icon@2x.exr"), "--frames", std::to_string(o.frames), "-o",
             path(std::string("out/") + o.pattern), "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(filesUnder(dir_ / "out"), o.written);
  }
  // The % before the dot is neither an escape nor a printf field, so the output is refused,
  // although 50%.exr was accepted as an input because that file existed. With -y an existing file
  // can't be the reason.
  const Result lone = run({path("icon@2x.exr"), "--frames", "1", "-o",
                           path("out/50%.exr"), "--no-sheet", "-y"});
  EXPECT_EQ(lone.status, 1);
  EXPECT_NE(lone.err.find("bad pattern"), std::string::npos) << lone.err;
}

TEST_F(Preview, ASequenceIsItsPatternsSpellingOfEachNumber) {
  // Frames 0 and 1, and a frame 2 or 3 spelled as the pattern never
  // spells it: the sequence is 0 and 1.
  struct Case {
    const char *pattern;
    std::vector<std::string> files;
  };
  // s.00002.exr holds the number 2, but #### spells 2 as 0002; likewise %d spells it 2, not 02,
  // and @@ spells it 02, not 2. The misspelt file stands last in each list, where the trace looks
  // for it.
  const std::vector<Case> cases = {
      {"s.####.exr", {"s.0000.exr", "s.0001.exr", "s.00002.exr"}},
      {"s.####.exr", {"s.0000.exr", "s.0001.exr", "s.3.exr"}},
      {"s.%d.exr", {"s.0.exr", "s.1.exr", "s.02.exr"}},
      {"s.@@.exr", {"s.00.exr", "s.01.exr", "s.2.exr"}},
  };
  const Picture picture = makeInput();
  for (const auto &c : cases) {
    // The brackets make the first addition one with a std::string; from left to right it would add
    // two C strings, which does not compile.
    SCOPED_TRACE(c.pattern + (" with " + c.files.back()));
    fs::remove_all(path("in"));
    fs::remove_all(path("out"));
    fs::create_directories(path("in"));
    for (const auto &file : c.files)
      writePicture(path("in/" + file), picture);
    const Result result =
        run({path(std::string("in/") + c.pattern), "-o", path("out/o.####.exr"),
             "--no-sheet", "--set", "endZoom=1.5"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(filesUnder(dir_ / "out"),
              (std::set<std::string>{"o.0000.exr", "o.0001.exr"}));
  }
}

TEST_F(Preview, FramesBelowZeroAreNumberedAsHostsNumberThem) {
  const Picture input = makeInput();
  writePicture(path("in.exr"), input);
  // The setup repeats the command line below, frames -3 to 2 and endZoom 2, so want[0] is frame -3
  // and want[i] is frame i - 3.
  HostSetup setup;
  setup.first = -3;
  setup.last = 2;
  setup.numbers = {{"endZoom", 2.0}};
  std::vector<bool> identities;
  const std::vector<Picture> want = renderDirectly(setup, input, &identities);
  Result result =
      run({path("in.exr"), "--range", "-3..2", "-o", path("out/f.####.exr"),
           "--no-sheet", "--set", "endZoom=2"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Written as printf's %04d and oiiotool write them: the sign counts.
  const std::vector<std::string> names = {"f.-003.exr", "f.-002.exr",
                                          "f.-001.exr", "f.0000.exr",
                                          "f.0001.exr", "f.0002.exr"};
  // The names are kept in a vector because their order is the frames' order; a set puts f.-001.exr
  // before f.-003.exr and would lose the tie to want.
  EXPECT_EQ(filesUnder(dir_ / "out"),
            std::set<std::string>(names.begin(), names.end()));
  for (size_t i = 0; i < names.size(); ++i)
    if (fs::exists(path("out/" + names[i])))
      expectSame(readPicture(path("out/" + names[i])), want[i],
                 static_cast<int>(i) - 3);
  // Read back as a sequence, with its own numbers.
  result =
      run({path("out/f.####.exr"), "-o", path("back/g.@.exr"), "--no-sheet"});
  ASSERT_EQ(result.status, 0) << result.err;
  // No --range is given for this run: -3 has to be recovered from the name f.-003.exr, and @ then
  // writes it without padding as g.-3.exr.
  EXPECT_EQ(filesUnder(dir_ / "back"),
            (std::set<std::string>{"g.-3.exr", "g.-2.exr", "g.-1.exr",
                                   "g.0.exr", "g.1.exr", "g.2.exr"}));

  struct Case {
    std::vector<std::string> args;
    std::string said;  // in stdout
  };
  // In -5-5 the second dash separates, giving -5 to 5, 11 frames; in -10--5 the last dash is a
  // sign, giving -10 to -5, 6 frames. -3,-1..0 selects three. The button press and the timeline
  // bounds leave the count at 11.
  const std::vector<Case> cases = {
      {{"--range", "-5-5"}, "Would write 11 frames"},
      {{"--range", "-10--5"}, "Would write 6 frames"},
      {{"--range", "-5..5", "--frames-to-render", "-3,-1..0"},
       "Would write 3 frames"},
      {{"--range", "-5..5", "--press", "swap@-2", "--timeline", "-10..10"},
       "Would write 11 frames"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {path("in.exr"), "-o",
                                     path("dry/f.####.exr"), "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
  }
}

TEST_F(Preview, CountsAgreeWithTheirNumber) {
  writePicture(path("in.exr"), makeInput());
  struct Case {
    std::vector<std::string> args;
    std::string said;  // in stdout
  };
  const std::vector<Case> cases = {
      {{"--frames", "1"}, "Wrote 1 frame ("},
      {{"--frames", "2"}, "Wrote 2 frames ("},
      {{"--frames", "1", "--dry-run"}, "Would write 1 frame to "},
      {{"--frames", "2", "--dry-run"}, "Would write 2 frames to "},
      {{"--frames", "1", "--dry-run", "--video", path("v.mp4")},
       "video of 1 frame " + path("v.mp4")},
      {{"--frames", "1", "--stats"}, "1 frame of 23x15"},
      {{"--frames", "2", "--stats"}, "2 frames of 23x15"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.said);
    fs::remove_all(path("out"));
    std::vector<std::string> args = {path("in.exr"), "-o",
                                     path("out/f.####.exr"), "--no-sheet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
    // This looks for a bare substring and would also match "11 frames", so a larger count ending
    // in 1 doesn't fit these cases.
    EXPECT_EQ(result.out.find("1 frames"), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace tovrel::test
