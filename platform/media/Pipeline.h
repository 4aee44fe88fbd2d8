// The pipeline of one play, private to this layer: appsrc → demuxer, then
// from the demuxer's audio pad: parser (when there is one) → decoder →
// audioconvert → audioresample → sink. No network element: the file's bytes
// are pushed into the appsrc as they arrive.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "platform/media/OutputState.h"

namespace quillmere::media::detail {

// A pipeline for the output of choice, brought to PAUSED: its sink open, its
// source waiting for bytes, its bus dropping messages until a play takes it.
// None when an element is missing or the sink does not open (*sinkFailed is
// then set).
std::optional<Pipeline> makePipeline(const OutputChoice& choice, bool* sinkFailed);
// Stops a pipeline of makePipeline's, waiting for its streaming threads
// (which wait on nothing) and for a link of the demuxer's under way. A second
// stop does nothing.
void stop(GstElement* pipeline);
// Stops it and releases it.
void destroy(const Pipeline& pipeline);

}  // namespace quillmere::media::detail
