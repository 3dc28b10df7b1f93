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

// Where a service keeps its own files, apart from its outputs: the spool of
// received jobs ("spool/"), failed jobs ("failed/"), the FTP index, the
// LPD and FTP job folders, and the default output folder ("output/") of a
// service with no WorkDirectory.  $XDG_STATE_HOME/tessara/<service>/
// (~/.local/state/tessara/<service>/), made 0700; `fallback` names it for
// a run without a service.  No received job's output is ever made in it
// (the gate keeps it out), save in "output/".  Empty when the user has no
// home.
std::string ServiceStateFolder(const std::string& fallback = "received");

// Where a service's received jobs write when nothing else names a folder
// (no outputdir, no print-to folder): its WorkDirectory with its
// variables expanded, else "output/" in its state folder (made).  With a
// trailing "/".
std::string ServiceOutputFolder();

// The service's WorkDirectory with its variables expanded, else
// `fallback`; with a trailing "/".  Where an older version kept the
// service's own files, which a start still finds there.
std::string ServiceWorkFolder(const std::string& fallback);

}  // namespace tessara::shell
