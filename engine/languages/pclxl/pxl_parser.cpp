// Error codes: 1 unrecognised binding, 2 unexpected byte between tokens,
// 3 value not followed by an attribute tag, 4 attribute id outside 1-179,
// 5 unusable array-length type, 6 value or data too large (stepped over),
// 7 stream not played (nested too deep or the budget of plays spent),
// 13 and 14 attribute of the wrong type.
#include "engine/languages/pclxl/pxl_parser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessara::pclxl {

namespace {

// The sequence that ends a stream; st_escape matches it one byte at a time, and on a full match
// Parse resets and returns the count of bytes used, so the caller can go back to reading PJL.
constexpr std::string_view kUniversalExit = "\033%-12345X";

// st_header and st_header_line skip the stream header up to its newline. st_main reads between
// tokens. st_value gathers a value's or a data block's bytes. st_tag and st_id read the attribute
// that names a value. The length states read the counts that come before bytes. st_escape matches
// a possible universal exit.
enum : uint8_t {
  st_header,
  st_header_line,
  st_main,
  st_value,
  st_tag,
  st_id,
  st_after_data_op,
  st_data_length,
  st_array_length_type,
  st_array_length,
  st_escape,
};

// Size in bytes of one value (or one array element) of a data type; 0 for
// a type without values.
uint32_t type_size(uint8_t t) {
  // Array types give the size of one element, so st_array_length multiplies this by the element
  // count.
  switch (t) {
    case 0xC0: case 0xC8: return 1;
    case 0xC1: case 0xC3: case 0xC9: case 0xCB: return 2;
    case 0xC2: case 0xC4: case 0xC5: case 0xCA: case 0xCC: case 0xCD: return 4;
    case 0xD0: return 2;
    case 0xD1: case 0xD3: return 4;
    case 0xD2: case 0xD4: case 0xD5: return 8;
    case 0xE0: return 4;
    case 0xE1: case 0xE3: return 8;
    case 0xE2: case 0xE4: case 0xE5: return 16;
    default: return 0;
  }
}

// The scalar kind of a type's elements: 0 ubyte, 1 uint16, 2 uint32,
// 3 sint16, 4 sint32, 5 real32 (points, boxes and arrays alike).
int element_kind(uint8_t t) {
  // Each range holds six types in the order of the element kinds, so the offset into the range is
  // the kind; a type two past the start of its range has kind 2, uint32.
  if (t >= 0xC0 && t <= 0xC5) return t - 0xC0;
  if (t >= 0xC8 && t <= 0xCD) return t - 0xC8;
  if (t >= 0xD0 && t <= 0xD5) return t - 0xD0;
  if (t >= 0xE0 && t <= 0xE5) return t - 0xE0;
  return -1;
}

// After an operator listed here, Parse waits in st_after_data_op for a data-length tag instead of
// running it at once.
bool takes_data(uint8_t op) {
  switch (op) {
    case 0x50: case 0x53: case 0x5C: case 0x6D: case 0x93: case 0x95: case 0x9B: case 0x9D: case 0xB1:
    case 0xB4: case 0xB6: case 0xB9:
      return true;
    default:
      return false;
  }
}

// Bytes past the end of s count as zero, so a short string never reads out of range; bytes 0x34
// then 0x12 with n 2 give 0x1234.
uint32_t le(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t k = 0; k < n && at + k < s.size(); ++k) v |= uint32_t(uint8_t(s[at + k])) << (8 * k);
  return v;
}

}  // namespace

// A linear search of a fixed table; a code not in it comes back as its decimal number, so 0x40
// gives "64".
std::string PxlOperatorName(uint8_t op) {
  static const std::pair<uint8_t, const char*> names[] = {
      {0x41, "BeginSession"}, {0x42, "EndSession"}, {0x43, "BeginPage"}, {0x44, "EndPage"},
      {0x47, "Comment"}, {0x48, "OpenDataSource"}, {0x49, "CloseDataSource"}, {0x4F, "BeginFontHeader"},
      {0x50, "ReadFontHeader"}, {0x51, "EndFontHeader"}, {0x52, "BeginChar"}, {0x53, "ReadChar"},
      {0x54, "EndChar"}, {0x55, "RemoveFont"}, {0x56, "SetCharAttributes"}, {0x57, "SetDefaultGS"},
      {0x58, "SetColorTreatment"}, {0x5B, "BeginStream"}, {0x5C, "ReadStream"}, {0x5D, "EndStream"},
      {0x5E, "ExecStream"}, {0x5F, "RemoveStream"}, {0x60, "PopGS"}, {0x61, "PushGS"},
      {0x62, "SetClipReplace"}, {0x63, "SetBrushSource"}, {0x64, "SetCharAngle"}, {0x65, "SetCharScale"},
      {0x66, "SetCharShear"}, {0x67, "SetClipIntersect"}, {0x68, "SetClipRectangle"}, {0x69, "SetClipToPage"},
      {0x6A, "SetColorSpace"}, {0x6B, "SetCursor"}, {0x6C, "SetCursorRel"}, {0x6D, "SetHalftoneMethod"},
      {0x6E, "SetFillMode"}, {0x6F, "SetFont"}, {0x70, "SetLineDash"}, {0x71, "SetLineCap"},
      {0x72, "SetLineJoin"}, {0x73, "SetMiterLimit"}, {0x74, "SetPageDefaultsCTM"}, {0x75, "SetPageOrigin"},
      {0x76, "SetPageRotation"}, {0x77, "SetPageScale"}, {0x78, "SetPaintTxMode"}, {0x79, "SetPenSource"},
      {0x7A, "SetPenWidth"}, {0x7B, "SetROP"}, {0x7C, "SetSourceTxMode"}, {0x7D, "SetCharBoldValue"},
      {0x7E, "SetNeutralAxis"}, {0x7F, "SetClipMode"}, {0x80, "SetPathToClip"}, {0x81, "SetCharSubMode"},
      {0x82, "BeginUserDefinedLineCaps"}, {0x83, "EndUserDefinedLineCaps"}, {0x84, "CloseSubPath"},
      {0x85, "NewPath"}, {0x86, "PaintPath"}, {0x91, "ArcPath"}, {0x92, "SetColorTrapping"},
      {0x93, "BezierPath"}, {0x94, "SetAdaptiveHalftoning"}, {0x95, "BezierRelPath"}, {0x96, "Chord"},
      {0x97, "ChordPath"}, {0x98, "Ellipse"}, {0x99, "EllipsePath"}, {0x9B, "LinePath"},
      {0x9D, "LineRelPath"}, {0x9E, "Pie"}, {0x9F, "PiePath"}, {0xA0, "Rectangle"}, {0xA1, "RectanglePath"},
      {0xA2, "RoundRectangle"}, {0xA3, "RoundRectanglepath"}, {0xA8, "Text"}, {0xA9, "TextPath"},
      {0xB0, "BeginImage"}, {0xB1, "ReadImage"}, {0xB2, "EndImage"}, {0xB3, "BeginRastPattern"},
      {0xB4, "ReadRastPattern"}, {0xB5, "EndRastPattern"}, {0xB6, "BeginScan"}, {0xB8, "EndScan"},
      {0xB9, "ScanLineRel"}, {0xBF, "Passthrough"}};
  for (const auto& [code, name] : names)
    if (code == op) return name;
  return std::to_string(op);
}

pxl_obj::pxl_obj() = default;

// The parser goes back to expecting a stream header and drops any token in progress; depth_ and
// the play budget are left as they are.
void pxl_obj::Reset() {
  state_ = st_header;
  acc_.clear();
  wanted_ = 0;
  discard_ = dropped_ = false;
  clear_attributes();
  data_.clear();
}

// Both do nothing in this class; no caller stops parsing on an error, and each picks its next
// state itself.
void pxl_obj::Error(int) {}
void pxl_obj::ReportNotImplemented(uint8_t) {}

// Only the ids listed in given_ are reset, so clearing costs as much as the attributes seen, not
// all 180 slots.
void pxl_obj::clear_attributes() {
  for (int id : given_) attrs_[size_t(id)] = value{};
  given_.clear();
}

// Attributes and data are cleared whether or not the operator ran, so the next operator starts
// empty.
void pxl_obj::run_operator() {
  // Each operator of a played stream spends one of the budget; once it is
  // spent, none runs.
  if (depth_ > 0 && !play_spent_) {
    // The operator that finds the budget at zero is itself refused; with a budget of 1, the first
    // operator runs and takes it to 0, and the second sets play_spent_ and gets error 7.
    if (play_operators_left_ == 0)
      play_spent_ = true;
    else
      --play_operators_left_;
  }
  // An operator whose value or data was stepped over as too large reports 6 and does not run.
  if (depth_ > 0 && play_spent_)
    Error(7);
  else if (dropped_)
    Error(6);
  else
    ExecuteOperator();
  clear_attributes();
  data_.clear();
  dropped_ = false;
}

// Partial tokens stay in acc_ and state_ between calls, so input may be split anywhere. The result
// is data.size(), even when a spent budget stops the loop early, except at a universal exit, where
// it is the count up to and including it.
size_t pxl_obj::Parse(std::string_view data) {
  // at_exit_ tells the caller whether this call ended at a universal exit.
  at_exit_ = false;
  size_t i = 0;
  while (i < data.size() && !(depth_ > 0 && play_spent_)) {
    const uint8_t b = uint8_t(data[i]);
    switch (state_) {
      case st_header:
        // Any first byte starts the header; a wrong one is reported, and the rest of its line is
        // skipped all the same.
        if (b != ')') Error(1);
        state_ = st_header_line;
        ++i;
        break;
      case st_header_line:
        if (b == '\n') state_ = st_main;
        ++i;
        break;
      case st_main:
        ++i;
        // NUL and whitespace between tokens are skipped.
        if (b == 0 || (b >= 0x09 && b <= 0x0D) || b == 0x20) break;
        if (b == 0x1B) {
          acc_.assign(1, char(b));
          state_ = st_escape;
        } else if (b >= 0x41 && b <= 0xB9) {
          operator_ = b;
          if (takes_data(b))
            state_ = st_after_data_op;
          else
            run_operator();
        } else if ((b >= 0xC0 && b <= 0xC7) || (b >= 0xCE && b <= 0xE5)) {
          // Single values keep a count of 0; typed() looks at the count only for array types.
          type_ = b;
          count_ = 0;
          acc_.clear();
          discard_ = false;
          wanted_ = type_size(b);
          // A type without values has nothing to read.
          state_ = wanted_ == 0 ? st_tag : st_value;
        } else if (b >= 0xC8 && b <= 0xCD) {
          type_ = b;
          state_ = st_array_length_type;
        } else {
          Error(2);
        }
        break;
      case st_value: {
        // Takes what this block holds; the rest of a long value is read on later calls as wanted_
        // counts down. With discard_ set, the bytes are stepped over and not kept.
        const size_t n = size_t(std::min<uint64_t>(wanted_, data.size() - i));
        if (!discard_) acc_.append(data.substr(i, n));
        i += n;
        wanted_ -= n;
        if (wanted_ > 0) break;
        // A data block ends by running its operator, marked dropped if its bytes were discarded;
        // any other value waits for its attribute tag.
        if (type_ == 0xFA || type_ == 0xFB) {
          if (discard_) dropped_ = true;
          data_ = std::move(acc_);
          acc_.clear();
          state_ = st_main;
          run_operator();
        } else {
          state_ = st_tag;
        }
        break;
      }
      case st_tag:
        ++i;
        if (b == 0xF8 || b == 0xF9)
          state_ = st_id;
        else
          Error(3);
        break;
      case st_id:
        ++i;
        // Ids 1 to 179 index attrs_; a repeated id overwrites the earlier value but is listed in
        // given_ only once.
        if (b >= 1 && b <= 179) {
          value& v = attrs_[b];
          if (!v.given) given_.push_back(b);
          // A discarded value keeps type 0, which is in no getter's list, so getters report a type
          // error and return their fallback.
          v.bytes = discard_ ? std::string() : std::move(acc_);
          v.type = discard_ ? 0 : type_;
          v.count = count_;
          v.given = true;
          if (discard_) Error(6);
        } else {
          Error(4);
        }
        acc_.clear();
        state_ = st_main;
        break;
      case st_after_data_op:
        if (b == 0xFA || b == 0xFB) {
          type_ = b;
          acc_.clear();
          state_ = st_data_length;
          ++i;
        } else {
          // No data follows: the operator runs without, and this byte is
          // read again between tokens.
          state_ = st_main;
          run_operator();
        }
        break;
      case st_data_length: {
        // One tag is followed by a one-byte length and the other by four little-endian bytes; 0xFB
        // then 0x10 wants 16 bytes of data.
        const size_t size = type_ == 0xFB ? 1 : 4;
        acc_.push_back(char(b));
        ++i;
        if (acc_.size() < size) break;
        wanted_ = le(acc_, 0, size);
        acc_.clear();
        // Data longer than kMaxPxlData is stepped over as it arrives rather than kept.
        discard_ = wanted_ > kMaxPxlData;
        if (wanted_ == 0) {
          // Empty data takes no byte of what follows.
          state_ = st_main;
          run_operator();
        } else {
          state_ = st_value;
        }
        break;
      }
      case st_array_length_type:
        ++i;
        // Only these five types may give an array length; 0xC3 and 0xC4 are read as signed below.
        if (b >= 0xC0 && b <= 0xC4) {
          length_type_ = b;
          wanted_ = type_size(b);
          acc_.clear();
          state_ = st_array_length;
        } else {
          Error(5);
          state_ = st_main;
        }
        break;
      case st_array_length: {
        acc_.push_back(char(b));
        ++i;
        if (acc_.size() < wanted_) break;
        int64_t n = le(acc_, 0, acc_.size());
        if (length_type_ == 0xC3) n = int16_t(n);
        if (length_type_ == 0xC4) n = int32_t(n);
        // A negative length counts as zero: a signed 16-bit length of 0xFFFF reads as -1 and gives
        // an empty array.
        count_ = uint32_t(std::max<int64_t>(n, 0));
        // The product is formed in 64 bits, so a count near 2^32 times the element size cannot
        // wrap before the kMaxPxlData check.
        wanted_ = uint64_t(count_) * type_size(type_);
        discard_ = wanted_ > kMaxPxlData;
        acc_.clear();
        // An empty array goes straight to its attribute tag.
        state_ = wanted_ == 0 ? st_tag : st_value;
        break;
      }
      case st_escape:
        acc_.push_back(char(b));
        ++i;
        if (acc_ == kUniversalExit) {
          Reset();
          at_exit_ = true;
          return i;
        }
        if (kUniversalExit.substr(0, acc_.size()) != acc_) {
          // Not the universal exit: the escape is dropped and its last byte
          // read again between tokens.
          Error(2);
          acc_.clear();
          state_ = st_main;
          --i;
        }
        break;
      // Any other state falls back to reading between tokens and steps over one byte.
      default:
        state_ = st_main;
        ++i;
        break;
    }
  }
  return data.size();
}

// Plays a stored stream's bytes as if they came inline, one level deeper, saving and restoring the
// enclosing token around the play. It returns false with error 7 when the nesting bound, a spent
// budget or the byte budget refuses it.
bool pxl_obj::PlayNested(std::string_view bytes) {
  if (depth_ >= kMaxStreamDepth || play_spent_ || bytes.size() > play_bytes_left_) {
    // A refusal inside a play stops every outer play too; at top level only this play is refused.
    if (depth_ > 0) play_spent_ = true;
    Error(7);
    return false;
  }
  // The byte budget is charged in full before parsing, even if the play ends early.
  play_bytes_left_ -= bytes.size();
  // A stream header line of its own is stepped over.
  if (!bytes.empty() && (bytes[0] == ')' || bytes[0] == '(')) {
    // Without a newline the whole stream counts as header and nothing plays.
    const size_t line = bytes.find('\n');
    bytes.remove_prefix(line == std::string_view::npos ? bytes.size() : line + 1);
  }
  // The token around the play, kept whole (ExecStream's own attributes
  // and data among it).
  const uint8_t state = state_, op = operator_, type = type_, length_type = length_type_;
  const uint32_t count = count_;
  const uint64_t wanted = wanted_;
  const bool discard = discard_, dropped = dropped_, at_exit = at_exit_;
  std::string acc = std::move(acc_), data = std::move(data_);
  const std::array<value, 180> attrs = attrs_;
  std::vector<int> given = std::move(given_);
  // ExecStream's own attributes are cleared so that the stream's first operator does not see them.
  for (int id : given) attrs_[size_t(id)] = value{};
  given_.clear();
  acc_.clear();
  data_.clear();
  state_ = st_main;
  wanted_ = 0;
  discard_ = dropped_ = false;
  ++depth_;
  // A universal exit inside the stream resets the parser and ends the play early; the state
  // restored below undoes that reset for the enclosing input.
  Parse(bytes);
  // An operator that may take data runs without it at the stream's end.
  if (state_ == st_after_data_op) {
    state_ = st_main;
    run_operator();
  }
  --depth_;
  // A token cut off by the end of the stream is dropped with it.
  clear_attributes();
  state_ = state, operator_ = op, type_ = type, length_type_ = length_type;
  count_ = count, wanted_ = wanted, discard_ = discard, dropped_ = dropped, at_exit_ = at_exit;
  acc_ = std::move(acc), data_ = std::move(data);
  attrs_ = attrs;
  given_ = std::move(given);
  // A play cut short by the nesting bound leaves the next top-level play
  // free; a spent budget stays spent.
  if (depth_ == 0) play_spent_ = play_operators_left_ == 0;
  return true;
}

// ---- getters ----

bool pxl_obj::Given(int id) const { return id >= 1 && id <= 179 && attrs_[size_t(id)].given; }

// Arrays are the types from 0xC8 to 0xCD.
bool pxl_obj::GivenAsArray(int id) const { return Given(id) && attrs_[size_t(id)].type >= 0xC8 && attrs_[size_t(id)].type <= 0xCD; }

// A missing attribute gives null with no error; a wrong type reports `error`; a value too short
// for its count gives null silently.
const pxl_obj::value* pxl_obj::typed(int id, std::initializer_list<uint8_t> types, int error) {
  if (!Given(id)) return nullptr;
  const value& v = attrs_[size_t(id)];
  if (std::find(types.begin(), types.end(), v.type) == types.end()) {
    Error(error);
    return nullptr;
  }
  // An array of 3 elements of a 2-byte type needs at least 6 bytes.
  if (v.bytes.size() < size_t(type_size(v.type)) * (v.type >= 0xC8 && v.type <= 0xCD ? v.count : 1)) return nullptr;
  return &v;
}

// Real32 bits are copied into a float, and NaN or infinity read as 0; elements past the stored
// bytes read as 0 through le.
double pxl_obj::element(const value& v, size_t i) {
  const int kind = element_kind(v.type);
  static const size_t sizes[] = {1, 2, 4, 2, 4, 4};
  if (kind < 0) return 0;
  const size_t size = sizes[kind];
  const uint32_t raw = le(v.bytes, i * size, size);
  switch (kind) {
    case 0: case 1: case 2: return double(raw);
    case 3: return double(int16_t(raw));
    case 4: return double(int32_t(raw));
    default: {
      float f;
      std::memcpy(&f, &raw, 4);
      return std::isfinite(f) ? double(f) : 0.0;
    }
  }
}

// Only integer types are accepted, so the double from element converts back exactly.
int64_t pxl_obj::GetInteger(int id, int64_t fallback) {
  const value* v = typed(id, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4}, 13);
  return v ? int64_t(element(*v, 0)) : fallback;
}

// Integer types are accepted as well and widened to double.
double pxl_obj::GetReal(int id, double fallback) {
  const value* v = typed(id, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}, 13);
  return v ? element(*v, 0) : fallback;
}

bool pxl_obj::GetPoint(int id, pxl_point& out) {
  const value* v = typed(id, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5}, 14);
  if (!v) return false;
  out = {element(*v, 0), element(*v, 1)};
  return true;
}

bool pxl_obj::GetBox(int id, pxl_point& first, pxl_point& second) {
  const value* v = typed(id, {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5}, 14);
  if (!v) return false;
  first = {element(*v, 0), element(*v, 1)};
  second = {element(*v, 2), element(*v, 3)};
  return true;
}

// The first three bytes of a byte array; any further bytes are ignored.
bool pxl_obj::GetColor(int id, uint8_t& r, uint8_t& g, uint8_t& b) {
  const value* v = typed(id, {0xC8}, 14);
  if (!v || v->bytes.size() < 3) return false;
  r = uint8_t(v->bytes[0]);
  g = uint8_t(v->bytes[1]);
  b = uint8_t(v->bytes[2]);
  return true;
}

// A 2-byte string keeps the low byte of each element, so 0x0141 gives 0x41.
std::string pxl_obj::GetString(int id) {
  const value* v = typed(id, {0xC8, 0xC9}, 14);
  if (!v) return {};
  if (v->type == 0xC8) return v->bytes;
  std::string out;
  for (size_t i = 0; i < v->count; ++i) out.push_back(char(uint8_t(le(v->bytes, i * 2, 1))));
  return out;
}

// Real arrays are not accepted, so each element converts to int64 exactly.
std::vector<int64_t> pxl_obj::GetIntegerArray(int id) {
  const value* v = typed(id, {0xC8, 0xC9, 0xCA, 0xCB, 0xCC}, 14);
  std::vector<int64_t> out;
  if (!v) return out;
  out.reserve(v->count);
  for (size_t i = 0; i < v->count; ++i) out.push_back(int64_t(element(*v, i)));
  return out;
}

// Reads from the operator's data block: kinds 0 and 1 take one byte and kinds 2 and up take two,
// with kinds 1 and 3 signed. n is cut to what data_ holds; 5 bytes of a two-byte kind give at most
// 2 elements.
std::vector<int64_t> pxl_obj::GetEmbeddedArray(size_t n, int kind) const {
  const size_t size = kind >= 2 ? 2 : 1;
  n = std::min(n, data_.size() / size);
  std::vector<int64_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t raw = le(data_, i * size, size);
    switch (kind) {
      case 0: case 2: out.push_back(raw); break;
      case 1: out.push_back(int8_t(raw)); break;
      default: out.push_back(int16_t(raw)); break;
    }
  }
  return out;
}

// ---- the base operator step ----

void pxl_obj::ExecuteOperator() {
  // Base handling of operators whose state is kept in this class; any other operator does nothing
  // here.
  switch (operator_) {
    case op::BeginSession:
      measure = GetInteger(attr::Measure);
      // Without the point both units are set to -32000.
      if (!GetPoint(attr::UnitsPerMeasure, units_per_measure)) units_per_measure = {-32000, -32000};
      break;
    case op::SetPageScale:
      measure = GetInteger(attr::Measure, measure);
      // Unlike BeginSession, a missing attribute keeps the earlier value.
      GetPoint(attr::UnitsPerMeasure, units_per_measure);
      break;
    case op::BeginFontHeader:
    case op::BeginChar:
    case op::RemoveFont:
      font_name = GetString(attr::FontName).substr(0, kMaxFontName);
      break;
    case op::SetFont: {
      // Trailing bytes up to and including space are trimmed before the name is cut to
      // kMaxFontName.
      std::string name = GetString(attr::FontName);
      while (!name.empty() && uint8_t(name.back()) <= ' ') name.pop_back();
      font_name = name.substr(0, kMaxFontName);
      char_size = GetReal(attr::CharSize);
      break;
    }
    case op::SetCharAngle:
      char_angle = GetReal(attr::CharAngle, 0);
      break;
    case op::SetCharScale:
      // A missing scale resets to 1 by 1.
      if (!GetPoint(attr::CharScale, char_scale)) char_scale = {1, 1};
      break;
    case op::SetColorSpace:
      color_space = GetInteger(attr::ColorSpace);
      palette = GetString(attr::PaletteData).substr(0, kMaxPalette);
      break;
    case op::SetCursor: {
      pxl_point p;
      if (GetPoint(attr::Point, p)) cursor = p;
      break;
    }
    case op::SetCursorRel: {
      pxl_point p;
      // The point is added to the current cursor, so two moves by (10, 5) from (0, 0) end at (20,
      // 10).
      if (GetPoint(attr::Point, p)) cursor = {cursor.x + p.x, cursor.y + p.y};
      break;
    }
    case op::SetFillMode:
      fill_mode = GetInteger(attr::FillMode, 0);
      break;
    case op::SetPageOrigin:
      GetPoint(attr::PageOrigin, page_origin);
      break;
    case op::SetPaintTxMode:
      paint_tx_mode = GetInteger(attr::TxMode, 0);
      break;
    case op::SetSourceTxMode:
      source_tx_mode = GetInteger(attr::TxMode, 0);
      break;
    case op::SetPenWidth:
      // A missing width keeps the current one.
      pen_width = GetReal(attr::PenWidth, pen_width);
      break;
    case op::SetROP:
      rop3 = GetInteger(attr::ROP3, rop3);
      break;
    default:
      break;
  }
}

}  // namespace tessara::pclxl
