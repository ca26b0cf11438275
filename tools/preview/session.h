// session.h - one run of tovrel-preview: load the plug-in through our
// OpenFX host, make the clip, render every frame, write the results.
#pragma once

#include "errors.h"
#include "options.h"

namespace preview {

// Renders as the options say. Throws UsageError, InputError, OutputError,
// PluginError, MemoryError or Interrupted (see errors.h); returns
// ExitCode::video when only the video could not be made. Frames land one by
// one: after a failure, the message says which finished frames were kept.
ExitCode run(const Options &options);

}  // namespace preview
