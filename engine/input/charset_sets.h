// The sets the system has no code page for: MARC-8 (USMARC with its ANSEL
// diacritics), CCCII, T160E, the ISO 8859 tables and the named tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/input/charset.h"

namespace tessara::input {

char32_t T160eToUnicode(int n, int m);
std::string EncodeT160e(char32_t c);

// A MARC-8 sequence: diacritic bytes followed by their base byte.
char32_t DecodeUsmarcSequence(std::string_view sequence);
std::string EncodeUsmarc(char32_t c);

char32_t CcciiToUnicode(unsigned char b1, unsigned char b2, unsigned char b3, bool digits);
std::string EncodeCccii(char32_t c, bool eight_bit);
int CcciiDigitValue(unsigned char c);
unsigned char CcciiDigitChar(int value);

// `part` 2-9 for ISO 8859-2 to -9, 11 for ISO 8859-15, 10 for the custom table.
char32_t IsoTableToUnicode(int part, unsigned char byte);
std::string EncodeIsoTable(int part, char32_t c);

// Decoding through the job's translation table `slot` (1 or 2) or through a
// named table: the same answers as DecodeCharInSet.
int DecodeInJobTable(const std::string& table_name, int slot, std::string_view sequence, char32_t& out);
int DecodeInNamedTable(const std::string& table_name, std::string_view sequence, char32_t& out);

// A decoder of G0/G1 byte streams that keeps an unfinished sequence from one
// piece of input to the next. Undecodable bytes come out as U+FFFD.
class named_set_decoder {
 public:
  named_set_decoder(cp_named_type g0, cp_named_type g1) : g0_(std::move(g0)), g1_(std::move(g1)) {}
  void set_g0(cp_named_type g) { g0_ = std::move(g); }
  void set_g1(cp_named_type g) { g1_ = std::move(g); }
  const cp_named_type& g0() const { return g0_; }
  const cp_named_type& g1() const { return g1_; }
  // Appends the UTF-8 text of the bytes; `final` ends a pending sequence.
  void decode(std::string_view bytes, std::string& out, bool final);
  bool pending() const { return !sequence_.empty(); }

 private:
  void emit(char32_t c, std::string& out);
  cp_named_type g0_, g1_;
  std::string sequence_;
};

}  // namespace tessara::input
