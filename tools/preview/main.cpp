// tovrel-preview - renders Tovrel Auto Zoom from real images through our
// own OpenFX host, without an editing application.
//
// main only maps what went wrong to an exit status (see ExitCode); the
// work is in session.cpp, the command line in options.cpp.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>

#include "errors.h"
#include "options.h"
#include "session.h"

int main(int argc, char **argv) {
  using preview::ExitCode;
  ExitCode code = ExitCode::ok;
  try {
    const preview::Options options = preview::parseOptions(argc, argv);
    if (options.bare) {
      std::fputs(preview::usageText().c_str(), stderr);
      return static_cast<int>(ExitCode::usage);
    }
    if (options.help) {
      std::fputs(preview::helpText().c_str(), stdout);
      return 0;
    }
    if (options.version) {
      std::printf("tovrel-preview %s\n", TOVREL_VERSION);
      return 0;
    }
    code = preview::run(options);
  } catch (const preview::UsageError &e) {
    std::fprintf(stderr, "tovrel-preview: %s\n",
                 preview::printable(e.what()).c_str());
    code = ExitCode::usage;
  } catch (const preview::InputError &e) {
    std::fprintf(stderr, "tovrel-preview: %s\n",
                 preview::printable(e.what()).c_str());
    code = ExitCode::input;
  } catch (const preview::PluginError &e) {
    std::fprintf(stderr, "tovrel-preview: %s\n",
                 preview::printable(e.what()).c_str());
    code = ExitCode::plugin;
  } catch (const preview::OutputError &e) {
    std::fprintf(stderr, "tovrel-preview: %s\n",
                 preview::printable(e.what()).c_str());
    code = ExitCode::output;
  } catch (const preview::Interrupted &e) {
    // A terminal shows "^C" where the cursor was; a log gets no blank line.
    std::fprintf(stderr, "%stovrel-preview: %s\n",
                 isatty(STDERR_FILENO) ? "\n" : "",
                 preview::printable(e.what()).c_str());
    code = static_cast<ExitCode>(128 + e.signal);
  } catch (const preview::MemoryError &e) {
    std::fprintf(stderr, "tovrel-preview: %s\n",
                 preview::printable(e.what()).c_str());
    code = ExitCode::memory;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr,
                 "tovrel-preview: out of memory: the frames need more memory "
                 "than this machine gives\n");
    code = ExitCode::memory;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tovrel-preview: %s\n",
                 preview::printable(e.what()).c_str());
    code = ExitCode::plugin;
  }
  return static_cast<int>(code);
}
