// EMF spool files: the form in which a print spooler keeps a job — a short
// header, then records holding each page as an EMF, the DEVMODE in force and
// the fonts the pages use.  A file without the spool header is read as one
// EMF page.  Everything is checked against the file; nothing is allocated
// beyond the file's own size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessara::gdi {

constexpr std::uint32_t spool_version = 0x00010000;

// The public fields of a DEVMODE that page placement uses.
struct SpoolDevMode {
  std::int32_t orientation = 0;   // 1 portrait, 2 landscape
  std::int32_t paper_size = 0;
  std::int32_t paper_length = 0;  // tenths of a millimetre
  std::int32_t paper_width = 0;
  std::vector<std::uint8_t> bytes;  // up to the first 220 bytes of the wide DEVMODE
};

struct SpoolPage {
  std::vector<std::uint8_t> emf;
  SpoolDevMode devmode;  // what was in force for the page
};

struct SpoolFile {
  bool ok = false;
  std::string error;
  bool spool_format = false;  // false: the file was one plain EMF
  std::u16string document_name;
  std::vector<SpoolPage> pages;
  // Font files carried by the job, for the pages to use while they print.
  std::vector<std::vector<std::uint8_t>> fonts;
};

bool is_spool_file(std::span<const std::uint8_t> data);
SpoolFile read_spool_file(std::span<const std::uint8_t> data);

}  // namespace tessara::gdi
