#include "engine/output/fax/sendfax.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/output/fax/fax32_job.h"
#include "engine/shell/received_capability.h"
#include "engine/shell/spawn.h"
#include "engine/shell/shared_log.h"
#include "engine/shell/util.h"

namespace tessara::fax {

namespace {

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The client queues the fax on the server and ends; a server that does not
// answer is given this long.
constexpr int kSendfaxWaitMs = 120000;

}  // namespace

std::vector<std::string> SendfaxArguments(const sendfax_request& request, std::string& why) {
  why.clear();
  if (request.recipients.empty()) why = "no fax number";
  if (request.files.empty()) why = "no file to fax";
  const struct {
    const std::string* text;
    const char* what;
  } fields[] = {{&request.server, "fax server"}, {&request.from, "sender"}, {&request.subject, "subject"},
                {&request.cover, "cover page"}};
  for (const auto& f : fields)
    if (has_line_break(*f.text)) why = std::string("the ") + f.what + " holds a line break";
  for (const auto& r : request.recipients) {
    if (has_line_break(r.name) || has_line_break(r.number)) why = "a recipient holds a line break";
    if (r.number.empty()) why = "no fax number";
  }
  for (const auto& f : request.files)
    if (has_line_break(f)) why = "a file name holds a line break";
  if (!why.empty()) return {};

  std::vector<std::string> args{"sendfax"};
  auto add = [&](const char* option, const std::string& value) {
    if (value.empty()) return;
    args.push_back(option);
    args.push_back(value);
  };
  add("-h", request.server);
  add("-f", request.from);
  add("-r", request.subject);
  // The comments are one argument: their line breaks stay line breaks.
  add("-c", shell::replace_all(request.note, "\r\n", "\n"));
  // The fax goes at the resolution of its pages: what the client images
  // itself (a PDF, the cover page) then matches the pages made here, and
  // those are not thinned to its default of 98 lines an inch.
  args.push_back(kFaxYDpi >= 196 ? "-m" : "-l");
  if (request.cover.empty()) args.push_back("-n");
  else add("-C", request.cover);
  for (const auto& r : request.recipients) add("-d", r.name.empty() ? r.number : r.name + "@" + r.number);
  // Absolute names: a file name never reads as an option.
  for (const auto& f : request.files) {
    std::error_code ec;
    auto p = std::filesystem::absolute(f, ec);
    args.push_back(ec ? f : p.lexically_normal().string());
  }
  return args;
}

bool RunSendfax(const sendfax_request& asked, std::string& why) {
  // A received job's fax goes from the configured sender, whichever road
  // named another.
  sendfax_request request = asked;
  shell::KeepConfiguredFaxSender(request.from);
  std::vector<std::string> args = SendfaxArguments(request, why);
  if (args.empty()) return false;
  std::string shown;
  for (std::size_t i = 1; i < args.size(); ++i) shown += (i > 1 ? " " : "") + args[i];
  shell::WriteLog("Debug: sendfax " + shown);
  const shell::spawn_result r = shell::SpawnProgram(args, true, kSendfaxWaitMs);
  if (!r.started) {
    why = r.error == ENOENT ? "sendfax is not installed (package hylafax-client)"
                            : std::string("sendfax could not be started: ") + std::strerror(r.error);
    return false;
  }
  if (!r.ended) {
    why = "sendfax did not end within " + std::to_string(kSendfaxWaitMs / 1000) + " seconds";
    return false;
  }
  if (r.exit_code != 0) {
    why = "sendfax ended with exit code " + std::to_string(r.exit_code);
    return false;
  }
  return true;
}

}  // namespace tessara::fax
