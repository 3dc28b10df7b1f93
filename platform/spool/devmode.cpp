/*
 * Converts the DEVMODE and DEVNAMES records between their structs, their raw byte forms and the
 * profile's stored form. DevMode is copied byte for byte, relying on the header's layout checks.
 * DevModeBlock joins the public part to the driver bytes; to_stored and from_stored turn a block
 * into the 200-byte blob and back, checking dmSize and dmDriverExtra on the way in.
 * merge_devmode_fields and duplex_for_binding adjust settings, and DevNames reads and writes both
 * the comma text and the offset block.
 */
#include "platform/spool/devmode.h"

#include <algorithm>
#include <cstring>

namespace tessara::spool {

// Zeroing first leaves dmFields and dmDriverExtra at 0, so a blank record states no field and
// carries no driver bytes.
DevMode DevMode::blank() {
  DevMode dm;
  std::memset(&dm, 0, sizeof dm);
  dm.dmSpecVersion = 0x0401;
  dm.dmSize = kDevModeSize;
  return dm;
}

// dmSize is taken as stored and not checked here; from_stored corrects it.
DevMode DevMode::from_bytes(std::span<const uint8_t> bytes) {
  DevMode dm;
  std::memset(&dm, 0, sizeof dm);
  std::memcpy(&dm, bytes.data(), std::min(bytes.size(), kDevModeSize));
  return dm;
}

std::array<uint8_t, kDevModeSize> DevMode::to_bytes() const {
  std::array<uint8_t, kDevModeSize> out;
  std::memcpy(out.data(), this, kDevModeSize);
  return out;
}

std::string DevMode::device_name() const {
  const char* end = std::find(dmDeviceName, dmDeviceName + sizeof dmDeviceName, '\0');
  return std::string(dmDeviceName, end);
}

// Clearing the whole field first keeps a terminator after any shorter name.
void DevMode::set_device_name(std::string_view name) {
  std::memset(dmDeviceName, 0, sizeof dmDeviceName);
  // The field holds 31 characters and its terminator.
  std::memcpy(dmDeviceName, name.data(), std::min(name.size(), sizeof dmDeviceName - 1));
}

// Example: dmSize 156 and 20 extra bytes give 176 bytes; a dmSize below 156 drops the tail of the
// public part.
std::vector<uint8_t> DevModeBlock::to_bytes() const {
  auto pub_bytes = pub.to_bytes();
  size_t n = std::min<size_t>(pub.dmSize, kDevModeSize);
  std::vector<uint8_t> out(pub_bytes.begin(), pub_bytes.begin() + n);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// With dmSize at most 156 the copy holds only public bytes, the driver bytes being stored apart as
// devmode-extra; the rest of the blob stays zero.
std::array<uint8_t, kStoredDevModeSize> to_stored(const DevModeBlock& block) {
  std::array<uint8_t, kStoredDevModeSize> out{};
  auto bytes = block.to_bytes();
  size_t n = std::min<size_t>({block.pub.dmSize, kStoredDevModeSize, bytes.size()});
  std::copy_n(bytes.begin(), n, out.begin());
  return out;
}

// The first byte is the device name's first character, so an empty span or a zero-filled blob
// counts as absent.
bool stored_devmode_present(std::span<const uint8_t> stored) {
  return !stored.empty() && stored[0] != 0;
}

DevModeBlock from_stored(std::span<const uint8_t> stored, std::span<const uint8_t> extra) {
  DevModeBlock block;
  block.pub = DevMode::from_bytes(stored);
  // Example: 30 stored extra bytes against dmDriverExtra 40 set it to 0 and keep none; 50 stored
  // bytes keep the first 40.
  if (block.pub.dmSize == 0 || block.pub.dmSize > kDevModeSize) block.pub.dmSize = kDevModeSize;
  if (extra.size() < block.pub.dmDriverExtra) {
    block.pub.dmDriverExtra = 0;
  } else {
    block.extra.assign(extra.begin(), extra.begin() + block.pub.dmDriverExtra);
  }
  return block;
}

// Fields whose bit the source lacks, and the target's other bits, are left alone; form name and
// media type are not copied.
void merge_devmode_fields(const DevMode& s, DevMode& t) {
  auto take = [&](uint32_t bit, auto DevMode::*field) {
    if (s.dmFields & bit) {
      t.*field = s.*field;
      t.dmFields |= bit;
    }
  };
  take(DM_ORIENTATION, &DevMode::dmOrientation);
  take(DM_PAPERSIZE, &DevMode::dmPaperSize);
  take(DM_PAPERLENGTH, &DevMode::dmPaperLength);
  take(DM_PAPERWIDTH, &DevMode::dmPaperWidth);
  take(DM_SCALE, &DevMode::dmScale);
  take(DM_COPIES, &DevMode::dmCopies);
  take(DM_DEFAULTSOURCE, &DevMode::dmDefaultSource);
  take(DM_PRINTQUALITY, &DevMode::dmPrintQuality);
  take(DM_COLOR, &DevMode::dmColor);
  take(DM_DUPLEX, &DevMode::dmDuplex);
  take(DM_YRESOLUTION, &DevMode::dmYResolution);
  take(DM_TTOPTION, &DevMode::dmTTOption);
  take(DM_COLLATE, &DevMode::dmCollate);
}

int16_t duplex_for_binding(int value, int16_t orientation) {
  bool landscape = orientation == DMORIENT_LANDSCAPE;
  // Example: value 4 gives DMDUP_VERTICAL in portrait and DMDUP_HORIZONTAL in landscape.
  if (value == 4) return landscape ? DMDUP_HORIZONTAL : DMDUP_VERTICAL;
  if (value == 5) return landscape ? DMDUP_VERTICAL : DMDUP_HORIZONTAL;
  return static_cast<int16_t>(value);
}

DevNames DevNames::from_text(std::string_view text) {
  DevNames n;
  std::string* fields[] = {&n.driver, &n.device, &n.port};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // The third field takes the rest of the text, commas included: "a,b,c,d" gives port "c,d"; "a"
    // leaves device and port empty.
    size_t comma = i < 2 ? text.find(',', start) : std::string_view::npos;
    *fields[i] = std::string(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return n;
}

std::string DevNames::text() const { return driver + "," + device + "," + port; }

std::vector<uint8_t> DevNames::to_block() const {
  std::vector<uint8_t> out(8, 0);
  auto put16 = [&](size_t at, size_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  };
  const std::string* names[] = {&driver, &device, &port};
  for (int i = 0; i < 3; ++i) {
    // Each name's offset is the block size before it is appended. Example: driver "CUPS", device
    // "P1", port "" give offsets 8, 13 and 16 and a 17-byte block.
    put16(i * 2, out.size());
    out.insert(out.end(), names[i]->begin(), names[i]->end());
    out.push_back(0);
  }
  put16(6, default_flag);
  return out;
}

DevNames DevNames::from_block(std::span<const uint8_t> block) {
  DevNames n;
  if (block.size() < 8) return n;
  auto get16 = [&](size_t at) { return static_cast<size_t>(block[at] | (block[at + 1] << 8)); };
  auto name_at = [&](size_t offset) -> std::string {
    // An offset of 0 or past the end, or a name running to the end without a NUL, reads as empty.
    if (offset == 0 || offset >= block.size()) return {};
    auto begin = block.begin() + offset;
    auto end = std::find(begin, block.end(), uint8_t{0});
    if (end == block.end()) return {};
    return std::string(begin, end);
  };
  n.driver = name_at(get16(0));
  n.device = name_at(get16(2));
  n.port = name_at(get16(4));
  n.default_flag = static_cast<uint16_t>(get16(6));
  return n;
}

}  // namespace tessara::spool
