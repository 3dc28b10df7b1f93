// Playback of enhanced metafiles onto a sink (see metafile_sink.h).  The
// metafile's frame is mapped onto a target rectangle; every record's sizes,
// counts, offsets and object indices are checked before use.  A record whose
// structure fails its checks ends playback with a logged error; one that only
// names an object outside the object table is skipped with a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gdi/emf_format.h"
#include "platform/gdi/metafile_sink.h"
#include "platform/gdi/types.h"

namespace tessara::gdi {

struct PlayResult {
  bool ok = false;
  std::string error;             // why playback stopped; empty when ok
  std::uint32_t records = 0;     // records played
  std::uint32_t unsupported = 0; // records skipped as not handled
  // Records left out because they name an object outside the object table,
  // each with the reason and where it stands; playback went on after them.
  std::vector<std::string> skipped;
};

struct PlayOptions {
  // Metafiles embedded in comment records play up to this depth.
  int max_nesting = 3;
  // Saved states a metafile may stack.
  int max_saved_states = 1024;
};

// Turns a bitmap coded as a JPEG (4) or PNG (5) file into a packed DIB of
// plain pixels; empty when it does not decode.  The picture readers set
// it; without it such a picture fails its metafile.
using EmbeddedPictureDecoder = std::vector<std::uint8_t> (*)(std::uint32_t compression,
                                                             std::span<const std::uint8_t> file);
void set_embedded_picture_decoder(EmbeddedPictureDecoder decoder);

// Plays `emf` so that its frame fills `target` (target units).  An empty
// target plays the frame at the reference device's own pixel size at the
// target's left-top corner.
PlayResult play_emf(std::span<const std::uint8_t> emf, MetafileSink& sink, const Rect& target,
                    const PlayOptions& options = {});

// Plays a recording while it grows: each feed() takes the whole records
// appended since the last one, with the mapping, object table, selected
// objects and saved states carried over, so that a page can be followed
// at the cost of what is new.  The recording's device pixels map onto the
// sink's units by the two scales.  The sink is put back when the feed ends.
class EmfFeed {
 public:
  EmfFeed(MetafileSink& sink, const EmfHeader& header, double scale_x, double scale_y,
          const PlayOptions& options = {});
  ~EmfFeed();
  EmfFeed(const EmfFeed&) = delete;
  EmfFeed& operator=(const EmfFeed&) = delete;
  // False once a record has failed its checks; nothing plays after that.
  bool feed(std::span<const std::uint8_t> records);
  const PlayResult& result() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessara::gdi
