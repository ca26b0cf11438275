// The built tovrel-preview's refusals of bad input (message, status, and
// no file left behind): bad options and files; damaged, cut-short and huge
// inputs; a frame too large for the memory there is; strict --set values.

#include <OpenImageIO/deepdata.h>

#include "fixture.h"

namespace tovrel::test {
namespace {

TEST_F(Preview, BadInputIsRefusedAndLeavesNothingBehind) {
  writePicture(path("in.exr"), makeInput());
  std::ofstream(path("garbage.png")) << "this is not a picture";
  // A sequence whose third frame is damaged: two frames are done first.
  for (int f = 0; f < 4; ++f)
    writePicture(path("seq." + std::to_string(f) + ".exr"), makeInput());
  std::ofstream(path("seq.2.exr"), std::ios::trunc) << "damaged";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const std::string in = path("in.exr"), out = path("out/f.####.exr");
  const std::vector<Case> cases = {
      {"missing file", {path("none.exr"), "-o", out}, "none.exr", 2},
      {"unreadable file", {path("garbage.png"), "-o", out}, "cannot read", 2},
      {"damaged frame inside a sequence",
       {path("seq.@.exr"), "-o", out},
       "seq.2.exr",
       2},
      {"two frame-number fields",
       {path("seq.#.#.exr"), "-o", out},
       "more than one frame-number field",
       1},
      {"pattern that matches nothing",
       {path("shot.####.exr"), "-o", out},
       "no files match",
       2},
      {"output pattern without a frame number",
       {in, "-o", path("out/f.exr"), "--frames", "3"},
       "needs a # run",
       1},
      {"unknown output format",
       {in, "-o", path("out/f.####.bmp")},
       "output formats",
       1},
      {"unknown setting",
       {in, "-o", out, "--set", "zoomLevel=2"},
       "settings: startZoom, endZoom",
       1},
      {"not a setting of number or choice",
       {in, "-o", out, "--set", "status=hello"},
       "no number or choice setting 'status'",
       1},
      {"value above the declared maximum",
       {in, "-o", out, "--set", "startZoom=20"},
       "outside the range 0.1..10",
       1},
      {"value that is not a number",
       {in, "-o", out, "--set", "centerX=middle"},
       "is not a number",
       1},
      {"bad option text",
       {in, "-o", out, "--set", "easing=Bouncy"},
       "options: 0 \"Linear\", 1 \"Smooth\"",
       1},
      {"option index past the last",
       {in, "-o", out, "--set", "edges=2"},
       "options: 0 \"Transparent\", 1 \"Extend pixels\"",
       1},
      {"timing the plug-in refuses, in its words",
       {in, "-o", out, "--set", "motionStart=60", "--set", "motionEnd=40"},
       "cannot time these settings (frame 0): Invalid timing",
       1},
      {"host named like resolve without timeline bounds",
       {in, "-o", out, "--host-name", "Resolve"},
       "cannot time these settings (frame 0): Resolve did not provide",
       1},
      {"output over the input",
       {in, "-o", in, "--frames", "1"},
       "would overwrite the input",
       1},
      {"contact sheet named like a frame",
       {in, "-o", path("out/f.####.png"), "--sheet", path("out/f.0001.png")},
       "would be written twice",
       1},
      {"press outside the clip",
       {in, "-o", out, "--frames", "3", "--press", "swap@7"},
       "the clip runs 0..2",
       1},
      {"bundle that does not exist",
       {in, "-o", out, "--bundle", path("nowhere")},
       "--bundle: no Tovrel.ofx.bundle",
       2},
      {"bundle folder that holds none",
       {in, "-o", out, "--bundle", dir_.string()},
       "--bundle: no Tovrel.ofx.bundle",
       2},
  };
  const auto before = filesUnder(dir_);
  std::ifstream original(in, std::ios::binary);
  const std::string inputBytes((std::istreambuf_iterator<char>(original)),
                               std::istreambuf_iterator<char>());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // A short clip for a still; a sequence is as long as its files.
    const bool sequence =
        c.args.front().find_first_of("#@") != std::string::npos;
    if (!sequence &&
        std::find(args.begin(), args.end(), "--frames") == args.end())
      args.insert(args.end(), {"--frames", "2"});
    const Result result = run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(filesUnder(dir_), before);
  }
  std::ifstream after(in, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)),
                        std::istreambuf_iterator<char>()),
            inputBytes);
}

// A frame too large for the memory there is: its own status, and nothing
// written.
TEST_F(Preview, OutOfMemoryHasItsOwnStatusAndLeavesNothingBehind) {
  const auto before = filesUnder(dir_);
  const Result result = run(
      {"--size", "16384x16384", "-o", path("out/f.####.exr"), "--frames", "1"},
      std::nullopt, 2000000);  // a frame is 4 GiB
  EXPECT_EQ(result.status, 6) << result.err;
  EXPECT_NE(result.err.find("out of memory"), std::string::npos) << result.err;
  EXPECT_EQ(filesUnder(dir_), before);
}

std::uint32_t crc32(const std::string &bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string bigEndian(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
          static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string &type, const std::string &data) {
  return bigEndian(static_cast<std::uint32_t>(data.size())) + type + data +
         bigEndian(crc32(type + data));
}

// A PNG that declares a size and holds almost no data.
std::string tinyPng(std::uint32_t width, std::uint32_t height) {
  const std::string header = bigEndian(width) + bigEndian(height) +
                             std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT",
                  std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         pngChunk("IEND", "");
}

std::string littleEndian(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i)
    out += static_cast<char>(v >> (8 * i));
  return out;
}

// An 8-bit grey TIFF laid out header first: the directory, then the strip
// table, then the pixels in strips of `rows`.
std::string headerFirstTiff(std::uint32_t width, std::uint32_t height,
                            std::uint32_t rows, bool withPixels) {
  const std::uint32_t strips = (height + rows - 1) / rows;
  const std::uint32_t entries = 10;
  const std::uint32_t table = 8 + 2 + entries * 12 + 4;
  const std::uint32_t data = table + 8 * strips;
  const auto entry = [](int tag, int type, std::uint32_t count,
                        std::uint32_t value) {
    return littleEndian(static_cast<std::uint32_t>(tag), 2) +
           littleEndian(static_cast<std::uint32_t>(type), 2) +
           littleEndian(count, 4) + littleEndian(value, type == 3 ? 2 : 4) +
           (type == 3 ? std::string(2, '\0') : std::string());
  };
  std::string t =
      std::string("II*\0", 4) + littleEndian(8, 4) + littleEndian(entries, 2);
  t += entry(256, 4, 1, width) + entry(257, 4, 1, height) +
       entry(258, 3, 1, 8) + entry(259, 3, 1, 1) + entry(262, 3, 1, 1) +
       entry(273, 4, strips, table) + entry(277, 3, 1, 1) +
       entry(278, 4, 1, rows) + entry(279, 4, strips, table + 4 * strips) +
       entry(284, 3, 1, 1) + littleEndian(0, 4);
  for (std::uint32_t s = 0, at = data; s < strips; ++s, at += rows * width)
    t += littleEndian(at, 4);
  for (std::uint32_t s = 0; s < strips; ++s)
    t += littleEndian(std::min(rows, height - s * rows) * width, 4);
  if (withPixels)
    for (std::uint32_t i = 0; i < width * height; ++i)
      t += static_cast<char>((i * 7) % 251);
  return t;
}

TEST_F(Preview, DamagedOrHugeInputIsRefusedNamingTheFile) {
  // A detailed JPEG, so that even a tenth of it is past its tables.
  {
    constexpr int w = 256, h = 192;
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
      rgb[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    OIIO::ImageSpec header(w, h, 3, OIIO::TypeDesc::UINT8);
    auto out = OIIO::ImageOutput::create(path("whole.jpg"));
    ASSERT_TRUE(out && out->open(path("whole.jpg"), header) &&
                out->write_image(OIIO::TypeDesc::UINT8, rgb.data()) &&
                out->close());
  }
  const std::string jpeg = bytesOf(path("whole.jpg"));
  const std::string tiff = headerFirstTiff(64, 48, 8, true);
  struct Case {
    const char *name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cut10.jpg", jpeg.substr(0, jpeg.size() / 10), "cannot read"},
      {"cut50.jpg", jpeg.substr(0, jpeg.size() / 2), "cannot read"},
      {"cut99.jpg", jpeg.substr(0, jpeg.size() * 99 / 100), "cannot read"},
      {"cut10.tif", tiff.substr(0, tiff.size() / 10), "cannot read"},
      {"cut50.tif", tiff.substr(0, tiff.size() / 2), "cannot read"},
      {"empty12000.tif",
       headerFirstTiff(12000, 12000, 12000, false).substr(0, 256),
       "needs about"},
      {"huge.png", tinyPng(65536, 65536), "needs about"},
  };
  ASSERT_EQ(readPicture(path("whole.jpg")).width, 256) << "a sound JPEG";
  writeBytes(path("whole.tif"), tiff);
  ASSERT_EQ(readPicture(path("whole.tif")).width, 64) << "a sound TIFF";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(path(c.name), c.bytes);
    Launch launch;
    // The memory allowed, the same on every machine.
    launch.memory = rlim_t{16} << 30;
    const Result result = finish(start(
        {path(c.name), "-o", path("out/f.####.png"), "--frames", "2"}, launch));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find(c.name), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "nothing written";
  }
}

// A small picture in one of the layouts the tool reads, its values varied
// enough that the file's data spreads over all of it.
struct Sample {
  std::string name;
  OIIO::TypeDesc type;
  int channels;
  std::string compression;  // "" for the format's own
  int tile = 0;             // 0: scanlines (strips)
};

void writeSample(const std::string &file, const Sample &s) {
  constexpr int w = 320, h = 240;
  OIIO::ImageSpec header(w, h, s.channels, s.type);
  if (!s.compression.empty())
    header.attribute("compression", s.compression);
  header.tile_width = header.tile_height = s.tile;
  std::vector<float> values(static_cast<size_t>(w) * h * s.channels);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>((i * 2654435761u) >> 24) / 255.0f;
  auto out = OIIO::ImageOutput::create(file);
  ASSERT_TRUE(out && out->open(file, header) &&
              out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
              out->close())
      << file;
}

// Sets a tag of a little-endian TIFF's first directory that holds one
// value in place.
void setTiffTag(std::string &tiff, int tag, std::uint32_t value) {
  const auto number = [&](size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(tiff[at + i]);
    return v;
  };
  ASSERT_EQ(tiff.substr(0, 4), std::string("II*\0", 4));
  const size_t directory = number(4, 4);
  for (std::uint32_t e = 0; e < number(directory, 2); ++e) {
    const size_t at = directory + 2 + 12 * e;
    if (static_cast<int>(number(at, 2)) != tag)
      continue;
    ASSERT_EQ(number(at + 4, 4), 1u) << "tag " << tag << " holds one value";
    const int bytes = number(at + 2, 2) == 3 ? 2 : 4;
    tiff.replace(at + 8, bytes, littleEndian(value, bytes));
    return;
  }
  FAIL() << "no tag " << tag;
}

TEST_F(Preview, CutOrCorruptFilesOfEveryLayoutAreRefusedNeverACrash) {
  using OIIO::TypeDesc;
  std::vector<Sample> samples = {
      {"rgb8.png", TypeDesc::UINT8, 3, ""},
      {"rgba16.png", TypeDesc::UINT16, 4, ""},
      {"rgb8.jpg", TypeDesc::UINT8, 3, ""},
      {"half-zip.exr", TypeDesc::HALF, 4, "zip"},
      {"float-none.exr", TypeDesc::FLOAT, 3, "none"},
      {"half-piz-tiles.exr", TypeDesc::HALF, 4, "piz", 32},
      {"float-zips-tiles.exr", TypeDesc::FLOAT, 4, "zips", 64},
  };
  for (const auto &[bits, type] : {std::pair{8, TypeDesc::UINT8},
                                   {16, TypeDesc::UINT16},
                                   {32, TypeDesc::FLOAT}})
    for (const char *compression : {"zip", "lzw", "none"})
      for (int tile : {0, 64})
        samples.push_back({std::to_string(bits) + "-" + compression +
                               (tile ? "-tiles" : "-strips") + ".tif",
                           type, 4, compression, tile});
  std::vector<std::pair<std::string, std::string>> files;
  for (const Sample &s : samples) {
    SCOPED_TRACE(s.name);
    writeSample(path(s.name), s);
    ASSERT_EQ(readPicture(path(s.name)).width, 320) << "a sound file";
    const std::string bytes = bytesOf(path(s.name));
    for (int quarter = 1; quarter <= 3; ++quarter)
      files.emplace_back("cut" + std::to_string(25 * quarter) + "-" + s.name,
                         bytes.substr(0, bytes.size() * quarter / 4));
  }
  std::string tiff = bytesOf(path("16-zip-strips.tif"));
  setTiffTag(tiff, 277, 1000);  // SamplesPerPixel
  files.emplace_back("samples1000.tif", tiff);
  tiff = bytesOf(path("16-zip-strips.tif"));
  setTiffTag(tiff, 278, 1);  // RowsPerStrip, against the strip table
  files.emplace_back("rows1.tif", tiff);
  tiff = bytesOf(path("8-lzw-tiles.tif"));
  setTiffTag(tiff, 259, 8);  // Compression: zip, for LZW data
  files.emplace_back("notzip.tif", tiff);
  std::string png = bytesOf(path("rgb8.png"));
  const size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  png[idat + 100] = static_cast<char>(png[idat + 100] ^ 0x55);
  files.emplace_back("idat.png", png);
  for (const auto &[name, bytes] : files)
    writeBytes(path(name), bytes);

  // A decoder's crash may depend on the timing of its threads: each file
  // is read several times, a few runs at once.
  constexpr int kRuns = 3;
  constexpr size_t kAtOnce = 6;
  struct Pending {
    std::string name;
    pid_t pid;
    fs::path err;
  };
  std::vector<Pending> pending;
  const auto finishOne = [&] {
    const Pending p = pending.front();
    pending.erase(pending.begin());
    SCOPED_TRACE(p.name);
    const Result result = finish(p.pid);
    const std::string err = bytesOf(p.err);
    EXPECT_EQ(result.status, 2)
        << (result.status < 0 ? "a signal; " : "") << err;
    EXPECT_NE(err.find("'" + path(p.name) + "'"), std::string::npos) << err;
    // The decoder's own words, if any, are in the tool's one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  };
  for (int run = 0; run < kRuns; ++run)
    for (const auto &file : files) {
      const std::string name = file.first;
      const fs::path err = root_ / (name + "." + std::to_string(run) + ".err");
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      Launch launch;
      launch.error = fd;
      const pid_t pid = start(
          {path(name), "-o", path("out/f.####.png"), "--frames", "2"}, launch);
      close(fd);
      pending.push_back({name, pid, err});
      if (pending.size() >= kAtOnce)
        finishOne();
    }
  while (!pending.empty())
    finishOne();
  EXPECT_FALSE(fs::exists(path("out"))) << "nothing written";
}

// Sets the value at `offset` in the named attribute of an OpenEXR header
// (its size field is at -4) to a 32-bit number.
void setExrValue(std::string &exr, const std::string &attribute,
                 const std::string &type, int offset, std::uint32_t value) {
  const std::string key = attribute + '\0' + type + '\0';
  const size_t at = exr.find(key);
  ASSERT_NE(at, std::string::npos) << attribute;
  exr.replace(at + key.size() + 4 + offset, 4, littleEndian(value, 4));
}

// Numbers of an OpenEXR header that OpenEXR would allocate for before it
// reads what they describe: refused before the file is opened, in the
// tool's words, within an address space far below what they ask for.
TEST_F(Preview, OpenExrHeadersTheFileCannotBackAreRefused) {
  for (int tile : {0, 16}) {
    OIIO::ImageSpec header(16, 12, 4, OIIO::TypeDesc::HALF);
    header.attribute("compression", "zip");
    header.attribute("comment", "a note");
    header.tile_width = header.tile_height = tile;
    const std::vector<float> values(16 * 12 * 4, 0.5f);
    const std::string file = path(tile ? "tiled.exr" : "lines.exr");
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out && out->open(file, header) &&
                out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
                out->close());
    ASSERT_EQ(readPicture(file).width, 16) << "a sound file";
  }
  {
    // Two parts, the first of a type OpenEXR does not know: OpenImageIO
    // reads its channels, which OpenEXR has not checked.
    OIIO::ImageSpec part(16, 12, 4, OIIO::TypeDesc::HALF);
    const OIIO::ImageSpec parts[] = {part, part};
    const std::vector<float> values(16 * 12 * 4, 0.5f);
    const std::string file = path("parts.exr");
    auto out = OIIO::ImageOutput::create(file);
    ASSERT_TRUE(out && out->open(file, 2, parts) &&
                out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
                out->open(file, parts[1], OIIO::ImageOutput::AppendSubimage) &&
                out->write_image(OIIO::TypeDesc::FLOAT, values.data()) &&
                out->close());
    ASSERT_EQ(readPicture(file).width, 16) << "a sound file";
  }
  const std::string lines = bytesOf(path("lines.exr"));
  const std::string tiled = bytesOf(path("tiled.exr"));
  std::string parts = bytesOf(path("parts.exr"));
  const size_t partType = parts.find("scanlineimage");
  ASSERT_NE(partType, std::string::npos);
  parts.replace(partType, 4, "XXXX");
  struct Case {
    const char *name;
    std::string bytes;
    std::string attribute, type;
    int offset;
    std::uint32_t value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"string.exr", lines, "comment", "string", -4, 0x7ffffff0u,
       "'comment' declares 2147483632 bytes, more than the file holds"},
      {"wide.exr", lines, "dataWindow", "box2i", 8, 7999999,
       "its data window is 8000000x12; the most is 65536 pixels a side"},
      {"tiles.exr", tiled, "tiles", "tiledesc", 0, 8192,
       "its tiles are 8192x16, larger than its 16x12 data window"},
      {"sizes.exr", lines, "compression", "compression", -4, 16,
       "'compression' (compression) does not hold what its type reads"},
      {"type.exr", parts, "channels", "chlist", 2, 3,
       "channel 'A' has pixel type 3, which OpenEXR does not know"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    setExrValue(bytes, c.attribute, c.type, c.offset, c.value);
    writeBytes(path(c.name), bytes);
    Launch launch;
    launch.memory = rlim_t{2} << 30;
    const Result result = finish(start(
        {path(c.name), "-o", path("out/f.####.png"), "--frames", "1"}, launch));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("'" + path(c.name) + "'"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "nothing written";
  }
}

// A sequence whose third frame of four is cut short.
TEST_F(Preview, AFrameCutShortInsideASequenceIsRefusedBeforeTheFirstFrame) {
  using OIIO::TypeDesc;
  const std::vector<Sample> samples = {
      {"png", TypeDesc::UINT8, 3, ""},
      {"jpg", TypeDesc::UINT8, 3, ""},
      {"tif", TypeDesc::UINT16, 4, "zip"},
      {"exr", TypeDesc::HALF, 4, "zip"},
  };
  for (const Sample &s : samples) {
    SCOPED_TRACE(s.name);
    const std::string pattern = path("s." + s.name + ".####." + s.name);
    for (int f = 0; f < 4; ++f)
      writeSample(numbered(pattern, f), s);
    const std::string cut = numbered(pattern, 2);
    const std::string bytes = bytesOf(cut);
    writeBytes(cut, bytes.substr(0, bytes.size() / 2));
    const Result result =
        run({"-i", pattern, "-o", path("out/f.####.png"), "--no-sheet"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("'" + cut + "'"), std::string::npos)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << result.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "no frame written";
  }
}

// A deep OpenEXR: one sample a pixel.
void writeDeep(const std::string &file) {
  OIIO::ImageSpec header(4, 3, 2, OIIO::TypeDesc::FLOAT);
  header.channelnames = {"A", "Z"};
  header.alpha_channel = 0;
  header.z_channel = 1;
  header.deep = true;
  OIIO::DeepData deep(header);
  for (int p = 0; p < 12; ++p) {
    deep.set_samples(p, 1);
    deep.set_deep_value(p, 0, 0, 1.0f);
    deep.set_deep_value(p, 1, 0, static_cast<float>(p));
  }
  auto out = OIIO::ImageOutput::create(file);
  ASSERT_TRUE(out && out->open(file, header) && out->write_deep_image(deep) &&
              out->close())
      << file;
}

TEST_F(Preview, RefusalsSayWhatIsWrongWithTheFile) {
  writeDeep(path("deep.exr"));
  writeSample(path("picture.png"), {"", OIIO::TypeDesc::UINT8, 3, ""});
  fs::copy_file(path("picture.png"), path("clip.mov"));
  writeBytes(path("wide.png"), tinyPng(1000000, 1));
  // A data window so far left of the display window that the picture
  // held for both is too large for the memory allowed.
  Windows far;
  far.x = -30000;
  far.width = far.height = 1;
  far.fullWidth = 4000;
  far.fullHeight = 3000;
  writeWindowed(path("far.exr"), makeData(1, 1), far);
  // Strips far taller than the picture, which the decoder would stage.
  writeSample(path("strips.tif"), {"", OIIO::TypeDesc::UINT16, 4, ""});
  std::string tall = bytesOf(path("strips.tif"));
  setTiffTag(tall, 278, 65535);  // RowsPerStrip
  writeBytes(path("tall.tif"), tall);
  struct Case {
    const char *name;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"deep.exr", {"deep images are not supported"}},
      {"clip.mov", {"holds a PNG image, not what its name says"}},
      {"wide.png", {"1000000x1", "at most 65536 pixels a side"}},
      {"far.exr",
       {"display window 4000x3000+0+0", "data window 1x1-30000+0",
        "34000x3000"}},
      {"tall.tif", {"strips of 65535 rows", "240 rows", "160 MiB"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    // The same on every machine, and less than the far picture needs
    // even with one writer thread.
    launch.memory = rlim_t{8} << 30;
    const Result result = finish(start(
        {path(c.name), "-o", path("out/f.####.png"), "--frames", "2"}, launch));
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("'" + path(c.name) + "'"), std::string::npos)
        << result.err;
    for (const std::string &words : c.says)
      EXPECT_NE(result.err.find(words), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
        << result.err;
    EXPECT_FALSE(fs::exists(path("out"))) << "nothing written";
  }
}

// Small files whose headers declare much: memory as the picture needs it.
TEST_F(Preview, ASmallFileTakesTheMemoryItsPictureNeeds) {
  // A 1x1 data window far outside a 320x240 display window, where no zoom
  // shows it: the frame is held, not the 7001x7001 between them.
  Windows far;
  far.x = far.y = 7000;
  far.width = far.height = 1;
  far.fullWidth = 320;
  far.fullHeight = 240;
  writeWindowed(path("far.exr"), makeData(1, 1), far);
  // A PNG whose text chunk declares 2 GiB in a file of a few bytes.
  const std::string header =
      bigEndian(16) + bigEndian(16) + std::string("\x08\x06\x00\x00\x00", 5);
  writeBytes(path("text.png"), std::string("\x89PNG\r\n\x1a\n", 8) +
                                   pngChunk("IHDR", header) +
                                   bigEndian(0x7ffffff0) + "tEXtComment");
  Launch launch;
  launch.memory = rlim_t{4} << 30;
  Result result = finish(start({path("far.exr"), "-o", path("out/f.####.exr"),
                                "--frames", "2", "--no-sheet"},
                               launch));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readPicture(path("out/f.0001.exr")).width, 320);
  result = finish(
      start({path("text.png"), "-o", path("png/f.####.png"), "--frames", "2"},
            launch));
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("tEXt chunk at byte 33 declares 2147483632 bytes"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
      << result.err;
}

// A data window far wider than the zoom can show, in scanlines and in
// tiles: what the smallest scale shows is held and read in its place.
TEST_F(Preview, AWideDataWindowIsHeldAsFarAsTheZoomShowsIt) {
  constexpr int w = 1000, h = 40, x = -500;
  const Picture data = makeData(w, h);
  for (int tile : {0, 8}) {
    SCOPED_TRACE(tile ? "tiles" : "scanlines");
    OIIO::ImageSpec header(w, h, 4, OIIO::TypeDesc::FLOAT);
    header.alpha_channel = 3;
    header.x = x;
    header.full_width = 4;
    header.full_height = h;
    header.tile_width = header.tile_height = tile;
    const std::string in = path("wide.exr");
    auto out = OIIO::ImageOutput::create(in);
    ASSERT_TRUE(out && out->open(in, header) &&
                out->write_image(OIIO::TypeDesc::FLOAT, data.rgba.data()) &&
                out->close());
    fs::remove_all(path("out"));
    const Result result = run({in, "-o", path("out/f.####.exr"), "--frames",
                               "1", "--set", "endZoom=1", "--no-sheet"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Nine frame widths and a pixel on each side of the 4 pixel frame.
    auto back = OIIO::ImageInput::open(path("out/f.0000.exr"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->spec().x, -37);
    EXPECT_EQ(back->spec().width, 78);
    EXPECT_EQ(back->spec().height, h);
    const Picture got = readPicture(path("out/f.0000.exr"));
    for (int row = 0; row < h; ++row)
      for (int column = 0; column < got.width; ++column)
        ASSERT_TRUE(std::equal(got.at(column, row), got.at(column, row) + 4,
                               data.at(column - 37 - x, row)))
            << "pixel " << column << ", " << row;
  }
}

TEST_F(Preview, SetTakesPlainDecimalsOnly) {
  writePicture(path("in.exr"), makeInput());
  struct Case {
    std::string setting;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"centerX=0x1p1", false}, {"centerX= 50", false},
      {"centerX=50 ", false},   {"centerX=1e-400", false},
      {"centerX=1e1", false},   {"centerX=inf", false},
      {"centerX=nan", false},   {"centerX=", false},
      {"centerX=.", false},     {"edges=-0", false},
      {"edges=+1", false},      {"edges= 1", false},
      {"edges=1 ", false},      {"edges=0x1", false},
      {"centerX=12.5", true},   {"centerX=.5", true},
      {"centerX=50.", true},    {"startZoom=+2", true},
      {"centerX=-0", true},     {"edges=1", true},
      {"edges=01", true},       {"edges=extend pixels", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("--set " + c.setting);
    fs::remove_all(path("out"));
    const Result result =
        run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "2",
             "--no-sheet", "--set", c.setting});
    EXPECT_EQ(result.status, c.accepted ? 0 : 1) << result.err;
  }
  // A huge value is refused without being echoed whole.
  const Result result =
      run({path("in.exr"), "-o", path("out/f.####.exr"), "--frames", "2",
           "--set", "centerX=" + std::string(100000, '7') + "x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_LT(result.err.size(), 400u) << result.err.substr(0, 400);
  EXPECT_NE(result.err.find("100001 characters"), std::string::npos)
      << result.err.substr(0, 400);
}

}  // namespace
}  // namespace tovrel::test
