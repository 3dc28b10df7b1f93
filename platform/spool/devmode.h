// The printer records the engine keeps per job and stores in profiles:
// DEVMODE (printer settings) and DEVNAMES (driver, device, port).
//
// DevMode keeps the 156-byte public layout byte for byte, because profiles
// store its bytes (200-byte blob plus a hex string of driver bytes) and other
// programs read them back. Multi-byte fields are little-endian.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::spool {

static_assert(std::endian::native == std::endian::little,
              "DEVMODE bytes are stored little-endian");

// dmFields bits: which public fields hold a value.
enum DevModeField : uint32_t {
  DM_ORIENTATION = 0x00000001,
  DM_PAPERSIZE = 0x00000002,
  DM_PAPERLENGTH = 0x00000004,
  DM_PAPERWIDTH = 0x00000008,
  DM_SCALE = 0x00000010,
  DM_COPIES = 0x00000100,
  DM_DEFAULTSOURCE = 0x00000200,
  DM_PRINTQUALITY = 0x00000400,
  DM_COLOR = 0x00000800,
  DM_DUPLEX = 0x00001000,
  DM_YRESOLUTION = 0x00002000,
  DM_TTOPTION = 0x00004000,
  DM_COLLATE = 0x00008000,
  DM_FORMNAME = 0x00010000,
  DM_MEDIATYPE = 0x02000000,
};

// Values of the public fields.
inline constexpr int16_t DMORIENT_PORTRAIT = 1;
inline constexpr int16_t DMORIENT_LANDSCAPE = 2;
inline constexpr int16_t DMPAPER_USER = 256;
inline constexpr int16_t DMCOLOR_MONOCHROME = 1;
inline constexpr int16_t DMCOLOR_COLOR = 2;
inline constexpr int16_t DMDUP_SIMPLEX = 1;
inline constexpr int16_t DMDUP_VERTICAL = 2;    // binding on the long edge (portrait)
inline constexpr int16_t DMDUP_HORIZONTAL = 3;  // binding on the short edge (portrait)
inline constexpr int16_t DMCOLLATE_FALSE = 0;
inline constexpr int16_t DMCOLLATE_TRUE = 1;
inline constexpr int16_t DMRES_DRAFT = -1;
inline constexpr int16_t DMRES_LOW = -2;
inline constexpr int16_t DMRES_MEDIUM = -3;
inline constexpr int16_t DMRES_HIGH = -4;
inline constexpr uint32_t DMMEDIA_STANDARD = 1;
inline constexpr uint32_t DMMEDIA_TRANSPARENCY = 2;
inline constexpr uint32_t DMMEDIA_GLOSSY = 3;

inline constexpr size_t kDevModeSize = 156;        // public part
inline constexpr size_t kStoredDevModeSize = 200;  // profile blob

struct DevMode {
  char dmDeviceName[32];
  uint16_t dmSpecVersion;
  uint16_t dmDriverVersion;
  uint16_t dmSize;
  uint16_t dmDriverExtra;
  uint32_t dmFields;
  int16_t dmOrientation;
  int16_t dmPaperSize;
  // Tenths of a millimetre, read unsigned: the 16 bits then hold any sheet
  // a PDF page can be (200 inches), where signed they end at 129.
  uint16_t dmPaperLength;
  uint16_t dmPaperWidth;
  int16_t dmScale;
  int16_t dmCopies;
  int16_t dmDefaultSource;
  int16_t dmPrintQuality;
  int16_t dmColor;
  int16_t dmDuplex;
  int16_t dmYResolution;
  int16_t dmTTOption;
  int16_t dmCollate;
  char dmFormName[32];
  uint16_t dmLogPixels;
  uint32_t dmBitsPerPel;
  uint32_t dmPelsWidth;
  uint32_t dmPelsHeight;
  uint32_t dmNup;
  uint32_t dmDisplayFrequency;
  uint32_t dmICMMethod;
  uint32_t dmICMIntent;
  uint32_t dmMediaType;
  uint32_t dmDitherType;
  uint32_t dmReserved1;
  uint32_t dmReserved2;
  uint32_t dmPanningWidth;
  uint32_t dmPanningHeight;

  // A zeroed record with dmSize 156 and the dmSpecVersion of that layout.
  static DevMode blank();
  // Reads up to 156 bytes; a shorter input leaves the rest zero.
  static DevMode from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, kDevModeSize> to_bytes() const;

  std::string device_name() const;  // up to the first NUL, at most 32 bytes
  void set_device_name(std::string_view name);
  bool has(uint32_t field) const { return (dmFields & field) != 0; }
};

static_assert(sizeof(DevMode) == kDevModeSize);
static_assert(offsetof(DevMode, dmFields) == 40);
static_assert(offsetof(DevMode, dmOrientation) == 44);
static_assert(offsetof(DevMode, dmColor) == 60);
static_assert(offsetof(DevMode, dmFormName) == 70);
static_assert(offsetof(DevMode, dmLogPixels) == 102);
static_assert(offsetof(DevMode, dmBitsPerPel) == 104);
static_assert(offsetof(DevMode, dmMediaType) == 132);
static_assert(offsetof(DevMode, dmPanningHeight) == 152);

// A DEVMODE block as a job holds it: the public part and the driver's own
// bytes that follow it (dmDriverExtra of them).
struct DevModeBlock {
  DevMode pub = DevMode::blank();
  std::vector<uint8_t> extra;

  std::vector<uint8_t> to_bytes() const;  // dmSize public bytes, then extra
};

// The profile's stored form: `printer-devmode` (200 bytes, the first
// min(dmSize, 200) bytes of the block, zero-filled) and `devmode-extra`.
std::array<uint8_t, kStoredDevModeSize> to_stored(const DevModeBlock& block);
// True when a stored blob holds a DEVMODE (its first byte is not 0).
bool stored_devmode_present(std::span<const uint8_t> stored);
// Rebuilds the block from the stored blob and extra bytes: when fewer extra
// bytes are stored than dmDriverExtra says, dmDriverExtra becomes 0 and only
// the public part is used.
DevModeBlock from_stored(std::span<const uint8_t> stored, std::span<const uint8_t> extra);

// Copies each public field whose dmFields bit is set in the source onto the
// target (and sets that bit there): orientation, paper size, length, width,
// scale, copies, default source, print quality, colour, duplex,
// y-resolution, TrueType option, collate.
void merge_devmode_fields(const DevMode& source, DevMode& target);

// The duplex override of a job: 4 binds on the long edge, 5 on the short
// edge (turned into DMDUP_* by the orientation), other values as given.
int16_t duplex_for_binding(int value, int16_t orientation);

// DEVNAMES: the printer's driver, device and port. The text form is
// "driver,device,port"; the block form is four 16-bit values (offsets of the
// three names in bytes from the block start, and the default flag) followed
// by the NUL-terminated names, the driver name at byte 8.
struct DevNames {
  std::string driver;
  std::string device;
  std::string port;
  uint16_t default_flag = 0;

  // Splits "driver,device,port"; missing fields stay empty.
  static DevNames from_text(std::string_view text);
  std::string text() const;

  std::vector<uint8_t> to_block() const;
  // Reads a block; offsets outside it or names without a NUL give empty names.
  static DevNames from_block(std::span<const uint8_t> block);
};

}  // namespace tessara::spool
