// render.h - the instance the host makes, and each frame as the host gets it:
// the source frame the plug-in names, or its render.
#pragma once

#include "clip.h"
#include "controls.h"
#include "image_io.h"
#include "ofx_host.h"
#include "progress.h"
#include "tally.h"

namespace preview {

namespace ofx = tovrel::host;

// Whether the frames need an alpha channel: when the input has one, or
// when the effect can show something transparent, which it does where the
// picture shrinks with transparent edges or the data does not cover the
// frame.
bool keepsAlpha(ofx::Effect &instance, const Image &first);

// One instance on the clip, with the settings given.
ofx::Effect &makeInstance(ofx::Host &host, const Controls &controls,
                          const Clip &clip);

// The plug-in's own verdict on the timing, asked through its read-out at
// the clip's first and last frames before anything renders: settings it
// cannot time (a motion window that ends before it starts) are refused
// in its words, as a bad setting is, and the dry run refuses them too.
void checkTiming(ofx::Effect &instance, const Clip &clip);

// Presses the buttons due just before frame `f` renders; the timing
// read-out gets a line of its own.
void pressButtons(ofx::Effect &instance, const Controls &controls, int f,
                  Progress &progress);

// Frame `f` as the host shows it: the source frame the plug-in names when
// it answers identity, else what it renders into `rendered`.
const Image &produceFrame(ofx::Effect &instance, SourceFrames &sources,
                          const Clip &clip, Image &rendered, int f,
                          Outcome &outcome, Timing &timing);

}  // namespace preview
