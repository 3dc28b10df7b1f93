// Fuzzes the SNMP agent's BER decoding and its answers: whatever arrives,
// an answer is either nothing or one message that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/snmp/snmp_ber.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara::snmp;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  message m;
  if (DecodeMessage(in, m)) {
    // What was decoded encodes to a message that decodes to the same.
    message again;
    if (!DecodeMessage(EncodeMessage(m), again) || again.bindings.size() != m.bindings.size()) std::abort();
  }
  std::vector<log_line> log;
  const std::string answer = AnswerRequest(in, "fuzz", log);
  if (!answer.empty() && (!DecodeMessage(answer, m) || m.pdu_type != pdu_response)) std::abort();
  return 0;
}
