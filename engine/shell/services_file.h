// One configured feeder service from ztservices.ini.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessara::shell {

// ServiceRecord.Type
enum ServiceType : std::int32_t {
  service_despool = 0,   // folder despool
  service_listen = 1,    // raw TCP
  service_lpd = 2,
  service_ftp_despool = 3,
};

struct ServiceRecord {
  std::string Name;           // empty when no service is loaded
  std::string GeneralValue;
  std::string Description;
  std::int32_t Type = 0;
  std::int32_t AutoStart = 0;
  bool Minimize = false;
  std::int32_t Collisions = 0;  // 0 overwrite, 1 rename, other protect
  bool Debug = false;
  bool ErrorControl = false;
  std::string ImagePath;
  std::string RunAsUser;
  std::string RunAsPassword;    // scrambled
  std::int32_t Port = 0;
  bool NoHostCheck = false;
  std::int32_t Socket = 0;
  std::int32_t ReadSocket = 0;
  std::string Directory;        // one entry per line
  std::string WorkDirectory;
  bool RetainTempFiles = false;
  std::string Profile;
  std::string Printer;
  std::string Rules;
  std::string ListenAddress;    // numeric address to listen on; empty: loopback only
  std::int32_t SnmpPort = 161;  // UDP port of the SNMP answers in listen mode; 0: none
  std::int32_t ReceiveTimeout = 30;  // seconds a connection may stay silent; 0: no limit
  std::string Queues;
  std::string DefaultQueue;
  std::string FtpHost;
  std::string FtpUser;
  std::string FtpPassword;      // scrambled bytes, decoded from hexadecimal
  bool FtpPassive = true;
  bool FtpBinary = true;
  bool FtpIndex = true;
  std::int32_t FtpInterval = 0;
  bool FtpTryDelete = true;
  bool FtpActivelyCheck = false;
  std::string Spawn;
  bool DataToFile = false;
  bool Interact = false;
  std::int32_t DespoolInterval = 0;
  std::int32_t ListenInterval = 0;
  std::int32_t LPDInterval = 0;
};

extern ServiceRecord CurrentService;

// Every field but Name to its empty value; ImagePath := setting objservices;
// the four FTP flags that default on := true.
void ClearServiceRecord();
// Loads the named service from ServicesFile; false (Name empty) when section
// General does not list it or the file cannot be read.
bool ReadServiceRecord(std::string_view name);

}  // namespace tessara::shell
