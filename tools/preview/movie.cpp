// movie.cpp - movies read through ffprobe and an ffmpeg child.
#include "movie.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "errors.h"
#include "options.h"
#include "stop.h"
#include "video.h"

extern char **environ;

namespace preview {

namespace {

std::string lowered(std::string s) {
  // tolower takes an int that must be EOF or fit an unsigned char, so a negative char, such as a
  // byte of a UTF-8 name, goes through the cast first.
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string quoted(const std::string &path) {
  return "'" + printable(path) + "'";
}

// An anonymous file for a child's output: a pipe could fill up and stall
// a child that writes more than we read at once.
int scratchFile() {
  FILE *file = std::tmpfile();
  if (!file)
    return -1;
  // tmpfile's file has no name left to clean up and lives as long as a descriptor to it is open.
  // The dup outlives the fclose below, so the caller owns one plain descriptor and closing it
  // frees the file.
  const int fd = dup(fileno(file));
  std::fclose(file);
  // dup does not copy the close-on-exec flag. Without setting it here, the descriptor would stay
  // open in other programs this process starts.
  if (fd >= 0)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  // The child writes through the same open file and leaves its offset at the end, so reading
  // starts with a rewind. Call this once the child has ended, or the text may be incomplete.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  return text;
}

// Waits for the child a tenth of a second at a time, so that a stop
// signal ends it; returns its exit status (-1: killed by a signal).
int waitFor(pid_t child) {
  int status = 0;
  for (;;) {
    if (stopSignal()) {
      // The child is killed and reaped before the throw, so an interrupted run leaves neither a
      // running ffprobe nor a zombie behind.
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      throwIfStopped();
    }
    // WNOHANG makes waitpid return 0 while the child still runs. The loop then sleeps in poll,
    // which has no descriptors to watch, so an exit is noticed up to 100 ms late.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR))
      break;
    poll(nullptr, 0, 100);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string firstLine(const std::string &text) {
  // Without a newline find gives npos and substr takes the whole text. The cut at 200 bytes comes
  // before the escaping, so the line shown can be longer than that.
  const std::string line = text.substr(0, text.find('\n'));
  return printable(line.size() > 200 ? line.substr(0, 200) + "..." : line);
}

std::string programOnPath(const char *name, const std::string &path) {
  // The path of the movie serves the error message alone; the search itself depends on the name
  // and the PATH. A missing program is thus reported as a problem with this input, with the way to
  // install it.
  const std::string program = findOnPath(name, std::getenv("PATH"));
  if (program.empty())
    throw InputError(quoted(path) +
                     " is a movie, and reading one needs ffmpeg and "
                     "ffprobe, which are not on the PATH (install ffmpeg: "
                     "bash scripts/install-deps.sh --video)");
  return program;
}

// ffprobe's flat output: key=value lines, strings in double quotes.
std::map<std::string, std::string> probe(const std::string &path,
                                         std::vector<std::string> entries) {
  const std::string program = programOnPath("ffprobe", path);
  // The separator "_" gives keys such as streams_stream_0_width, which the lookups in probeMovie
  // spell out. Changing the format here means changing those keys too.
  std::vector<std::string> args = {"ffprobe", "-v", "error", "-of", "flat=s=_"};
  args.insert(args.end(), entries.begin(), entries.end());
  // The "file:" prefix keeps a name with a colon from being taken for a protocol, and one with a
  // leading dash from being taken for an option.
  args.push_back("file:" + path);
  const int out = scratchFile(), err = scratchFile();
  if (out < 0 || err < 0)
    throw InputError("cannot read " + quoted(path) + ": " +
                     std::strerror(errno));
  const pid_t child = startChild(program, args, -1, out, err);
  if (child < 0) {
    close(out);
    close(err);
    throw InputError("cannot start ffprobe: " +
                     std::string(std::strerror(errno)));
  }
  const int status = waitFor(child);
  // Both files are read whatever the status was, since on failure the first line of the error text
  // goes into the message.
  const std::string text = readAll(out), errors = readAll(err);
  close(out);
  close(err);
  if (status != 0)
    throw InputError(
        "cannot read the movie " + quoted(path) + ": " +
        (errors.empty() ? "ffprobe failed" : "ffprobe: " + firstLine(errors)));
  std::map<std::string, std::string> facts;
  size_t at = 0;
  while (at < text.size()) {
    // The last line may lack its newline; its end is then the end of the text, and "at" moves past
    // it to finish the loop.
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The split is at the first "=", so a value that holds one stays whole. The line
    // streams_stream_0_codec_name="h264" becomes the key streams_stream_0_codec_name with the
    // value h264, its quotes removed.
    const auto eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    facts[line.substr(0, eq)] = value;
  }
  return facts;
}

int positive(const std::string &text) {
  // Nine digits at most, so stoi cannot overflow: 999999999 still fits an int. Empty text, "N/A",
  // a sign or a longer number gives 0, which callers take as "not known".
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return 0;
  return std::stoi(text);
}

// "24000/1001" as a rate; false for "0/0" and the like.
bool parseRational(const std::string &text, int &num, int &den) {
  const auto slash = text.find('/');
  if (slash == std::string::npos)
    return false;
  const int n = positive(text.substr(0, slash));
  const int d = positive(text.substr(slash + 1));
  // The division is of whole numbers and comes after the test for zero. 24000/1001 gives 23 and
  // passes, while 90000/1 is refused as no frame rate. On false, num and den keep what they held.
  if (n <= 0 || d <= 0 || n / d > 1000)
    return false;
  num = n;
  den = d;
  return true;
}

// Bits per sample of an ffmpeg pixel format: "yuv422p10le" 10, "p010le"
// 10, "rgb48le" 16, "gbrpf32le" 32; 8 for the rest.
int bitsOf(const std::string &format) {
  // These names are matched by their beginning because the digits before "le" count the bits of a
  // whole pixel: "rgb48le" would otherwise yield 48, not 16.
  for (const char *deep : {"rgb48", "bgr48", "rgba64", "bgra64", "ya16"})
    if (format.rfind(deep, 0) == 0)
      return 16;
  // In these names the depth follows the first two characters: "p010le" has '1' and '0' at
  // positions 2 and 3 and gives 10, "p216le" has '1' and '6' and gives 16.
  if (format.rfind("p01", 0) == 0 || format.rfind("p21", 0) == 0 ||
      format.rfind("p41", 0) == 0)
    return format[2] == '1' && format[3] == '6' ? 16 : 10;
  if (format.size() > 2 && (format.substr(format.size() - 2) == "le" ||
                            format.substr(format.size() - 2) == "be")) {
    // Walks back over the digits before the byte order suffix: "yuv422p10le" stops after "10".
    // Numbers outside 9 to 32 are not depths, so "rgb565le" finds 565 and falls through to 8.
    size_t end = format.size() - 2, start = end;
    while (start > 0 &&
           std::isdigit(static_cast<unsigned char>(format[start - 1])))
      --start;
    const int bits =
        start < end ? positive(format.substr(start, end - start)) : 0;
    if (bits > 8 && bits <= 32)
      return bits;
  }
  return 8;
}

bool hasAlpha(const std::string &format) {
  // Only the beginning of the name is compared, so "ya" covers "ya8" and "ya16le". The answer
  // decides between three and four channels in both decodeArguments and decode.
  for (const char *a :
       {"yuva", "rgba", "bgra", "argb", "abgr", "gbrap", "ya", "ayuv", "vuya"})
    if (format.rfind(a, 0) == 0)
      return true;
  return false;
}

bool isRgb(const std::string &format) {
  // Grey, palette and one-bit formats count as RGB here because they need no YUV matrix. "gbr"
  // also covers the planar "gbrp" and "gbrap" families.
  for (const char *a : {"rgb", "bgr", "gbr", "argb", "abgr", "0rgb", "0bgr",
                        "gray", "ya", "pal8", "monow", "monob"})
    if (format.rfind(a, 0) == 0)
      return true;
  return false;
}

// The matrix for ffmpeg's scale filter from the stream's colour space
// tag; empty when untagged or unknown.
std::string matrixOf(const std::string &space) {
  // Several tags share one matrix, so smpte170m and bt470bg both become bt601. An empty result
  // makes probeMovie choose by the picture's size.
  if (space == "bt709")
    return "bt709";
  if (space == "smpte170m" || space == "bt470bg")
    return "bt601";
  if (space == "bt2020nc" || space == "bt2020c")
    return "bt2020";
  if (space == "smpte240m" || space == "fcc")
    return space;
  return "";
}

// Expects one of the names matrixOf returns other than the empty one; whatever is not matched
// above the last line is shown as FCC.
std::string matrixName(const std::string &matrix) {
  if (matrix == "bt709")
    return "BT.709";
  if (matrix == "bt601")
    return "BT.601";
  if (matrix == "bt2020")
    return "BT.2020";
  if (matrix == "smpte240m")
    return "SMPTE 240M";
  return "FCC";
}

// "HH:MM:SS:FF" (";" or "." before the frames for drop frame) packed as
// SMPTE 12M in the first word of OpenImageIO's timecode; false if
// malformed.
bool packTimecode(const std::string &text, unsigned int packed[2]) {
  if (text.size() != 11)
    return false;
  int part[4];
  for (int i = 0; i < 4; ++i) {
    // Each part starts three characters after the one before, at 0, 3, 6 and 9. The separator at
    // p[2] is checked for the first three parts only, as the fourth ends the text.
    const char *p = text.c_str() + 3 * i;
    if (!std::isdigit(static_cast<unsigned char>(p[0])) ||
        !std::isdigit(static_cast<unsigned char>(p[1])) ||
        (i < 3 && std::strchr(i == 2 ? ":;." : ":", p[2]) == nullptr))
      return false;
    part[i] = (p[0] - '0') * 10 + (p[1] - '0');
  }
  if (part[0] > 23 || part[1] > 59 || part[2] > 59 || part[3] > 59)
    return false;
  const bool drop = text[8] != ':';
  const auto bcd = [](int v) {
    return static_cast<unsigned>(v / 10 * 16 + v % 10);
  };
  // Each part is two decimal digits in one byte, hours highest: 01:02:03:04 gives 0x01020304. Bit
  // 6 marks drop frame, so 01:02:03;04 gives 0x01020344.
  packed[0] = bcd(part[3]) | (drop ? 1u << 6 : 0u) | bcd(part[2]) << 8 |
              bcd(part[1]) << 16 | bcd(part[0]) << 24;
  packed[1] = 0;
  return true;
}

// The timecode `frames` frames after `start`, counted at the nominal
// rate (30 for 30000/1001); drop-frame timecode skips frame numbers 0
// and 1 (0 to 3 at 60) of every minute but each tenth, as SMPTE 12M
// counts. Wraps at 24 hours.
std::string timecodeAfter(const std::string &start, int frames, int rateNum,
                          int rateDen) {
  // Adding half the divisor rounds to the nearest whole rate: (30000 + 500) / 1001 is 30, and
  // (24000 + 500) / 1001 is 24. The start must have passed packTimecode, as the fixed positions
  // below rely on its form.
  const int nominal = (rateNum + rateDen / 2) / rateDen;
  // Numbers are dropped at multiples of 30 only. At 24 or 25 a ";" in the start is ignored, and
  // the result is written with ":".
  const bool drop = start[8] != ':' && nominal % 30 == 0;
  const int h = std::stoi(start.substr(0, 2)),
            m = std::stoi(start.substr(3, 2)),
            sec = std::stoi(start.substr(6, 2)),
            ff = std::stoi(start.substr(9, 2));
  const long day = 24L * 3600 * nominal;
  const int skipped = drop ? nominal / 15 : 0;
  const long minutes = 60L * h + m;
  // Turns the start into a count of real frames since midnight by taking off the numbers skipped
  // so far. At 30, 00:10:00;00 has passed ten minutes but skipped in nine, so it is 18000 - 2 * 9
  // = 17982.
  long n = (3600L * h + 60L * m + sec) * nominal + ff -
           skipped * (minutes - minutes / 10) + frames;
  if (drop) {
    const long perMinute = 60L * nominal - skipped;
    const long perTen = 600L * nominal - 9L * skipped;
    // A drop-frame day has fewer real frames than numbers: nine skips in each of its 144
    // ten-minute blocks. The wrap has to happen here, before the skipped numbers are put back.
    n %= day - 24L * 6 * 9 * skipped;
    const long tens = n / perTen, rest = n % perTen;
    // Puts the skipped numbers back so that plain division gives the digits. One frame after
    // 00:00:59;29 is n = 1800 at 30; (1800 - 2) / 1798 is 1, so n becomes 1802, which prints as
    // 00:01:00;02.
    n += 9L * skipped * tens +
         (rest > skipped ? skipped * ((rest - skipped) / perMinute) : 0);
  }
  n %= day;
  char text[64];
  std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld%c%02ld",
                n / (3600L * nominal), n / (60L * nominal) % 60,
                n / nominal % 60, drop ? ';' : ':', n % nominal);
  return text;
}

// Reads exactly `size` bytes unless the pipe ends first.
bool readWhole(int fd, unsigned char *into, size_t size) {
  size_t got = 0;
  while (got < size) {
    // A pipe hands over what it has, often less than a frame, so the read is repeated from where
    // it stopped. An end in the middle of a frame gives false, and the part already read is not to
    // be used.
    const ssize_t n = read(fd, into + got, size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool isMovie(const std::string &path) {
  // With a dot in a folder's name only, the text after it contains the slash and matches no
  // extension.
  const auto dot = path.rfind('.');
  const std::string ext =
      dot == std::string::npos ? "" : lowered(path.substr(dot + 1));
  if (ext != "mp4" && ext != "mov" && ext != "m4v" && ext != "mkv" &&
      ext != "webm" && ext != "avi")
    return false;
  unsigned char head[12] = {};
  std::ifstream file(path, std::ios::binary);
  file.read(reinterpret_cast<char *>(head), sizeof head);
  // A file that cannot be opened, or is shorter than 12 bytes, reads short and is reported as no
  // movie rather than as an error.
  if (file.gcount() < 12)
    return false;
  // A box begins with its size in four bytes, followed by its type in four letters; the type is
  // what is compared.
  const std::string box(reinterpret_cast<const char *>(head + 4), 4);
  // ISO media and QuickTime start with a box; old QuickTime files with
  // one of these instead of "ftyp".
  for (const char *name : {"ftyp", "moov", "mdat", "wide", "free", "skip"})
    if (box == name)
      return true;
  if (head[0] == 0x1a && head[1] == 0x45 && head[2] == 0xdf && head[3] == 0xa3)
    return true;  // Matroska and WebM
  // In a RIFF file bytes 4 to 7 hold the size, so the kind of content is at byte 8.
  return std::memcmp(head, "RIFF", 4) == 0 &&
         std::memcmp(head + 8, "AVI ", 4) == 0;
}

MovieInfo probeMovie(const std::string &path) {
  // Only ffprobe runs here, but without ffmpeg no frame could be decoded later; asking now fails
  // before any other work. The path found is not needed yet, as start() looks it up again.
  programOnPath("ffmpeg", path);
  const auto facts = probe(
      path, {"-show_entries",
             "stream=index,codec_type,codec_name,width,height,pix_fmt,"
             "r_frame_rate,avg_frame_rate,nb_frames,color_space,color_range:"
             "stream_tags=timecode:stream_disposition=attached_pic:"
             "format_tags=timecode"});
  // A fact that ffprobe did not print reads as an empty string, the same as an empty value. Both
  // the end of the stream list and missing tags are recognised by that.
  const auto fact = [&](int i, const std::string &key) {
    const auto found =
        facts.find("streams_stream_" + std::to_string(i) + "_" + key);
    return found == facts.end() ? std::string() : found->second;
  };
  MovieInfo m;
  m.path = path;
  int video = -1;
  for (int i = 0; !fact(i, "codec_type").empty(); ++i) {
    if (fact(i, "codec_type") == "audio")
      m.audio = true;
    // A cover picture is not the footage.
    if (video < 0 && fact(i, "codec_type") == "video" &&
        fact(i, "disposition_attached_pic") != "1")
      video = i;
  }
  if (video < 0)
    throw InputError(quoted(path) + " holds no video stream");
  // This is the number ffprobe gives the stream, used later for -select_streams and -map; "video"
  // is just its place in the listing.
  m.stream = positive(fact(video, "index"));
  m.codec = fact(video, "codec_name");
  m.pixelFormat = fact(video, "pix_fmt");
  m.width = positive(fact(video, "width"));
  m.height = positive(fact(video, "height"));
  if (m.width <= 0 || m.height <= 0 || m.pixelFormat.empty() ||
      m.pixelFormat == "none")
    throw InputError("cannot read the movie " + quoted(path) +
                     ": its video stream has no picture size or pixel "
                     "format ffmpeg can decode");
  // Either call fills both numbers or leaves them alone. A rate such as "0/0" is passed over for
  // the average, and with neither usable the movie is taken to run at 25.
  if (!parseRational(fact(video, "r_frame_rate"), m.rateNum, m.rateDen) &&
      !parseRational(fact(video, "avg_frame_rate"), m.rateNum, m.rateDen)) {
    m.rateNum = 25;
    m.rateDen = 1;
  }
  m.frames = positive(fact(video, "nb_frames"));
  if (m.frames <= 0) {
    // Matroska and WebM give no count: the stream's packets are counted,
    // which reads the file without decoding it.
    const auto counted = probe(
        path, {"-select_streams", std::to_string(m.stream), "-count_packets",
               "-show_entries", "stream=nb_read_packets"});
    // With one stream selected the listing holds just that one, so its key has number 0 whatever
    // m.stream is.
    const auto found = counted.find("streams_stream_0_nb_read_packets");
    m.frames = found == counted.end() ? 0 : positive(found->second);
  }
  if (m.frames <= 0)
    throw InputError(quoted(path) + " holds no frames");
  // A header may claim any count; the clip lists its frames in memory.
  constexpr int kMostFrames = 10000000;
  if (m.frames > kMostFrames)
    throw InputError(quoted(path) + " says it holds " +
                     std::to_string(m.frames) + " frames, more than the " +
                     std::to_string(kMostFrames) + " a clip may have");
  // The timecode is looked for on the video stream, then on the container, then on the other
  // streams in order; the first one that is not empty is kept.
  m.timecode = fact(video, "tags_timecode");
  if (m.timecode.empty()) {
    const auto found = facts.find("format_tags_timecode");
    if (found != facts.end())
      m.timecode = found->second;
  }
  // A timecode track is a stream of its own in MOV and MP4.
  for (int i = 0; m.timecode.empty() && !fact(i, "codec_type").empty(); ++i)
    m.timecode = fact(i, "tags_timecode");
  unsigned int packed[2];
  // Text that is not a well-formed timecode is dropped here, so describe() reports none and
  // fileInfo() adds no timecode to the frames.
  if (!packTimecode(m.timecode, packed))
    m.timecode.clear();
  m.bits = bitsOf(m.pixelFormat);
  m.alpha = hasAlpha(m.pixelFormat);
  m.rgb = isRgb(m.pixelFormat);
  if (!m.rgb) {
    m.matrix = matrixOf(fact(video, "color_space"));
    // Has to be noted before the fallback below fills the matrix in, or a guessed matrix would be
    // reported as tagged. A 1280x720 picture gets bt709, a 720x576 one bt601.
    m.matrixTagged = !m.matrix.empty();
    // Untagged: as players take it, HD is BT.709 and SD BT.601.
    if (m.matrix.empty())
      m.matrix = m.width > 1024 || m.height > 576 ? "bt709" : "bt601";
    const std::string range = fact(video, "color_range");
    m.rangeTagged = range == "tv" || range == "pc";
    // The "yuvj" formats are full range by definition. Any other untagged YUV format is taken as
    // limited.
    m.fullRange =
        m.rangeTagged ? range == "pc" : m.pixelFormat.rfind("yuvj", 0) == 0;
  }
  return m;
}

std::string MovieInfo::describe() const {
  // A 10-bit movie might read "prores 1920x1080 yuv422p10le, 48 frames at 24000/1001 fps, no
  // timecode, 10-bit read as 16-bit RGB with the BT.709 matrix (as tagged), limited range (as
  // tagged)".
  std::string text = codec + " " + std::to_string(width) + "x" +
                     std::to_string(height) + " " + pixelFormat + ", " +
                     std::to_string(frames) + " frames at " + rate() + " fps, ";
  text += timecode.empty() ? "no timecode" : "timecode " + timecode;
  text += ", " + std::to_string(bits) + "-bit read as " +
          (deep() ? "16" : "8") + "-bit RGB";
  if (alpha)
    text += "A";
  if (rgb)
    return text + " as stored";
  text += " with the " + matrixName(matrix) + " matrix (" +
          (matrixTagged ? "as tagged" : "untagged: by its size") + "), " +
          (fullRange ? "full" : "limited") + " range (" +
          (rangeTagged ? "as tagged" : "untagged") + ")";
  return text;
}

std::shared_ptr<const FileInfo> MovieInfo::fileInfo(int frame) const {
  auto info = std::make_shared<FileInfo>();
  // Grey sources report three colours as well, since decodeArguments has ffmpeg write all of them
  // as RGB.
  info->colours = 3;
  info->alpha = alpha;
  info->type = deep() ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
  info->formatName = "ffmpeg";
  const int r[2] = {rateNum, rateDen};
  info->attributes.push_back(
      OIIO::ParamValue("FramesPerSecond", OIIO::TypeRational, 1, r));
  unsigned int packed[2];
  // The first call checks the start, because timecodeAfter reads it at fixed positions and would
  // throw on empty text. The second replaces the packed start with the time of this frame.
  if (packTimecode(timecode, packed) &&
      packTimecode(timecodeAfter(timecode, frame, rateNum, rateDen), packed))
    info->attributes.push_back(
        OIIO::ParamValue("smpte:TimeCode", OIIO::TypeTimeCode, 1, packed));
  return info;
}

std::vector<std::string> decodeArguments(const MovieInfo &m) {
  // This choice must agree with decode(), which works out the channels and bytes per sample from
  // the same deep() and alpha. A mismatch would shift every pixel after the first.
  const char *pixels = m.deep() ? (m.alpha ? "rgba64le" : "rgb48le")
                                : (m.alpha ? "rgba" : "rgb24");
  std::string filter = "scale=";
  // Limited 10-bit BT.709 gives
  // scale=in_color_matrix=bt709:in_range=tv:flags=accurate_rnd+full_chroma_int,format=rgb48le. An
  // RGB source has no matrix, so these two settings are left out.
  if (!m.rgb)
    filter += "in_color_matrix=" + m.matrix +
              ":in_range=" + (m.fullRange ? "pc" : "tv") + ":";
  filter += "flags=accurate_rnd+full_chroma_int,format=";
  filter += pixels;
  // Every frame as decoded: none dropped or repeated to keep a rate.
  return {"ffmpeg",         "-hide_banner", "-loglevel",
          "error",          "-nostdin",     "-i",
          "file:" + m.path, "-map",         "0:" + std::to_string(m.stream),
          "-fps_mode",      "passthrough",  "-vf",
          filter,           "-f",           "rawvideo",
          "-pix_fmt",       pixels,         "pipe:1"};
}

MovieReader::MovieReader(MovieInfo movie, std::vector<int> wanted, int ahead)
    : movie_(std::move(movie)),
      wanted_(std::move(wanted)),
      ahead_(static_cast<size_t>(std::max(ahead, 1))) {
  start();
}

void MovieReader::readAhead(int frames) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At least one, since with 0 the decoding thread would wait for room that cannot come.
    // Lowering the number discards nothing already waiting.
    ahead_ = static_cast<size_t>(std::max(frames, 1));
  }
  changed_.notify_all();
}

MovieReader::~MovieReader() {
  stop();
}

void MovieReader::start() {
  // Runs only while no decoding thread exists, from the constructor or after stop(), which is why
  // the shared members below are set without the lock.
  const std::string program = programOnPath("ffmpeg", movie_.path);
  int fds[2];
  errors_ = scratchFile();
  if (errors_ < 0 || pipe2(fds, O_CLOEXEC) != 0)
    throw InputError("cannot start ffmpeg: " +
                     std::string(std::strerror(errno)));
  child_ = startChild(program, decodeArguments(movie_), -1, fds[1], errors_);
  // close() may change errno, so the reason startChild failed is kept first.
  const int error = errno;
  // The parent gives up its copy of the writing end. While it stayed open, the pipe would not end
  // when ffmpeg exits and the thread would block in read.
  close(fds[1]);
  if (child_ < 0) {
    close(fds[0]);
    throw InputError("cannot start ffmpeg: " +
                     std::string(std::strerror(error)));
  }
  output_ = fds[0];
  decoded_ = 0;
  next_ = 0;
  ended_ = quit_ = false;
  ready_.clear();
  thread_ = std::thread(&MovieReader::decode, this);
}

void MovieReader::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The order matters: the flag and the wake-up reach a thread waiting for room, and killing
    // ffmpeg ends a read in progress. Only after the join are the descriptors closed, as the
    // thread reads output_ until then.
    quit_ = true;
  }
  changed_.notify_all();
  // The thread may be blocked reading the pipe: ffmpeg's end closes it.
  if (child_ > 0) {
    kill(child_, SIGKILL);
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the process number may be given to another process, so it is forgotten at once
    // and not signalled again.
    child_ = -1;
  }
  if (thread_.joinable())
    thread_.join();
  if (output_ >= 0)
    close(output_);
  if (errors_ >= 0)
    close(errors_);
  output_ = errors_ = -1;
}

void MovieReader::decode() {
  const int w = movie_.width, h = movie_.height;
  const int channels = movie_.alpha ? 4 : 3;
  const size_t sample = movie_.deep() ? 2 : 1;
  // Widened to size_t before multiplying. A 1920x1080 frame of 16-bit RGB takes 1920 * 3 * 2 =
  // 11520 bytes a row and 12441600 in all.
  const size_t rowBytes = static_cast<size_t>(w) * channels * sample;
  std::vector<unsigned char> bytes(rowBytes * h);
  for (;;) {
    int index;
    bool wanted;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Only converted frames count towards the limit. Skipped ones do not fill the queue, so a
      // long gap between wanted frames is read through without pausing.
      changed_.wait(lock, [&] { return quit_ || ready_.size() < ahead_; });
      if (quit_)
        return;
      index = decoded_;
      // Looked up under the lock because frame() may insert into wanted_ meanwhile. The binary
      // search relies on that list being ascending.
      wanted = std::binary_search(wanted_.begin(), wanted_.end(), index);
    }
    // Read without the lock, since it can block for as long as ffmpeg takes; frame() and stop()
    // must be able to get in. A skipped frame is read too, as the pipe cannot seek.
    const bool more = readWhole(output_, bytes.data(), bytes.size());
    wanted = wanted && more;
    Image image;
    if (wanted) {
      image = Image(w, h);
      // Each frame its own timecode.
      image.info = movie_.fileInfo(index);
      // As OpenImageIO converts integers to float.
      const float scale = sample == 2 ? 1.0f / 65535.0f : 1.0f / 255.0f;
      for (int row = 0; row < h; ++row) {
        const unsigned char *src = bytes.data() + rowBytes * row;
        // ffmpeg sends the top row first and Image counts rows from the bottom, so row 0 goes to h
        // - 1.
        float *dst = image.at(0, h - 1 - row);
        for (int x = 0; x < w; ++x, dst += 4) {
          // Two bytes form a sample with the low one first, as the "le" formats write it: 0x34
          // 0x12 is 0x1234, or 4660, and 4660 / 65535 is about 0.071.
          for (int c = 0; c < channels; ++c, src += sample)
            dst[c] = static_cast<float>(sample == 2 ? src[0] | src[1] << 8
                                                    : src[0]) *
                     scale;
          // Without alpha the pixel is opaque. With it the colours arrive unmultiplied and are
          // multiplied here: red 255 with alpha 128 becomes about 0.502.
          if (channels == 3)
            dst[3] = 1.0f;
          else
            for (int c = 0; c < 3; ++c)
              dst[c] *= dst[3];
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!more) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    // The count and the queue change under one lock, so frame() cannot see a frame counted as
    // decoded but not yet queued.
    ++decoded_;
    if (wanted)
      ready_.emplace_back(index, std::move(image));
    changed_.notify_all();
  }
}

Image MovieReader::frame(int f) {
  if (f < 0 || f >= movie_.frames)
    throw InputError(quoted(movie_.path) + " has no frame " +
                     std::to_string(f) + "; its frames are 0.." +
                     std::to_string(movie_.frames - 1));
  // After frame(10) next_ is 11, so asking for 10 again restarts: a frame is moved out when given
  // and not kept. next_ belongs to the calling side and needs no lock.
  bool restart = f < next_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!std::binary_search(wanted_.begin(), wanted_.end(), f)) {
      // A frame asked for that was not planned (an identity naming
      // another time): decoded from the start again if already passed.
      // The thread may be converting or skipping frame f right now.
      restart = restart || decoded_ >= f;
      // Inserted at its place to keep the list ascending. The frame stays wanted after a restart,
      // so it is converted on the next pass.
      wanted_.insert(std::upper_bound(wanted_.begin(), wanted_.end(), f), f);
    }
  }
  if (restart) {
    // Called without the lock, because stop() takes it itself and then joins a thread that may
    // need it to finish.
    stop();
    start();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!ready_.empty() && ready_.front().first < f)
      ready_.pop_front();
    if (!ready_.empty() && ready_.front().first == f) {
      Image image = std::move(ready_.front().second);
      ready_.pop_front();
      next_ = f + 1;
      changed_.notify_all();
      return image;
    }
    // Checked after the queue, so frames decoded before the end are still given out. Only a frame
    // that can no longer come is an error.
    if (ended_) {
      lock.unlock();
      // ffmpeg's last words come before it ends, maybe after its output.
      int status = 0;
      while (child_ > 0 && waitpid(child_, &status, 0) < 0 && errno == EINTR) {
      }
      // ffmpeg has been reaped here, so stop() must not signal or wait for that process number
      // later.
      child_ = -1;
      const std::string errors = readAll(errors_);
      throw InputError(
          quoted(movie_.path) + " ends after " + std::to_string(decoded_) +
          " of its " + std::to_string(movie_.frames) +
          " frames: the file is cut short or damaged" +
          (errors.empty() ? "" : " (ffmpeg: " + firstLine(errors) + ")"));
    }
    // The wait has a time limit because a signal does not wake a condition variable; a stop is
    // noticed within about a tenth of a second even if ffmpeg hangs.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
    if (stopSignal()) {
      lock.unlock();
      throwIfStopped();
      lock.lock();
    }
  }
}

}  // namespace preview
