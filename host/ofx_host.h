// ofx_host.h: a small OpenFX image-effect host that loads a plug-in bundle
// the way an application does and drives it from tests and tools.
//
// The one header tests and tools include. The library is split by concern,
// one unit each:
//   properties.h/.cpp  property sets and the property suite
//   settings.h/.cpp    settings and their sets, and the parameter suite
//   effects.h/.cpp     clips, effects and their actions; the image effect,
//                      message and timeline suites
//   pixels.h/.cpp      images supplied to clips, pixel buffers
//   bundle.h/.cpp      finding a bundle, its binary's path, the loader
//   host.h/.cpp        the host: options, failure injection, the call log,
//                      the suite tables, descriptors and instances
//   suite_support.h    the pattern every suite function follows (private)
//
// Typical use:
//
//   tovrel::host::Host host;                    // default options
//   host.start(TOVREL_BUNDLE);                  // load, Describe, filter
//   tovrel::host::Effect &fx = host.createInstance();
//   tovrel::host::PixelBuffer src({0, 0, 8, 8}), out({0, 0, 8, 8});
//   fx.clip("Source").setImage(src.image());
//   fx.clip("Output").setImage(out.image());
//   OfxStatus status = fx.render(0.0);          // whole output image
//   tovrel::host::Log log = host.log();         // what the plug-in did
//
// Conventions:
// - Every OpenFX handle points at one of the host's records (PropertySet,
//   Param, ParamSet, Clip, Effect); each record starts with a magic tag,
//   and every suite function answers kOfxStatErrBadHandle for a handle
//   without the right tag. Suite functions never let an exception out,
//   except an injected std::bad_alloc (see Failure).
// - The C++ methods are the test's side of the host (but for those marked
//   as the suite functions' side): they are never logged and never
//   affected by injected failures. They throw
//   std::invalid_argument / std::out_of_range / std::logic_error with a
//   sentence that names the property, setting or clip on bad use.
// - Actions report the plug-in's status; nothing here asserts it, except
//   the convenience calls start() and createInstance(), which throw
//   std::runtime_error when the plug-in refuses.
// - Pixel coordinates follow OpenFX: y grows upward, row y1 is the bottom.
// - Threads: different effect instances may be driven from different
//   threads at once. Property sets, setting values, the log and the knobs
//   are guarded; pixel memory is not.
// - One module per process: the plug-in's module-wide state is shared by
//   every Host that loads the same bundle.
#pragma once

#include "bundle.h"
#include "effects.h"
#include "host.h"
#include "pixels.h"
#include "properties.h"
#include "settings.h"
