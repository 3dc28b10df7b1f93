#include "engine/snmp/snmp_ber.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessara::snmp {

namespace {

constexpr std::size_t kMaxOidArcs = 128;
// Answers stay within one unfragmented UDP datagram.
constexpr std::size_t kMaxResponse = 1400;
constexpr std::int32_t kMaxBulkRepetitions = 32;

// Reads tag-length-value items from a byte range; every length is checked
// against what is left.
struct reader {
  std::string_view s;
  std::size_t pos = 0;

  bool item(std::uint8_t& tag, std::string_view& content) {
    if (pos >= s.size()) return false;
    tag = static_cast<std::uint8_t>(s[pos++]);
    if ((tag & 0x1F) == 0x1F || pos >= s.size()) return false;  // multi-byte tags are never used here
    std::size_t len = static_cast<std::uint8_t>(s[pos++]);
    if (len & 0x80) {
      const std::size_t n = len & 0x7F;
      if (n == 0 || n > 4 || s.size() - pos < n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(s[pos++]);
    }
    if (len > s.size() - pos) return false;
    content = s.substr(pos, len);
    pos += len;
    return true;
  }
  bool expect(std::uint8_t want, std::string_view& content) {
    std::uint8_t tag = 0;
    return item(tag, content) && tag == want;
  }
  bool done() const { return pos == s.size(); }
};

bool decode_integer(std::string_view c, std::int32_t& out) {
  if (c.empty() || c.size() > 5) return false;
  std::int64_t v = static_cast<std::int8_t>(c[0]);
  for (std::size_t i = 1; i < c.size(); ++i) v = v * 256 + static_cast<std::uint8_t>(c[i]);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool decode_oid(std::string_view c, oid& out) {
  out.clear();
  std::uint64_t v = 0;
  std::size_t bytes = 0;
  for (char ch : c) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (++bytes > 5) return false;
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (out.empty()) {
      // The first number holds the first two arcs.
      const std::uint64_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
      if (v - first * 40 > std::numeric_limits<std::uint32_t>::max()) return false;
      out.push_back(static_cast<std::uint32_t>(first));
      out.push_back(static_cast<std::uint32_t>(v - first * 40));
    } else {
      if (v > std::numeric_limits<std::uint32_t>::max() || out.size() >= kMaxOidArcs) return false;
      out.push_back(static_cast<std::uint32_t>(v));
    }
    v = 0;
    bytes = 0;
  }
  return bytes == 0 && !out.empty();
}

void put_length(std::string& out, std::size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  out += static_cast<char>(0x80 | bytes.size());
  out += bytes;
}

std::string tlv(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  put_length(out, content.size());
  out += content;
  return out;
}

void put_base128(std::string& out, std::uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v > 0);
  while (n > 1) out += static_cast<char>(buf[--n] | 0x80);
  out += buf[0];
}

std::string encode_oid(const oid& o) {
  std::string out;
  if (o.size() < 2) return std::string(1, '\0');  // 0.0
  put_base128(out, std::uint64_t{o[0]} * 40 + o[1]);
  for (std::size_t i = 2; i < o.size(); ++i) put_base128(out, o[i]);
  return out;
}

bool starts_with(const oid& o, const oid& prefix) {
  return o.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), o.begin());
}

// --- The printer's answers ------------------------------------------------------

struct entry {
  oid name;
  bool any_instance;  // every instance of the column gives the same value
  std::uint8_t type;
  std::string value;
};

const std::vector<entry>& answers() {
  static const std::vector<entry> table = [] {
    const std::string id =
        "MFG:Hewlett-Packard;CMD:PJL,MLC,PCL,POSTSCRIPT,PCLXL,PJL;MDL:HP Color LaserJet 4550 ;CLS:PRINTER;"
        "DES:Hewlett-Packard Color LaserJet 4550;";
    std::vector<entry> t = {
        {ParseOid("1.3.6.1.2.1.1.1.0"), false, ber_octet_string, "Tessara Listener"},
        {ParseOid("1.3.6.1.2.1.25.3.2.1.3.1"), false, ber_octet_string, "HP Color LaserJet 4550"},
        {ParseOid("1.3.6.1.2.1.25.3.2.1.5.1"), true, ber_integer, EncodeInteger(2)},   // device running
        {ParseOid("1.3.6.1.2.1.25.3.5.1.1.1"), true, ber_integer, EncodeInteger(3)},   // printer idle
        {ParseOid("1.3.6.1.2.1.25.3.5.1.2.1"), true, ber_octet_string, std::string(1, '\0')},  // no error
        {ParseOid("1.3.6.1.2.1.43.5.1.1.1.1"), false, ber_integer, EncodeInteger(1235)},
        {ParseOid("1.3.6.1.4.1.11.2.3.9.1.1.2.1.0"), false, ber_integer, EncodeInteger(0)},
        {ParseOid("1.3.6.1.4.1.11.2.3.9.1.1.7.0"), false, ber_octet_string, id},
        {ParseOid("1.3.6.1.4.1.11.2.4.3.5.7.0"), false, ber_integer, EncodeInteger(1)},
        {ParseOid("1.3.6.1.4.1.11.4.3.5.7.0"), false, ber_integer, EncodeInteger(1)},
    };
    std::sort(t.begin(), t.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

// Identifiers below these are the printer's own: unknown ones there are
// missing objects rather than foreign ones.
bool in_printer_subtrees(const oid& o) {
  static const oid roots[] = {ParseOid("1.3.6.1.2.1.25"), ParseOid("1.3.6.1.2.1.43"), ParseOid("1.3.6.1.4.1.11")};
  return std::any_of(std::begin(roots), std::end(roots), [&](const oid& r) { return starts_with(o, r); });
}

const entry* find_exact(const oid& o) {
  for (const auto& e : answers()) {
    if (o == e.name) return &e;
    if (e.any_instance && o.size() == e.name.size() && std::equal(e.name.begin(), e.name.end() - 1, o.begin()))
      return &e;
  }
  return nullptr;
}

const entry* find_next(const oid& o) {
  for (const auto& e : answers())
    if (o < e.name) return &e;
  return nullptr;
}

std::int64_t integer_value(std::string_view c) {
  std::int32_t v = 0;
  decode_integer(c, v);
  return v;
}

void log_value(std::vector<log_line>& log, const entry& e) {
  if (e.type == ber_integer) log.push_back({"SNMP response: " + std::to_string(integer_value(e.value)), {}});
  else log.push_back({"SNMP response: ", e.value});
}

const char* pdu_word(std::uint8_t type) {
  switch (type) {
    case pdu_get: return "GET";
    case pdu_get_next: return "GETNEXT";
    case pdu_get_bulk: return "GETBULK";
    default: return "SET";
  }
}

}  // namespace

std::string EncodeInteger(std::int64_t v) {
  std::string out;
  for (;;) {
    out.insert(out.begin(), static_cast<char>(v & 0xFF));
    const std::int64_t rest = v >> 8;  // arithmetic: the sign is kept
    const bool sign = (out[0] & 0x80) != 0;
    if ((rest == 0 && !sign) || (rest == -1 && sign)) break;
    v = rest;
  }
  return out;
}

std::string OidText(const oid& o) {
  std::string out;
  for (std::size_t i = 0; i < o.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(o[i]);
  }
  return out;
}

oid ParseOid(std::string_view dotted) {
  oid out;
  std::size_t at = 0;
  while (at <= dotted.size()) {
    std::size_t dot = std::min(dotted.find('.', at), dotted.size());
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(dotted.data() + at, dotted.data() + dot, v);
    if (ec != std::errc() || p != dotted.data() + dot || dot == at) return {};
    out.push_back(v);
    at = dot + 1;
  }
  return out;
}

bool DecodeMessage(std::string_view datagram, message& out) {
  reader top{datagram};
  std::string_view body, c;
  if (!top.expect(ber_sequence, body) || !top.done()) return false;
  reader r{body};
  if (!r.expect(ber_integer, c) || !decode_integer(c, out.version) || (out.version != 0 && out.version != 1))
    return false;
  if (!r.expect(ber_octet_string, c)) return false;
  out.community.assign(c);
  std::string_view pdu;
  if (!r.item(out.pdu_type, pdu) || !r.done()) return false;
  reader p{pdu};
  if (!p.expect(ber_integer, c) || !decode_integer(c, out.request_id)) return false;
  if (!p.expect(ber_integer, c) || !decode_integer(c, out.error_status)) return false;
  if (!p.expect(ber_integer, c) || !decode_integer(c, out.error_index)) return false;
  std::string_view list;
  if (!p.expect(ber_sequence, list) || !p.done()) return false;
  out.bindings.clear();
  for (reader l{list}; !l.done();) {
    std::string_view vb;
    if (!l.expect(ber_sequence, vb)) return false;
    reader b{vb};
    var_bind bind;
    if (!b.expect(ber_oid, c) || !decode_oid(c, bind.name)) return false;
    std::string_view value;
    if (!b.item(bind.type, value) || !b.done()) return false;
    bind.value.assign(value);
    out.bindings.push_back(std::move(bind));
  }
  return true;
}

std::string EncodeMessage(const message& m) {
  std::string list;
  for (const auto& b : m.bindings) list += tlv(ber_sequence, tlv(ber_oid, encode_oid(b.name)) + tlv(b.type, b.value));
  std::string pdu = tlv(ber_integer, EncodeInteger(m.request_id)) + tlv(ber_integer, EncodeInteger(m.error_status)) +
                    tlv(ber_integer, EncodeInteger(m.error_index)) + tlv(ber_sequence, list);
  return tlv(ber_sequence, tlv(ber_integer, EncodeInteger(m.version)) + tlv(ber_octet_string, m.community) +
                               tlv(m.pdu_type, pdu));
}

std::string AnswerRequest(std::string_view datagram, const std::string& source, std::vector<log_line>& log) {
  message req;
  if (!DecodeMessage(datagram, req)) return {};
  const bool v1 = req.version == 0;
  const std::uint8_t type = req.pdu_type;
  if (type != pdu_get && type != pdu_get_next && type != pdu_set && !(type == pdu_get_bulk && !v1)) return {};
  if (req.bindings.empty()) return {};

  message resp;
  resp.version = req.version;
  resp.community = req.community;
  resp.pdu_type = pdu_response;
  resp.request_id = req.request_id;
  // The first failing binding of a v1 request fails the whole answer, which
  // then carries the request's bindings back unchanged.
  auto fail = [&](std::int32_t status, std::size_t index) {
    resp.error_status = status;
    resp.error_index = static_cast<std::int32_t>(index + 1);
    resp.bindings = req.bindings;
  };
  auto answer = [&](const oid& asked, bool next, std::size_t index) -> const entry* {
    const entry* e = next ? find_next(asked) : find_exact(asked);
    if (e) {
      log_value(log, *e);
      resp.bindings.push_back({next ? e->name : asked, e->type, e->value});
      return e;
    }
    log.push_back({"SNMP unknown", {}});
    if (v1) {
      // Outside the printer's subtrees a GET is echoed as it came.
      if (next || in_printer_subtrees(asked)) fail(2, index);
      else resp.bindings.push_back(req.bindings[index]);
    } else {
      resp.bindings.push_back({asked, next ? end_of_mib_view : no_such_object, {}});
    }
    return nullptr;
  };

  for (std::size_t i = 0; i < req.bindings.size(); ++i)
    log.push_back({"SNMP request from " + source + ": " + pdu_word(type) + " " + OidText(req.bindings[i].name), {}});

  if (type == pdu_set) {
    // Nothing here can be changed.
    fail(v1 ? 2 : 17, 0);
  } else if (type == pdu_get_bulk) {
    const std::size_t n = req.bindings.size();
    const std::size_t non_repeaters = static_cast<std::size_t>(std::clamp<std::int32_t>(req.error_status, 0, static_cast<std::int32_t>(n)));
    const std::int32_t repetitions = std::clamp(req.error_index, 0, kMaxBulkRepetitions);
    for (std::size_t i = 0; i < non_repeaters; ++i) answer(req.bindings[i].name, true, i);
    std::vector<oid> cursor;
    for (std::size_t i = non_repeaters; i < n; ++i) cursor.push_back(req.bindings[i].name);
    for (std::int32_t round = 0; round < repetitions && !cursor.empty(); ++round) {
      bool any = false;
      for (std::size_t j = 0; j < cursor.size(); ++j) {
        const entry* e = answer(cursor[j], true, non_repeaters + j);
        if (e) {
          cursor[j] = e->name;
          any = true;
        }
      }
      if (!any) break;
      if (EncodeMessage(resp).size() > kMaxResponse) {
        // Whole rounds only: drop the one that went over.
        resp.bindings.resize(resp.bindings.size() - cursor.size());
        break;
      }
    }
  } else {
    for (std::size_t i = 0; i < req.bindings.size() && resp.error_status == 0; ++i)
      answer(req.bindings[i].name, type == pdu_get_next, i);
  }
  std::string out = EncodeMessage(resp);
  if (out.size() > kMaxResponse && type != pdu_get_bulk) {
    // tooBig: v1 sends the request's bindings back, v2c none.
    fail(1, 0);
    resp.error_index = 0;
    if (!v1) resp.bindings.clear();
    out = EncodeMessage(resp);
  }
  return out;
}

}  // namespace tessara::snmp
