/*
 * Translates printer settings between DEVMODE codes and IPP/PWG keywords. Static tables map paper
 * codes to PWG media names and sizes, bins to media-source keywords and media-type codes to
 * keywords; each lookup scans its table in order, so the first matching row wins. PWG names are
 * parsed back into sizes in tenths of a millimetre, and sheets without a standard name get a
 * custom name built from their dimensions. ipp_attributes_for joins these to turn a DevMode's
 * stated fields into the job attributes sent with a job.
 */
#include "platform/spool/media.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tessara::spool {

namespace {

// A row with width and length 0 gets its size from its PWG name; a row with a null name gets a
// custom name from its size.
struct PaperRow {
  int code;
  int width, length;  // tenths of a millimetre as the paper code states it; 0 when it has none
  const char* pwg;    // PWG 5101.1 name of the same sheet (rotated codes name the sheet upright)
};

// Paper codes to PWG media names. Codes without a PWG size of the same
// dimensions get a custom name from their own dimensions.
constexpr PaperRow kPapers[] = {
    {1, 2159, 2794, "na_letter_8.5x11in"},
    {2, 2159, 2794, "na_letter_8.5x11in"},
    {3, 2794, 4318, "na_ledger_11x17in"},
    {4, 4318, 2794, "na_ledger_11x17in"},
    {5, 2159, 3556, "na_legal_8.5x14in"},
    {6, 1397, 2159, "na_invoice_5.5x8.5in"},
    {7, 1842, 2667, "na_executive_7.25x10.5in"},
    {8, 2970, 4200, "iso_a3_297x420mm"},
    {9, 2100, 2970, "iso_a4_210x297mm"},
    {10, 2100, 2970, "iso_a4_210x297mm"},
    {11, 1480, 2100, "iso_a5_148x210mm"},
    {12, 2500, 3540, "iso_b4_250x353mm"},
    {13, 1820, 2570, "jis_b5_182x257mm"},
    {14, 2159, 3302, "na_foolscap_8.5x13in"},
    {15, 2150, 2750, "na_quarto_8.5x10.83in"},
    {16, 2540, 3556, "na_10x14_10x14in"},
    {17, 2794, 4318, "na_ledger_11x17in"},
    {18, 2159, 2794, "na_letter_8.5x11in"},
    {19, 984, 2254, "na_number-9_3.875x8.875in"},
    {20, 1048, 2413, "na_number-10_4.125x9.5in"},
    {21, 1143, 2635, "na_number-11_4.5x10.375in"},
    {22, 1206, 2794, "na_number-12_4.75x11in"},
    {23, 1270, 2921, "na_number-14_5x11.5in"},
    {24, 4318, 5588, "na_c_17x22in"},
    {25, 5588, 8890, "na_d_22x34in"},
    {26, 8636, 11176, "na_e_34x44in"},
    {27, 1100, 2200, "iso_dl_110x220mm"},
    {28, 1620, 2290, "iso_c5_162x229mm"},
    {29, 3240, 4580, "iso_c3_324x458mm"},
    {30, 2290, 3240, "iso_c4_229x324mm"},
    {31, 1140, 1620, "iso_c6_114x162mm"},
    {32, 1140, 2290, "iso_c6c5_114x229mm"},
    {33, 2500, 3530, "iso_b4_250x353mm"},
    {34, 1760, 2500, "iso_b5_176x250mm"},
    {35, 1760, 1250, "iso_b6_125x176mm"},
    {36, 1100, 2300, "om_italian_110x230mm"},
    {37, 984, 1905, "na_monarch_3.875x7.5in"},
    {38, 921, 1651, "na_personal_3.625x6.5in"},
    {39, 3778, 2794, "na_fanfold-us_11x14.875in"},
    {40, 2159, 3048, "na_fanfold-eur_8.5x12in"},
    {41, 2159, 3302, "na_foolscap_8.5x13in"},
    {42, 2500, 3530, "iso_b4_250x353mm"},
    {43, 1000, 1480, "jpn_hagaki_100x148mm"},
    {44, 2286, 2794, "na_9x11_9x11in"},
    {45, 2540, 2794, "na_10x11_10x11in"},
    {46, 3810, 2794, "na_11x15_11x15in"},
    {47, 2200, 2200, "om_invite_220x220mm"},
    {50, 2413, 3048, "na_letter-extra_9.5x12in"},
    {51, 2413, 3810, "na_legal-extra_9.5x15in"},
    {52, 2969, 4572, nullptr},
    {53, 2413, 3223, nullptr},
    {54, 2032, 2794, nullptr},
    {55, 2100, 2970, "iso_a4_210x297mm"},
    {56, 2413, 3048, "na_letter-extra_9.5x12in"},
    {57, 2270, 3560, "na_super-a_8.94x14in"},
    {58, 3050, 4870, nullptr},
    {59, 2159, 3223, "na_letter-plus_8.5x12.69in"},
    {60, 2100, 3300, "om_folio_210x330mm"},
    {61, 1480, 2100, "iso_a5_148x210mm"},
    {62, 1820, 2570, "jis_b5_182x257mm"},
    {63, 3220, 4450, "iso_a3-extra_322x445mm"},
    {64, 1740, 2350, "iso_a5-extra_174x235mm"},
    {65, 2010, 2760, "iso_b5-extra_201x276mm"},
    {66, 4200, 5940, "iso_a2_420x594mm"},
    {67, 2970, 4200, "iso_a3_297x420mm"},
    {68, 3220, 4450, "iso_a3-extra_322x445mm"},
    {69, 2000, 1480, "jpn_oufuku_148x200mm"},
    {70, 1050, 1480, "iso_a6_105x148mm"},
    {71, 0, 0, "jpn_kaku2_240x332mm"},
    {72, 0, 0, "jpn_kaku3_216x277mm"},
    {73, 0, 0, "jpn_chou3_120x235mm"},
    {74, 0, 0, "jpn_chou4_90x205mm"},
    {75, 2794, 2159, "na_letter_8.5x11in"},
    {76, 4200, 2970, "iso_a3_297x420mm"},
    {77, 2970, 2100, "iso_a4_210x297mm"},
    {78, 2100, 1480, "iso_a5_148x210mm"},
    {79, 3640, 2570, "jis_b4_257x364mm"},
    {80, 2570, 1820, "jis_b5_182x257mm"},
    {81, 1480, 1000, "jpn_hagaki_100x148mm"},
    {82, 1480, 2000, "jpn_oufuku_148x200mm"},
    {83, 1480, 1050, "iso_a6_105x148mm"},
    {84, 0, 0, "jpn_kaku2_240x332mm"},
    {85, 0, 0, "jpn_kaku3_216x277mm"},
    {86, 0, 0, "jpn_chou3_120x235mm"},
    {87, 0, 0, "jpn_chou4_90x205mm"},
    {88, 1280, 1820, "jis_b6_128x182mm"},
    {89, 1820, 1280, "jis_b6_128x182mm"},
    {90, 3048, 2794, "na_11x12_11x12in"},
    {91, 0, 0, "jpn_you4_105x235mm"},
    {92, 0, 0, "jpn_you4_105x235mm"},
    {93, 1460, 2150, "prc_16k_146x215mm"},
    {94, 970, 1510, "prc_32k_97x151mm"},
    {95, 970, 1510, "prc_32k_97x151mm"},
    {96, 1020, 1650, "prc_1_102x165mm"},
    {97, 1020, 1760, "prc_2_102x176mm"},
    {98, 1250, 1760, "prc_3_125x176mm"},
    {99, 1100, 2080, "prc_4_110x208mm"},
    {100, 1100, 2200, "prc_5_110x220mm"},
    {101, 1200, 2300, "prc_6_120x230mm"},
    {102, 1600, 2300, "prc_7_160x230mm"},
    {103, 1200, 3090, "prc_8_120x309mm"},
    {104, 2290, 3240, "iso_c4_229x324mm"},
    {105, 3240, 4580, "iso_c3_324x458mm"},
    {106, 0, 0, "prc_16k_146x215mm"},
    {107, 0, 0, "prc_32k_97x151mm"},
    {108, 0, 0, "prc_32k_97x151mm"},
    {109, 1650, 1020, "prc_1_102x165mm"},
    {110, 1760, 1020, "prc_2_102x176mm"},
    {111, 1760, 1250, "prc_3_125x176mm"},
    {112, 2080, 1100, "prc_4_110x208mm"},
    {113, 2200, 1100, "prc_5_110x220mm"},
    {114, 2300, 1200, "prc_6_120x230mm"},
    {115, 2300, 1600, "prc_7_160x230mm"},
    {116, 3090, 1200, "prc_8_120x309mm"},
    {117, 3240, 2290, "iso_c4_229x324mm"},
    {118, 4580, 3240, "iso_c3_324x458mm"},
};

// A code missing from the table gives nullptr, which every caller treats as an unknown paper.
const PaperRow* find_paper(int code) {
  for (const auto& row : kPapers)
    if (row.code == code) return &row;
  return nullptr;
}

struct BinRow {
  int bin;
  const char* source;
};

// Bins to media-source keywords. Tractor feed and the small and large format
// bins have no keyword; jobs asking for them use the printer's default.
constexpr BinRow kBins[] = {
    {1, "top"},    {2, "bottom"},        {3, "middle"}, {4, "manual"},
    {5, "envelope"}, {6, "by-pass-tray"}, {7, "auto"},  {11, "large-capacity"},
    {14, "main"},  {15, "auto"},
};
// Example: bin 256 maps to tray-1 and bin 275 to tray-20.
constexpr int kFirstUserBin = 256;  // driver bins 256.. map to tray-1..tray-20
constexpr int kUserTrays = 20;

// Only three media-type codes have a keyword; any other code sends no media-type.
struct MediaTypeRow {
  uint32_t code;
  const char* keyword;
};
constexpr MediaTypeRow kMediaTypes[] = {
    {DMMEDIA_STANDARD, "stationery"},
    {DMMEDIA_TRANSPARENCY, "transparency"},
    {DMMEDIA_GLOSSY, "photographic-glossy"},
};

// Example: 2159 gives "215.9" and 2100 gives "210", matching the way PWG names write millimetres.
std::string format_mm(int tenths) {
  char buf[32];
  if (tenths % 10 == 0)
    std::snprintf(buf, sizeof buf, "%d", tenths / 10);
  else
    std::snprintf(buf, sizeof buf, "%d.%d", tenths / 10, tenths % 10);
  return buf;
}

// The whole text must be a number: "8.5" parses, while "8.5a" or an empty text fails.
bool parse_number(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

// Both an unknown code and a row without a PWG name give an empty view.
std::string_view pwg_media_for_paper(int paper_code) {
  const PaperRow* row = find_paper(paper_code);
  return row && row->pwg ? std::string_view(row->pwg) : std::string_view();
}

std::optional<PaperSize> paper_size_of_code(int paper_code) {
  const PaperRow* row = find_paper(paper_code);
  if (!row) return std::nullopt;
  // Codes 52 to 58 without a name return their own dimensions; zero-sized rows such as 71 are
  // parsed from "jpn_kaku2_240x332mm", giving 2400 by 3320.
  if (row->width > 0 && row->length > 0) return PaperSize{row->width, row->length};
  if (row->pwg) return size_of_pwg_name(row->pwg);
  return std::nullopt;
}

// Several codes share a name, and the first row wins: na_letter_8.5x11in gives 1 and
// iso_a4_210x297mm gives 9. A name in no row gives 0.
int paper_code_for_pwg(std::string_view pwg_name) {
  for (const auto& row : kPapers)
    if (row.pwg && pwg_name == row.pwg) return row.code;
  return 0;
}

std::optional<PaperSize> size_of_pwg_name(std::string_view name) {
  // The dimensions are the last "_" field: <w>x<h>mm or <w>x<h>in.
  auto us = name.rfind('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view dims = name.substr(us + 1);
  double scale;
  if (dims.ends_with("mm"))
    scale = 10.0;
  else if (dims.ends_with("in"))
    scale = 254.0;
  else
    return std::nullopt;
  // Example: "na_letter_8.5x11in" leaves "8.5x11" with scale 254, giving 2159 by 2794.
  dims.remove_suffix(2);
  auto x = dims.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  double w, h;
  if (!parse_number(dims.substr(0, x), w) || !parse_number(dims.substr(x + 1), h)) return std::nullopt;
  // The bound applies before scaling, to the number as written in the name.
  if (w <= 0 || h <= 0 || w > 100000 || h > 100000) return std::nullopt;
  return PaperSize{static_cast<int>(std::lround(w * scale)), static_cast<int>(std::lround(h * scale))};
}

// Both fields repeat the same size, and size_of_pwg_name reads the last one back: 2159 by 2794
// gives "custom_215.9x279.4mm_215.9x279.4mm".
std::string pwg_custom_name(int width, int length) {
  std::string dims = format_mm(width) + "x" + format_mm(length) + "mm";
  return "custom_" + dims + "_" + dims;
}

std::string_view media_source_for_bin(int bin) {
  for (const auto& row : kBins)
    if (row.bin == bin) return row.source;
  if (bin >= kFirstUserBin && bin < kFirstUserBin + kUserTrays) {
    // Built once and kept static, so the returned view into it stays valid after the call.
    static const std::vector<std::string> trays = [] {
      std::vector<std::string> t;
      for (int i = 1; i <= kUserTrays; ++i) t.push_back("tray-" + std::to_string(i));
      return t;
    }();
    return trays[bin - kFirstUserBin];
  }
  return {};
}

// "auto" gives bin 7, the first of its two rows, so bin 15 is never returned.
int bin_for_media_source(std::string_view keyword) {
  for (const auto& row : kBins)
    if (keyword == row.source) return row.bin;
  if (keyword.starts_with("tray-")) {
    int n = 0;
    auto rest = keyword.substr(5);
    auto res = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // from_chars takes leading zeros, so "tray-03" gives 258; "tray-21", "tray-" or any other
    // keyword gives 0.
    if (res.ec == std::errc() && res.ptr == rest.data() + rest.size() && n >= 1 && n <= kUserTrays)
      return kFirstUserBin + n - 1;
  }
  return 0;
}

std::string_view media_type_for_code(uint32_t code) {
  for (const auto& row : kMediaTypes)
    if (row.code == code) return row.keyword;
  return {};
}

uint32_t media_type_code_for(std::string_view keyword) {
  for (const auto& row : kMediaTypes)
    if (keyword == row.keyword) return row.code;
  return 0;
}

// Only fields whose dmFields bit is set are read, and each attribute is added at most once, in the
// order of the steps below. The values follow IPP: orientation-requested 3 is portrait and 4
// landscape, and print-quality 3, 4 and 5 are draft, normal and high.
JobAttributes ipp_attributes_for(const DevMode& dm) {
  JobAttributes out;
  auto add = [&](const char* name, std::string value) { out.emplace_back(name, std::move(value)); };

  if (dm.has(DM_ORIENTATION)) {
    if (dm.dmOrientation == DMORIENT_PORTRAIT) add("orientation-requested", "3");
    if (dm.dmOrientation == DMORIENT_LANDSCAPE) add("orientation-requested", "4");
  }

  // A stated width and length describe the sheet when the code is custom or
  // unknown; a known code names its PWG size.
  bool custom_size = dm.has(DM_PAPERLENGTH) && dm.has(DM_PAPERWIDTH) && dm.dmPaperWidth > 0 &&
                     dm.dmPaperLength > 0 &&
                     (!dm.has(DM_PAPERSIZE) || dm.dmPaperSize == DMPAPER_USER || dm.dmPaperSize == 0);
  // Example: DMPAPER_USER with width 1000 and length 1500 sends "custom_100x150mm_100x150mm".
  if (custom_size) {
    add("media", pwg_custom_name(dm.dmPaperWidth, dm.dmPaperLength));
  } else if (dm.has(DM_PAPERSIZE)) {
    // A rotated code sends its upright sheet's name, for example 77 gives iso_a4_210x297mm, and
    // orientation goes in its own attribute.
    if (auto pwg = pwg_media_for_paper(dm.dmPaperSize); !pwg.empty()) {
      add("media", std::string(pwg));
    } else if (auto size = paper_size_of_code(dm.dmPaperSize)) {
      // This branch is reached only by rows without a name, such as 52, whose 2969 by 4572 become
      // "custom_296.9x457.2mm_296.9x457.2mm"; min and max put the narrower side first.
      add("media", pwg_custom_name(std::min(size->width, size->length), std::max(size->width, size->length)));
    }
  }

  if (dm.has(DM_COPIES) && dm.dmCopies > 0) add("copies", std::to_string(dm.dmCopies));

  // A bin without a keyword sends nothing, leaving the printer's default source.
  if (dm.has(DM_DEFAULTSOURCE))
    if (auto src = media_source_for_bin(dm.dmDefaultSource); !src.empty()) add("media-source", std::string(src));

  if (dm.has(DM_PRINTQUALITY)) {
    if (dm.dmPrintQuality > 0) {
      // Example: 600 without a y-resolution gives "600x600dpi"; 300 with y 600 gives "300x600dpi".
      int y = dm.has(DM_YRESOLUTION) && dm.dmYResolution > 0 ? dm.dmYResolution : dm.dmPrintQuality;
      add("printer-resolution", std::to_string(dm.dmPrintQuality) + "x" + std::to_string(y) + "dpi");
    } else if (dm.dmPrintQuality == DMRES_DRAFT || dm.dmPrintQuality == DMRES_LOW) {
      add("print-quality", "3");
    } else if (dm.dmPrintQuality == DMRES_MEDIUM) {
      add("print-quality", "4");
    } else if (dm.dmPrintQuality == DMRES_HIGH) {
      add("print-quality", "5");
    }
  }

  if (dm.has(DM_COLOR)) {
    if (dm.dmColor == DMCOLOR_MONOCHROME) add("print-color-mode", "monochrome");
    if (dm.dmColor == DMCOLOR_COLOR) add("print-color-mode", "color");
  }

  if (dm.has(DM_DUPLEX)) {
    if (dm.dmDuplex == DMDUP_SIMPLEX) add("sides", "one-sided");
    if (dm.dmDuplex == DMDUP_VERTICAL) add("sides", "two-sided-long-edge");
    if (dm.dmDuplex == DMDUP_HORIZONTAL) add("sides", "two-sided-short-edge");
  }

  if (dm.has(DM_COLLATE)) {
    if (dm.dmCollate == DMCOLLATE_TRUE) add("multiple-document-handling", "separate-documents-collated-copies");
    if (dm.dmCollate == DMCOLLATE_FALSE) add("multiple-document-handling", "separate-documents-uncollated-copies");
  }

  // A type code without a keyword sends nothing, so the printer's default media type applies.
  if (dm.has(DM_MEDIATYPE))
    if (auto type = media_type_for_code(dm.dmMediaType); !type.empty()) add("media-type", std::string(type));

  return out;
}

}  // namespace tessara::spool
