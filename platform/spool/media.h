// How DEVMODE values become IPP job attributes: the paper codes as PWG media
// names, bins as media-source keywords, media types, and the other fields.
// One table of ours serves both directions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spool/devmode.h"

namespace tessara::spool {

struct PaperSize {
  int width = 0;   // tenths of a millimetre, portrait
  int length = 0;  // tenths of a millimetre, portrait
};

// The PWG self-describing media name of a paper code (1..118), empty when
// the code is not known.
std::string_view pwg_media_for_paper(int paper_code);
// The size of a paper code from its PWG name (portrait), or nullopt.
std::optional<PaperSize> paper_size_of_code(int paper_code);
// The first paper code whose PWG name is the given one, 0 when none.
int paper_code_for_pwg(std::string_view pwg_name);
// The size a PWG self-describing name states ("iso_a4_210x297mm",
// "na_letter_8.5x11in", "custom_..._100x150mm"), or nullopt.
std::optional<PaperSize> size_of_pwg_name(std::string_view pwg_name);
// A PWG custom name for a size in tenths of a millimetre.
std::string pwg_custom_name(int width, int length);

// media-source keyword of a bin code, empty when the bin has none.
std::string_view media_source_for_bin(int bin);
int bin_for_media_source(std::string_view keyword);  // 0 when none

// media-type keyword of a DEVMODE media type, empty when none.
std::string_view media_type_for_code(uint32_t code);
uint32_t media_type_code_for(std::string_view keyword);  // 0 when none

using JobAttributes = std::vector<std::pair<std::string, std::string>>;

// The IPP job attributes (as CUPS option name and value texts) of the fields
// the DEVMODE marks in dmFields.
JobAttributes ipp_attributes_for(const DevMode& dm);

}  // namespace tessara::spool
