// The PCL XL stream parser: tokenises the byte-coded stream (little-endian
// binding) into attribute values, attribute ids, operators and embedded
// data, and runs each operator with the attributes given to it.  The base
// operator step copies the attributes into named state fields; the drawing
// interpreter (pxl_render.h) overrides it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::pclxl {

// Operator bytes used by name.
namespace op {
constexpr uint8_t BeginSession = 0x41, EndSession = 0x42, BeginPage = 0x43, EndPage = 0x44;
constexpr uint8_t BeginFontHeader = 0x4F, ReadFontHeader = 0x50, EndFontHeader = 0x51;
constexpr uint8_t BeginChar = 0x52, ReadChar = 0x53, EndChar = 0x54, RemoveFont = 0x55;
constexpr uint8_t BeginStream = 0x5B, ReadStream = 0x5C, EndStream = 0x5D, ExecStream = 0x5E, RemoveStream = 0x5F;
constexpr uint8_t PopGS = 0x60, PushGS = 0x61, SetClipReplace = 0x62, SetBrushSource = 0x63;
constexpr uint8_t SetCharAngle = 0x64, SetCharScale = 0x65, SetCharShear = 0x66, SetClipIntersect = 0x67;
constexpr uint8_t SetClipRectangle = 0x68, SetClipToPage = 0x69, SetColorSpace = 0x6A, SetCursor = 0x6B;
constexpr uint8_t SetCursorRel = 0x6C, SetFillMode = 0x6E, SetFont = 0x6F, SetLineDash = 0x70, SetLineCap = 0x71;
constexpr uint8_t SetLineJoin = 0x72, SetMiterLimit = 0x73, SetPageOrigin = 0x75, SetPageRotation = 0x76;
constexpr uint8_t SetPageScale = 0x77, SetPaintTxMode = 0x78, SetPenSource = 0x79, SetPenWidth = 0x7A;
constexpr uint8_t SetROP = 0x7B, SetSourceTxMode = 0x7C, SetClipMode = 0x7F, SetPathToClip = 0x80, CloseSubPath = 0x84;
constexpr uint8_t NewPath = 0x85, PaintPath = 0x86, ArcPath = 0x91, BezierPath = 0x93, BezierRelPath = 0x95;
constexpr uint8_t Chord = 0x96, ChordPath = 0x97, Ellipse = 0x98, EllipsePath = 0x99, LinePath = 0x9B;
constexpr uint8_t LineRelPath = 0x9D, Pie = 0x9E, PiePath = 0x9F, Rectangle = 0xA0, RectanglePath = 0xA1;
constexpr uint8_t RoundRectangle = 0xA2, RoundRectanglePath = 0xA3, Text = 0xA8;
constexpr uint8_t BeginImage = 0xB0, ReadImage = 0xB1, EndImage = 0xB2, BeginRastPattern = 0xB3;
constexpr uint8_t ReadRastPattern = 0xB4, EndRastPattern = 0xB5, BeginScan = 0xB6, EndScan = 0xB8, ScanLineRel = 0xB9;
}  // namespace op

// Attribute ids used by name.
namespace attr {
constexpr int PaletteDepth = 2, ColorSpace = 3, NullBrush = 4, NullPen = 5, PaletteData = 6;
constexpr int PatternSelectID = 8, GrayLevel = 9, RGBColor = 11, NewDestinationSize = 13;
constexpr int MediaSize = 37, CustomMediaSize = 47, CustomMediaSizeUnits = 48, Orientation = 40, PageAngle = 41, PageOrigin = 42;
constexpr int PageScale = 43, ROP3 = 44, TxMode = 45, ArcDirection = 65, BoundingBox = 66, DashOffset = 67;
constexpr int EllipseDimension = 68, EndPoint = 69, FillMode = 70, LineCapStyle = 71, LineJoinStyle = 72;
constexpr int MiterLength = 73, LineDashStyle = 74, PenWidth = 75, Point = 76, NumberOfPoints = 77;
constexpr int SolidLine = 78, StartPoint = 79, PointType = 80, ControlPoint1 = 81, ControlPoint2 = 82;
constexpr int ClipRegion = 83, ClipMode = 84, ColorDepth = 98, BlockHeight = 99, ColorMapping = 100;
constexpr int CompressMode = 101, DestinationSize = 103, PatternPersistence = 104, PatternDefineID = 105;
constexpr int SourceHeight = 107, SourceWidth = 108, StartLine = 109, PadBytesMultiple = 110;
constexpr int NumberOfScanLines = 115, StreamName = 139, StreamDataLength = 140;
constexpr int Measure = 134, UnitsPerMeasure = 137, CharAngle = 161, CharCode = 162, CharScale = 164;
constexpr int CharSize = 166, FontHeaderLength = 167, FontName = 168, FontFormat = 169, SymbolSet = 170;
constexpr int TextData = 171, XSpacingData = 175, YSpacingData = 176;
}  // namespace attr

// Largest value, array or embedded-data block the parser keeps; larger ones
// are stepped over and their operator reports error 6.
inline constexpr uint32_t kMaxPxlData = 64u << 20;
// Font names and palettes are kept to these lengths (a palette's 256 RGB
// entries; names far longer than any font's), since the graphics states
// PushGS keeps copy them.
inline constexpr size_t kMaxFontName = 255;
inline constexpr size_t kMaxPalette = 768;

// Streams played inside streams: how deep they may nest, and how many
// operators and bytes all the plays of one interpreter may take (a stream
// that plays itself or fans out must not run without end).
inline constexpr int kMaxStreamDepth = 32;
inline constexpr uint64_t kMaxPlayedOperators = uint64_t(16) << 20;
inline constexpr uint64_t kMaxPlayedBytes = uint64_t(1) << 30;

// Name of an operator byte for the log ("PXL not implemented: ..."); its
// decimal number when the protocol defines none.
std::string PxlOperatorName(uint8_t op);

struct pxl_point {
  double x = 0, y = 0;
};

class pxl_obj {
 public:
  pxl_obj();
  virtual ~pxl_obj() = default;
  pxl_obj(const pxl_obj&) = delete;
  pxl_obj& operator=(const pxl_obj&) = delete;

  // Consumes the bytes and answers how many it took: all of them, or up to
  // and including a universal exit (the caller reads what follows it, PJL
  // as a rule, and hands a new stream back).  Partial tokens are kept.
  size_t Parse(std::string_view data);
  // True right after Parse stopped at a universal exit.
  bool AtUniversalExit() const { return at_exit_; }
  // Back to the stream header, with no partial token.
  void Reset();

  // Collects the operator's attributes into the operator state.
  virtual void ExecuteOperator();
  virtual void ReportNotImplemented(uint8_t op);
  // Numbered errors (see the codes in pxl_parser.cpp); nothing by default.
  virtual void Error(int code);

  // ---- attribute getters (a missing attribute gives the default; one of
  // an unusable type reports error 13 or 14 and gives the default) ----
  bool Given(int id) const;
  // True when a given attribute is an array (a name, for instance).
  bool GivenAsArray(int id) const;
  int64_t GetInteger(int id, int64_t fallback = -32000);
  double GetReal(int id, double fallback = -32000);
  // Integer and real points and boxes of any numeric element type.
  bool GetPoint(int id, pxl_point& out);
  bool GetBox(int id, pxl_point& first, pxl_point& second);
  bool GetColor(int id, uint8_t& r, uint8_t& g, uint8_t& b);
  std::string GetString(int id);
  std::vector<int64_t> GetIntegerArray(int id);
  // The embedded data read as n numbers of kind 0 ubyte, 1 sbyte, 2 uint16,
  // 3 sint16 (little-endian); fewer when the data is short.
  std::vector<int64_t> GetEmbeddedArray(size_t n, int kind) const;

  // The raw little-endian bytes of a given attribute (null when not given).
  const std::string* AttributeBytes(int id) const { return Given(id) ? &attrs_[size_t(id)].bytes : nullptr; }
  uint8_t CurrentOperator() const { return operator_; }
  const std::string& EmbeddedData() const { return data_; }

  // Lowers (or raises) what nested plays may take in all.
  void SetPlayBudget(uint64_t operators, uint64_t bytes) {
    play_operators_left_ = operators;
    play_bytes_left_ = bytes;
  }

  // Plays `bytes` (operators and their attributes, with or without a stream
  // header line) in the current state, as if they stood here in the stream;
  // the token being read around them is kept.  False, with nothing played,
  // when plays nest too deep or the budget is spent; a play that spends the
  // budget stops there.  `bytes` must outlive the play and must not be
  // the parser's own (EmbeddedData, for one).
  bool PlayNested(std::string_view bytes);
  int PlayDepth() const { return depth_; }

 protected:
  // ---- operator state (what the base step reads) ----
  pxl_point units_per_measure{-32000, -32000};
  int64_t measure = -32000;
  int64_t color_space = -32000;
  std::string palette;
  std::string font_name;  // last FontName given (trailing blanks and controls removed for SetFont)
  double char_size = -32000, char_angle = 0;
  pxl_point char_scale{1, 1};
  pxl_point cursor{0, 0};
  int64_t fill_mode = 0;
  double pen_width = -32000;
  pxl_point page_origin{0, 0};
  int64_t paint_tx_mode = 0, source_tx_mode = 0, rop3 = 252;

 private:
  struct value {
    std::string bytes;
    uint8_t type = 0;
    uint32_t count = 0;
    bool given = false;
  };
  void run_operator();
  void clear_attributes();
  const value* typed(int id, std::initializer_list<uint8_t> types, int error);
  // Reads element i of a value as a number (any numeric type).
  static double element(const value& v, size_t i);

  uint8_t state_ = 0;
  bool at_exit_ = false;
  uint8_t operator_ = 0;
  uint8_t type_ = 0;
  uint8_t length_type_ = 0;
  std::string acc_;
  uint32_t count_ = 0;
  uint64_t wanted_ = 0;
  bool discard_ = false;  // the value is too large: stepped over, not kept
  bool dropped_ = false;  // the current operator's data was stepped over
  std::array<value, 180> attrs_{};
  std::vector<int> given_;
  std::string data_;
  int depth_ = 0;
  uint64_t play_operators_left_ = kMaxPlayedOperators;
  uint64_t play_bytes_left_ = kMaxPlayedBytes;
  bool play_spent_ = false;
};

}  // namespace tessara::pclxl
