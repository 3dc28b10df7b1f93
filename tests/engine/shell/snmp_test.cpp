// The SNMP agent's messages: answers by request kind and version, and a
// decoder that refuses every malformed or cut datagram.
#include <gtest/gtest.h>

#include "engine/snmp/snmp_ber.h"

namespace tessara::test {
namespace {

using namespace snmp;

// Builds an encoded request with community "public" and request id 0x1234567, giving each OID a
// null binding. For GETBULK, status and index fill the non-repeaters and max-repetitions fields.
std::string request(std::int32_t version, std::uint8_t type, const std::vector<std::string>& oids,
                    std::int32_t status = 0, std::int32_t index = 0) {
  message m;
  m.version = version;
  m.community = "public";
  m.pdu_type = type;
  m.request_id = 0x1234567;
  m.error_status = status;
  m.error_index = index;
  for (const auto& o : oids) m.bindings.push_back({ParseOid(o), ber_null, {}});
  return EncodeMessage(m);
}

message answer(const std::string& req) {
  std::vector<log_line> log;
  message m;
  EXPECT_TRUE(DecodeMessage(AnswerRequest(req, "127.0.0.1", log), m));
  EXPECT_EQ(m.pdu_type, pdu_response);
  EXPECT_EQ(m.request_id, 0x1234567);
  return m;
}

// Version 0 is SNMPv1 and 1 is v2c. v1 reports a missing name with error status 2, the 1-based
// index of the binding and null values. v2c keeps status 0 and marks the binding with an exception
// type instead.
TEST(Snmp, AnswersByRequest) {
  struct Case {
    const char* what;
    std::int32_t version;
    std::uint8_t type;
    std::vector<std::string> asked;
    std::int32_t status, index;
    std::vector<std::string> names;  // the answer's identifiers
    std::vector<std::uint8_t> types;
  } cases[] = {
      {"sysDescr", 0, pdu_get, {"1.3.6.1.2.1.1.1.0"}, 0, 0, {"1.3.6.1.2.1.1.1.0"}, {ber_octet_string}},
      {"GETNEXT gives the next identifier", 0, pdu_get_next, {"1.3.6.1.2.1.25.3.5.1.1.1"}, 0, 0,
       {"1.3.6.1.2.1.25.3.5.1.2.1"}, {ber_octet_string}},
      {"any instance of a status column", 1, pdu_get, {"1.3.6.1.2.1.25.3.5.1.1.7"}, 0, 0,
       {"1.3.6.1.2.1.25.3.5.1.1.7"}, {ber_integer}},
      {"three bindings, one answer", 1, pdu_get,
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.43.5.1.1.1.1", "1.3.6.1.4.1.11.2.3.9.1.1.7.0"}, 0, 0,
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.43.5.1.1.1.1", "1.3.6.1.4.1.11.2.3.9.1.1.7.0"},
       {ber_octet_string, ber_integer, ber_octet_string}},
      {"v1 missing printer object", 0, pdu_get, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.43.5.1.1.2.1"}, 2, 2,
       {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.43.5.1.1.2.1"}, {ber_null, ber_null}},
      {"v1 foreign object echoed", 0, pdu_get, {"1.3.6.1.2.1.2.1.0"}, 0, 0, {"1.3.6.1.2.1.2.1.0"}, {ber_null}},
      {"v2c missing object", 1, pdu_get, {"1.3.6.1.2.1.43.5.1.1.2.1"}, 0, 0, {"1.3.6.1.2.1.43.5.1.1.2.1"},
       {no_such_object}},
      {"v1 past the end", 0, pdu_get_next, {"1.3.6.1.4.1.11.4.3.5.7.0"}, 2, 1, {"1.3.6.1.4.1.11.4.3.5.7.0"},
       {ber_null}},
      {"v2c past the end", 1, pdu_get_next, {"1.3.6.1.4.1.11.4.3.5.7.0"}, 0, 0, {"1.3.6.1.4.1.11.4.3.5.7.0"},
       {end_of_mib_view}},
      {"v1 set refused", 0, pdu_set, {"1.3.6.1.2.1.1.1.0"}, 2, 1, {"1.3.6.1.2.1.1.1.0"}, {ber_null}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    message m = answer(request(c.version, c.type, c.asked));
    EXPECT_EQ(m.version, c.version);
    EXPECT_EQ(m.community, "public");
    EXPECT_EQ(m.error_status, c.status);
    EXPECT_EQ(m.error_index, c.index);
    // Bindings come back in the order they were asked, one per name.
    ASSERT_EQ(m.bindings.size(), c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(OidText(m.bindings[i].name), c.names[i]);
      EXPECT_EQ(m.bindings[i].type, c.types[i]);
    }
  }
  message m = answer(request(0, pdu_get, {"1.3.6.1.2.1.1.1.0"}));
  EXPECT_EQ(m.bindings[0].value, "Tessara Listener");
}

TEST(Snmp, BulkRequestsRepeatUntilTheEnd) {
  // One non-repeater, then 50 repetitions asked (more than there is).
  message m = answer(request(1, pdu_get_bulk, {"1.3.6.1.2.1.1", "1.3.6.1.2.1.25"}, 1, 50));
  // Binding 0 is the non-repeater's successor, and the repetitions start at binding 1.
  ASSERT_GE(m.bindings.size(), 10u);
  EXPECT_EQ(OidText(m.bindings[0].name), "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(OidText(m.bindings[1].name), "1.3.6.1.2.1.25.3.2.1.3.1");
  // Names rise strictly until the first end_of_mib_view, since 50 repetitions run past the last
  // object.
  for (size_t i = 2; i < m.bindings.size() && m.bindings[i].type != end_of_mib_view; ++i)
    EXPECT_LT(m.bindings[i - 1].name, m.bindings[i].name);
  EXPECT_EQ(m.bindings.back().type, end_of_mib_view);
}

TEST(Snmp, MalformedDatagramsAreRefused) {
  // 4294967295 is the largest arc that fits in 32 bits, and the decoder must return it exactly.
  const std::string good = request(1, pdu_get, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.4.1.4294967295.7"});
  message m;
  ASSERT_TRUE(DecodeMessage(good, m));
  EXPECT_EQ(OidText(m.bindings[1].name), "1.3.6.1.4.1.4294967295.7");
  // Every proper prefix, the empty string included, must be refused.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(DecodeMessage(good.substr(0, n), m)) << n;
  // A single trailing byte is refused too.
  EXPECT_FALSE(DecodeMessage(good + "x", m));
  std::string lying = good;
  lying[1] = static_cast<char>(lying[1] + 1);  // the outer length says one more byte
  EXPECT_FALSE(DecodeMessage(lying, m));
  // An arc past 32 bits, a continued last byte, version 3.
  std::string big = good;
  // This is the five-byte base-128 form of 4294967295. A first byte of 0x9f instead of 0x8f adds a
  // bit above 32.
  size_t at = big.find("\x8f\xff\xff\xff\x7f");
  ASSERT_NE(at, std::string::npos);
  big.replace(at, 5, "\x9f\xff\xff\xff\x7f");
  EXPECT_FALSE(DecodeMessage(big, m));
  std::vector<log_line> log;
  // A version 3 request, and a GETBULK sent as version 0, get no reply at all.
  EXPECT_TRUE(AnswerRequest(request(3, pdu_get, {"1.3.6.1.2.1.1.1.0"}), "x", log).empty());
  EXPECT_TRUE(AnswerRequest(request(0, pdu_get_bulk, {"1.3.6.1.2.1.1.1.0"}), "x", log).empty());
}

// Integers use the shortest two's complement form. 128 needs a leading 0x00 so its top bit does
// not read as negative, while -128 fits in the single byte 0x80 and -129 needs two bytes.
TEST(Snmp, IntegersTakeTheirShortestForm) {
  struct Case {
    std::int64_t v;
    std::string bytes;
  } cases[] = {{0, std::string(1, '\0')}, {127, "\x7f"}, {128, std::string("\x00\x80", 2)}, {-1, "\xff"},
               {-128, "\x80"}, {-129, "\xff\x7f"}, {0x1234567, "\x01\x23\x45\x67"}};
  for (const auto& c : cases) EXPECT_EQ(EncodeInteger(c.v), c.bytes) << c.v;
}

}  // namespace
}  // namespace tessara::test
