// SNMP v1 and v2c messages in BER: decoding bounded by the datagram, encoding
// of responses, and the answers of the printer the listener poses as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessara::snmp {

using oid = std::vector<std::uint32_t>;

enum : std::uint8_t {
  ber_integer = 0x02,
  ber_octet_string = 0x04,
  ber_null = 0x05,
  ber_oid = 0x06,
  ber_sequence = 0x30,
  pdu_get = 0xA0,
  pdu_get_next = 0xA1,
  pdu_response = 0xA2,
  pdu_set = 0xA3,
  pdu_get_bulk = 0xA5,
  // v2c binding exceptions
  no_such_object = 0x80,
  no_such_instance = 0x81,
  end_of_mib_view = 0x82,
};

struct var_bind {
  oid name;
  std::uint8_t type = ber_null;
  std::string value;  // the value's content bytes as encoded
};

struct message {
  std::int32_t version = 0;  // 0 v1, 1 v2c
  std::string community;
  std::uint8_t pdu_type = 0;
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;  // non-repeaters in a GETBULK
  std::int32_t error_index = 0;   // max-repetitions in a GETBULK
  std::vector<var_bind> bindings;
};

// False for anything that is not one well-formed v1/v2c message filling the
// whole datagram.
bool DecodeMessage(std::string_view datagram, message& out);
std::string EncodeMessage(const message& m);

std::string OidText(const oid& o);
oid ParseOid(std::string_view dotted);  // empty when not dotted decimal
std::string EncodeInteger(std::int64_t v);  // content bytes, shortest form

// A log line of a request: `text` followed by `raw`, the bytes of a value
// that the log shows in printable form.
struct log_line {
  std::string text;
  std::string raw;
};

// The response to one request datagram (empty: no answer), with the log
// lines the request gives ("SNMP request from ...", "SNMP response: ...").
std::string AnswerRequest(std::string_view datagram, const std::string& source, std::vector<log_line>& log);

}  // namespace tessara::snmp
