// Reading ini files through the item tables, and setting one item by name.
#include "engine/shell/settings.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "engine/shell/ini_file.h"
#include "engine/shell/util.h"

namespace tessara::shell {

namespace {

// Merges several lambdas into one visitor, for the std::visit in FormatIniItem.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets overloaded{...} take the types of its lambdas.
template <class... F>
overloaded(F...) -> overloaded<F...>;

void fill_hex_block(std::span<std::uint8_t> block, std::string_view text) {
  // The block is zeroed first, so a short value leaves zeros after it. Bytes past the block are
  // dropped: six hex pairs in a four-byte block keep the first four bytes.
  std::fill(block.begin(), block.end(), 0);
  std::string bytes = HexPairsToBytes(text);
  std::size_t n = std::min(bytes.size(), block.size());  // never past the block
  std::memcpy(block.data(), bytes.data(), n);
}

// Reads a comma list of numbers into bytes: "1,2,300" gives 1, 2, 44, since 300 is cut to 8 bits.
// A field that is not a number stores 0. An empty field ends the list, so "1,,2" stores only 1.
// Entries past the block are dropped, and the rest of the block stays zero.
void fill_byte_list(std::span<std::uint8_t> block, std::string_view text) {
  std::fill(block.begin(), block.end(), 0);
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t comma = text.find(',');
    std::string_view field = text.substr(0, comma);
    if (field.empty()) break;
    auto v = parse_integer(field);
    block[i++] = static_cast<std::uint8_t>(v ? *v : 0);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

std::string format_byte_list(std::span<const std::uint8_t> block) {
  std::string out;
  for (std::uint8_t b : block) {
    // A zero byte ends the list, so a 0 in the middle of the block cuts it off, and a block that
    // starts with 0 gives "".
    if (b == 0) break;
    if (!out.empty()) out += ',';
    out += std::to_string(b);
  }
  return out;
}

void fill_zstring(std::span<char> block, std::string_view text) {
  if (block.empty()) return;
  std::fill(block.begin(), block.end(), '\0');
  // At most size-1 characters are copied, so the block always ends in '\0': "abcdef" in four chars
  // gives "abc". An empty block is left as it was.
  std::size_t n = std::min(text.size(), block.size() - 1);
  std::memcpy(block.data(), text.data(), n);
}

// The text is "text,first,b0,b1,b2,second", for example "A,1,2,3,4,5". Every number must parse, or
// nothing is returned; the three bytes are cut to 8 bits.
std::optional<IniRecord> parse_record(std::string_view text) {
  IniRecord r;
  std::string t(text);
  r.text = ShortString(ExtractField(t, 1, ','));
  auto a = parse_int32(ExtractField(t, 2, ','));
  auto b0 = parse_integer(ExtractField(t, 3, ','));
  auto b1 = parse_integer(ExtractField(t, 4, ','));
  auto b2 = parse_integer(ExtractField(t, 5, ','));
  auto c = parse_int32(ExtractField(t, 6, ','));
  if (!a || !b0 || !b1 || !b2 || !c) return std::nullopt;
  r.first = *a;
  r.bytes = {static_cast<std::uint8_t>(*b0), static_cast<std::uint8_t>(*b1), static_cast<std::uint8_t>(*b2)};
  r.second = *c;
  return r;
}

std::string format_real(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars gives the shortest text that reads back as the same double; when it fails, the text
  // is "0".
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// Entries of a default text "n=text|n=text".
void merge_list_entry(int_string_array& list, std::int32_t number, std::string text) {
  // An entry with the same number gets the new text. A new number is appended, so entries stay in
  // the order their numbers first appeared.
  for (auto& e : list)
    if (e.number == number) {
      e.text = std::move(text);
      return;
    }
  list.push_back(int_string{number, std::move(text)});
}

// The text between the first and the second "=" of "n=text".
void merge_list_text(int_string_array& list, std::string_view entries) {
  // For example, "1=A=x|2=B" gives 1:"A" and 2:"B". An entry without '=', or with no number before
  // it, is skipped.
  int count = CountFields(entries, '|');
  for (int i = 1; i <= count; ++i) {
    std::string entry = ExtractField(entries, i, '|');
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto n = parse_int32(std::string_view(entry).substr(0, eq));
    if (!n) continue;
    std::string rest = entry.substr(eq + 1);
    merge_list_entry(list, *n, rest.substr(0, rest.find('=')));
  }
}

// One integer-like value from the file, or the default when it is no number.
// nullopt when neither is a number: the item is left alone.
std::optional<std::int64_t> int_or_default(const std::optional<std::string>& value, std::string_view def) {
  // A file value that is a number is used. Otherwise the default text is parsed: value "abc" with
  // default "5" gives 5.
  if (value)
    if (auto v = parse_integer(*value)) return v;
  return parse_integer(def);
}

std::optional<double> real_or_default(const std::optional<std::string>& value, std::string_view def) {
  if (value)
    if (auto v = parse_real(*value)) return v;
  return parse_real(def);
}

template <class T>
void store_int(T* target, std::optional<std::int64_t> v) {
  // The value is cast to T, so out-of-range values wrap: 70000 in an int16_t becomes 4464.
  if (v) *target = static_cast<T>(*v);
}

// Applies one table item from the loaded file to its target. With only_present, an item that has
// no key in the file keeps its current value instead of taking the default.
class ItemReader {
 public:
  ItemReader(const IniFile& ini, bool only_present) : ini_(ini), only_present_(only_present) {}

  void read(const ini_item_type& item) {
    // An item whose section index is out of range, or whose kind does not match its target, is
    // skipped, so the std::get calls below always find their type.
    if (item.section >= kIniSectionCount || !ini_target_fits(item)) return;
    // section_ views the table's section name and is used by present() and by the kinds that read
    // several keys.
    section_ = IniSectionNames[item.section];
    if (only_present_ && !present(item)) return;
    const std::string_view key = item.key, def = item.default_text;
    const auto value = ini_.value(section_, key);
    switch (item.kind) {
      case ik_char: {
        char* t = std::get<char*>(item.target);
        // An empty value in the file also falls back to the default, and an empty result stores
        // '\0'.
        std::string_view v = value && !value->empty() ? std::string_view(*value) : def;
        *t = v.empty() ? '\0' : v[0];
        break;
      }
      case ik_int32:
      case ik_int32_hexdef:
        store_int(std::get<std::int32_t*>(item.target), int_or_default(value, def));
        break;
      case ik_int16:
        store_int(std::get<std::int16_t*>(item.target), int_or_default(value, def));
        break;
      case ik_uint16:
        store_int(std::get<std::uint16_t*>(item.target), int_or_default(value, def));
        break;
      case ik_uint16_array: {
        auto span = std::get<std::span<std::uint16_t>>(item.target);
        // The elements are the keys key0, key1 and so on. With only_present, a missing element
        // keeps its value; otherwise each missing element takes the default.
        for (std::size_t i = 0; i < span.size(); ++i) {
          auto v = ini_.value(section_, std::string(key) + std::to_string(i));
          if (only_present_ && !v) continue;
          store_int(&span[i], int_or_default(v, def));
        }
        break;
      }
      case ik_byte:
      case ik_pcl_mode:
        store_int(std::get<std::uint8_t*>(item.target), int_or_default(value, def));
        break;
      case ik_boolean:
        if (auto v = int_or_default(value, def)) *std::get<bool*>(item.target) = *v != 0;
        break;
      case ik_real:
        if (auto v = real_or_default(value, def)) *std::get<double*>(item.target) = *v;
        break;
      case ik_short_string:
        *std::get<std::string*>(item.target) = ShortString(value ? *value : def);
        break;
      case ik_long_string:
        *std::get<std::string*>(item.target) = value ? *value : std::string(def);
        break;
      case ik_password:
        *std::get<std::string*>(item.target) = ShortString(HexPairsToBytes(value ? *value : def));
        break;
      case ik_hex_string:
        *std::get<std::string*>(item.target) = HexPairsToBytes(value ? *value : def);
        break;
      case ik_hex_block:
        fill_hex_block(std::get<std::span<std::uint8_t>>(item.target), value ? *value : def);
        break;
      case ik_byte_list:
        fill_byte_list(std::get<std::span<std::uint8_t>>(item.target), value ? *value : def);
        break;
      case ik_zstring:
        fill_zstring(std::get<std::span<char>>(item.target), value ? *value : def);
        break;
      case ik_point: {
        auto* p = std::get<IniPoint*>(item.target);
        // One default text serves for every coordinate of a point or rectangle.
        store_int(&p->x, int_or_default(ini_.value(section_, std::string(key) + "_x"), def));
        store_int(&p->y, int_or_default(ini_.value(section_, std::string(key) + "_y"), def));
        break;
      }
      case ik_rect: {
        auto* r = std::get<IniRect*>(item.target);
        store_int(&r->top, int_or_default(ini_.value(section_, std::string(key) + "_top"), def));
        store_int(&r->left, int_or_default(ini_.value(section_, std::string(key) + "_left"), def));
        store_int(&r->bottom, int_or_default(ini_.value(section_, std::string(key) + "_bottom"), def));
        store_int(&r->right, int_or_default(ini_.value(section_, std::string(key) + "_right"), def));
        break;
      }
      case ik_record:
        // A value found in the file is parsed alone; the default is parsed only when the key is
        // missing. When the parse fails, the target is left as it was.
        if (auto r = parse_record(value ? *value : def)) *std::get<IniRecord*>(item.target) = *r;
        break;
      case ik_section_list: {
        auto* list = std::get<int_string_array*>(item.target);
        // A full read rebuilds the list from the default text. A read of present keys only merges
        // the file's entries into the current list.
        if (!only_present_) {
          list->clear();
          merge_list_text(*list, def);
        }
        if (const auto* s = ini_.find_section(section_))
          for (const auto& e : s->entries) {
            // Entries are keys made of the item key followed by a number. With key "Item",
            // "Item3=Text=x" sets entry 3 to "Text". Keys with a suffix that is not a number are
            // skipped.
            if (!istarts_with(e.key, key)) continue;
            auto n = parse_int32(std::string_view(e.key).substr(key.size()));
            if (!n) continue;
            merge_list_entry(*list, *n, e.value.substr(0, e.value.find('=')));
          }
        break;
      }
      default:
        break;
    }
  }

 private:
  // Decides whether the file holds the item. The plain key counts for every kind. A point or
  // rectangle needs all of its suffixed keys, and a list or array needs any key that starts with
  // the item key.
  bool present(const ini_item_type& item) const {
    const std::string k(item.key);
    if (ini_.has_key(section_, k)) return true;
    switch (item.kind) {
      case ik_point:
        return ini_.has_key(section_, k + "_X") && ini_.has_key(section_, k + "_Y");
      case ik_rect:
        return ini_.has_key(section_, k + "_LEFT") && ini_.has_key(section_, k + "_RIGHT") &&
               ini_.has_key(section_, k + "_TOP") && ini_.has_key(section_, k + "_BOTTOM");
      case ik_section_list:
      case ik_uint16_array:
        for (const auto& key : ini_.keys(section_))
          if (istarts_with(key, k)) return true;
        return false;
      default:
        return false;
    }
  }

  const IniFile& ini_;
  bool only_present_;
  std::string_view section_;
};

// A whole number into an integer field of type T.
template <class T>
bool set_whole(const IniTarget& target, std::string_view value, bool apply) {
  // A value that is not a whole number fails, even when only checking. An accepted value is
  // narrowed to T when it is stored.
  auto v = parse_integer(value);
  if (!v) return false;
  if (apply) *std::get<T*>(target) = static_cast<T>(*v);
  return true;
}

// Converts a value given by name and stores it; with `apply` false only
// checks that it converts.  False when a number was needed and none given.
bool set_item(const ini_item_type& item, std::string_view value, bool apply) {
  // A target that does not match the kind gives false, which SetTableKey reports as bad_value.
  if (!ini_target_fits(item)) return false;
  switch (item.kind) {
    case ik_char:
      // An empty value is accepted but changes nothing.
      if (apply && !value.empty()) *std::get<char*>(item.target) = value[0];
      return true;
    case ik_int32:
    case ik_int32_hexdef:
      return set_whole<std::int32_t>(item.target, value, apply);
    case ik_int16:
      return set_whole<std::int16_t>(item.target, value, apply);
    case ik_uint16:
      return set_whole<std::uint16_t>(item.target, value, apply);
    case ik_uint16_array: {
      auto v = parse_integer(value);
      if (!v) return false;
      if (apply)
        for (auto& e : std::get<std::span<std::uint16_t>>(item.target)) e = static_cast<std::uint16_t>(*v);
      return true;
    }
    case ik_byte:
    case ik_pcl_mode:
      return set_whole<std::uint8_t>(item.target, value, apply);
    case ik_boolean: {
      // As in the files: a number is true when not zero.  Other non-empty
      // words keep meaning "on".
      bool on = !value.empty();
      // "0" gives off, "7" or "yes" gives on, and "" gives off.
      if (auto v = parse_integer(value)) on = *v != 0;
      if (apply) *std::get<bool*>(item.target) = on;
      return true;
    }
    case ik_real: {
      auto v = parse_real(value);
      if (!v) return false;
      if (apply) *std::get<double*>(item.target) = *v;
      return true;
    }
    case ik_short_string:
      if (apply) *std::get<std::string*>(item.target) = ShortString(value);
      return true;
    case ik_long_string:
      if (apply) *std::get<std::string*>(item.target) = std::string(value);
      return true;
    case ik_password:
      if (apply) *std::get<std::string*>(item.target) = ShortString(HexPairsToBytes(value));
      return true;
    case ik_hex_string:
      if (apply) *std::get<std::string*>(item.target) = HexPairsToBytes(value);
      return true;
    case ik_hex_block:
      if (apply) fill_hex_block(std::get<std::span<std::uint8_t>>(item.target), value);
      return true;
    case ik_byte_list:
      if (apply) fill_byte_list(std::get<std::span<std::uint8_t>>(item.target), value);
      return true;
    case ik_zstring:
      if (apply) fill_zstring(std::get<std::span<char>>(item.target), value);
      return true;
    case ik_point: {
      // By name a point is "x,y".
      std::string v(value);
      // Exactly two fields are needed: "3,4" passes, while "3" and "3,4,5" fail.
      if (CountFields(v, ',') != 2) return false;
      auto x = parse_integer(ExtractField(v, 1, ','));
      auto y = parse_integer(ExtractField(v, 2, ','));
      if (!x || !y) return false;
      if (apply) *std::get<IniPoint*>(item.target) = {static_cast<std::int16_t>(*x), static_cast<std::int16_t>(*y)};
      return true;
    }
    case ik_rect: {
      // By name a rectangle is "left,top,right,bottom".
      std::string v(value);
      // Exactly four fields, each a whole number; each is cut to 16 bits.
      if (CountFields(v, ',') != 4) return false;
      std::int16_t n[4];
      for (int i = 0; i < 4; ++i) {
        auto f = parse_integer(ExtractField(v, i + 1, ','));
        if (!f) return false;
        n[i] = static_cast<std::int16_t>(*f);
      }
      if (apply) *std::get<IniRect*>(item.target) = {n[0], n[1], n[2], n[3]};
      return true;
    }
    case ik_record: {
      auto r = parse_record(value);
      if (!r) return false;
      if (apply) *std::get<IniRecord*>(item.target) = *r;
      return true;
    }
    case ik_section_list:
      // Entries given by name are merged into the existing list rather than replacing it.
      if (apply) merge_list_text(*std::get<int_string_array*>(item.target), value);
      return true;
    default:
      // An unknown kind is rejected.
      return false;
  }
}

}  // namespace

// Matches the item's kind against the alternative its target holds, so every std::get in this file
// finds the type it asks for. Kinds not listed give false.
bool ini_target_fits(const ini_item_type& item) {
  const IniTarget& t = item.target;
  switch (item.kind) {
    case ik_char: return std::holds_alternative<char*>(t);
    case ik_int32:
    case ik_int32_hexdef: return std::holds_alternative<std::int32_t*>(t);
    case ik_int16: return std::holds_alternative<std::int16_t*>(t);
    case ik_uint16: return std::holds_alternative<std::uint16_t*>(t);
    case ik_uint16_array: return std::holds_alternative<std::span<std::uint16_t>>(t);
    case ik_short_string:
    case ik_password:
    case ik_hex_string:
    case ik_long_string: return std::holds_alternative<std::string*>(t);
    case ik_byte:
    case ik_pcl_mode: return std::holds_alternative<std::uint8_t*>(t);
    case ik_boolean: return std::holds_alternative<bool*>(t);
    case ik_real: return std::holds_alternative<double*>(t);
    case ik_hex_block:
    case ik_byte_list: return std::holds_alternative<std::span<std::uint8_t>>(t);
    case ik_point: return std::holds_alternative<IniPoint*>(t);
    case ik_rect: return std::holds_alternative<IniRect*>(t);
    case ik_zstring: return std::holds_alternative<std::span<char>>(t);
    case ik_record: return std::holds_alternative<IniRecord*>(t);
    case ik_section_list: return std::holds_alternative<int_string_array*>(t);
    default: return false;
  }
}

bool ReadIniTable(const std::string& fileName, std::span<const ini_item_type> items, bool onlyPresent) {
  const IniFile ini = IniFile::load(fileName);
  ItemReader reader(ini, onlyPresent);
  for (const auto& item : items) reader.read(item);
  // The answer is true whatever was read. The items are applied one by one in table order, so a
  // later item with the same target overrides an earlier one.
  return true;
}

SetKeyResult SetTableKey(std::span<const ini_item_type> items, std::string_view name, std::string_view value) {
  // Only leading blanks are trimmed; trailing ones stay part of the value.
  const std::string v = TrimLeadingBlanks(value);
  bool matched = false;
  // Check every matching item first so a bad value changes nothing.
  for (const auto& item : items) {
    if (!iequals(item.key, name)) continue;
    matched = true;
    // The first matching item that rejects the value stops the call before anything is stored.
    if (!set_item(item, v, false)) return SetKeyResult::bad_value;
  }
  if (!matched) return SetKeyResult::not_found;
  // The second pass stores into every item with that key, since several items may share a name.
  for (const auto& item : items)
    if (iequals(item.key, name)) set_item(item, v, true);
  return SetKeyResult::set;
}

SetKeyResult SetDefaultsKey(std::string_view name, std::string_view value) {
  return SetTableKey(SettingsTable(), name, value);
}

SetKeyResult SetProfileKey(std::string_view name, std::string_view value) {
  return SetTableKey(ProfileTable(), name, value);
}

// Gives the key/value pairs that write the item back, in the forms ItemReader reads: arrays as
// key0, key1 and so on, points and rectangles with suffixed keys, and lists as key plus number. A
// mismatched item gives no pairs.
std::vector<std::pair<std::string, std::string>> FormatIniItem(const ini_item_type& item) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!ini_target_fits(item)) return out;
  const std::string key(item.key);
  auto one = [&](std::string v) { out.emplace_back(key, std::move(v)); };
  std::visit(overloaded{
                 [&](std::monostate) {},
                 [&](char* c) { one(*c ? std::string(1, *c) : std::string()); },
                 [&](std::int32_t* v) { one(std::to_string(*v)); },
                 [&](std::int16_t* v) { one(std::to_string(*v)); },
                 [&](std::uint16_t* v) { one(std::to_string(*v)); },
                 [&](std::span<std::uint16_t> s) {
                   for (std::size_t i = 0; i < s.size(); ++i) out.emplace_back(key + std::to_string(i), std::to_string(s[i]));
                 },
                 [&](std::string* s) {
                   // Passwords and hex strings are written as hex text, the reverse of their
                   // decoding on read.
                   if (item.kind == ik_password || item.kind == ik_hex_string)
                     one(BytesToHexText(*s));
                   else
                     one(*s);
                 },
                 [&](std::uint8_t* v) { one(std::to_string(*v)); },
                 [&](bool* b) { one(*b ? "1" : "0"); },
                 [&](double* d) { one(format_real(*d)); },
                 [&](std::span<std::uint8_t> s) {
                   // A byte list is written as numbers, while a hex block is written as hex text
                   // of all its bytes, zeros included.
                   if (item.kind == ik_byte_list)
                     one(format_byte_list(s));
                   else
                     one(BytesToHexText(std::string_view(reinterpret_cast<const char*>(s.data()), s.size())));
                 },
                 [&](IniPoint* p) {
                   // These are the lowercase suffixes that ItemReader reads.
                   out.emplace_back(key + "_x", std::to_string(p->x));
                   out.emplace_back(key + "_y", std::to_string(p->y));
                 },
                 [&](IniRect* r) {
                   out.emplace_back(key + "_top", std::to_string(r->top));
                   out.emplace_back(key + "_left", std::to_string(r->left));
                   out.emplace_back(key + "_bottom", std::to_string(r->bottom));
                   out.emplace_back(key + "_right", std::to_string(r->right));
                 },
                 [&](std::span<char> s) { one(std::string(s.data(), strnlen(s.data(), s.size()))); },
                 [&](IniRecord* r) {
                   // The fields are written in the order parse_record reads them back.
                   one(r->text + "," + std::to_string(r->first) + "," + std::to_string(r->bytes[0]) + "," +
                       std::to_string(r->bytes[1]) + "," + std::to_string(r->bytes[2]) + "," +
                       std::to_string(r->second));
                 },
                 [&](int_string_array* list) {
                   // Each entry is written under the key plus its number, which section-list
                   // reading picks up again.
                   for (const auto& e : *list) out.emplace_back(key + std::to_string(e.number), e.text);
                 },
             },
             item.target);
  return out;
}

}  // namespace tessara::shell
