// Fuzzes the judgement of what an input is: how much of its start the
// judgement reads (JudgementReach), PostScript and PDF behind a sender's
// leading bytes, an EPS behind its DOS header, and IdentifyInput.  The input
// is also held as a stream reader holds it (job_pages.cpp), in pieces whose
// size comes from the first byte, until it holds as much as the judgement
// asks for: judged there, it must be judged as the whole input is, or the
// reader stopped early.  Whether text holds a printer's escape is judged
// so too: an escape's writer, once told, stays told as more bytes come, and
// a reader that holds an escape cut off at a piece's end finds the escape
// the whole input shows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/input/pcl_commands.h"
#include "engine/job/content_window.h"
#include "engine/job/routes.h"
#include "engine/job/translators.h"
#include "tests/fuzz/time_limit.h"

using namespace tessara::job;

namespace {

bool same(const std::optional<input_identity>& a, const std::optional<input_identity>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->form == b->form && a->body == b->body && a->length == b->length && a->damage == b->damage);
}

// The content an identity names ends where it can be counted, and one
// that is not damaged lies where 32-bit offsets behind a lead can put it; read through a window, in pieces, it is
// exactly those bytes of the input.
void check_identity(const input_identity& id, std::string_view in, std::size_t piece) {
  if (id.length == input_identity::npos) {
    if (id.body > in.size()) __builtin_trap();
  } else {
    if (id.body > SIZE_MAX - id.length) __builtin_trap();
    // A damaged one keeps the numbers its header gave, for its message.
    if (id.damage.empty() && (std::uint64_t(id.body) + id.length > (std::uint64_t(1) << 32) + in.size() ||
                              id.length < 2 || id.body < kDosEpsHeaderBytes))
      __builtin_trap();
  }
  content_window window = content_window::of(id);
  std::string taken;
  for (std::size_t at = 0; at < in.size() && !window.done(); at += piece) taken.append(window.take(in.substr(at, piece)));
  const std::string_view want =
      id.body >= in.size() ? std::string_view() : in.substr(id.body, id.length == input_identity::npos ? std::string_view::npos : id.length);
  if (taken != want) __builtin_trap();
}

// The writer of the escape at the start of `escape`, told on a shorter
// part of it, is the writer the whole tells.
void check_escape_writer(std::string_view escape) {
  using tessara::pcl::escape_writer;
  const escape_writer whole = tessara::pcl::EscapeWriter(escape);
  for (std::size_t n = 1; n < escape.size() && n <= 256; ++n) {
    const escape_writer part = tessara::pcl::EscapeWriter(escape.substr(0, n));
    if (part != escape_writer::undecided && part != whole) __builtin_trap();
  }
}

// The first printer's escape as a reader of pieces finds it (job_pages.cpp):
// an escape cut off at a piece's end is held and read with the next piece.
std::size_t first_escape_in_pieces(std::string_view in, std::size_t piece) {
  std::size_t held_from = 0;  // where the bytes still held start
  for (std::size_t at = 0; at < in.size();) {
    at = std::min(in.size(), at + piece);
    const std::string_view data = in.substr(held_from, at - held_from);
    std::size_t undecided = std::string_view::npos;
    if (const std::size_t first = tessara::pcl::FindPrinterEscape(data, &undecided); first != std::string_view::npos)
      return held_from + first;
    held_from = undecided != std::string_view::npos && at < in.size() ? held_from + undecided : at;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tessara::fuzz::add_time_limit(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (1 + data[0] % 64) * ((data[0] & 0x40) ? 64 : 1);
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (in.size() >= kJudgementReach) return 0;

  // Held in pieces until the judgement has what it asks for.
  std::string_view held;
  for (std::size_t at = 0;;) {
    const std::size_t reach = JudgementReach(held);
    if (reach > kJudgementReach) __builtin_trap();
    if (held.size() >= reach || at >= in.size()) break;
    at = std::min(in.size(), at + piece);
    held = in.substr(0, at);
  }
  const std::optional<input_identity> whole = GhostscriptInputOf(in);
  if (held.size() < in.size()) {
    std::optional<input_identity> judged = GhostscriptInputOf(held);
    // An EPS's section is checked where the reader reaches it.
    if (judged && judged->length != input_identity::npos && judged->damage.empty() && judged->body >= held.size() &&
        judged->body < in.size())
      DosEpsSectionOpens(*judged, in.substr(judged->body, 2));
    if (!same(judged, whole)) __builtin_trap();
  }

  if (whole) check_identity(*whole, in, piece);
  if (const auto eps = DosEpsInputOf(in)) check_identity(*eps, in, piece);
  check_identity(IdentifyInput({}, in, no_translators()), in, piece);

  std::size_t escapes = 0;
  for (std::size_t at = in.find('\x1b'); at != std::string_view::npos && escapes < 4; at = in.find('\x1b', at + 1), ++escapes)
    check_escape_writer(in.substr(at));
  if (first_escape_in_pieces(in, piece) != tessara::pcl::FindPrinterEscape(in)) __builtin_trap();
  return 0;
}
