// The listener also answers SNMP queries as a printer, so that clients that
// probe a network printer before they send a job find one that is ready.
#pragma once

#include <string>

namespace tessara::shell {

// Answers SNMP v1/v2c requests on the UDP port at the numeric address (the
// loopback address when empty) on a thread of its own, for the rest of the
// process.  False, with a log line, when the port cannot be had.
bool StartSnmpAgent(int port, const std::string& address);

}  // namespace tessara::shell
