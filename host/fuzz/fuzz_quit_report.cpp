// What the page answers a quit's flush and a save into a folder, read for
// the question the host asks before it quits. Each run also checks what the
// reading promises: valid UTF-8 single lines, at most kListedBoards names of
// at most kNameChars characters (plus the cut mark), counts from 0 up, and
// texts that build for any report.
//
// Input: the JSON text of a payload (anything else counts as no payload).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "orvelle/quit_flow.hpp"
#include "orvelle/utf8.hpp"

namespace {

void check_line(const std::string& s, std::size_t max_points) {
  if (orvelle::lossy_utf8(s) != s) std::abort();
  std::size_t points = 0;
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) std::abort();
    if ((ch & 0xC0) != 0x80) ++points;
  }
  if (points > max_points + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const orvelle::json payload = orvelle::json::parse(text, nullptr, false);
  const orvelle::FlushReport r = orvelle::parse_flush_report(payload);
  if (r.boards.size() > orvelle::kListedBoards || r.more_boards < 0 || r.results < 0) std::abort();
  for (const std::string& b : r.boards) {
    if (b.empty()) std::abort();
    check_line(b, orvelle::kNameChars);
  }
  check_line(r.error, orvelle::kErrorChars);
  const orvelle::SaveReport s = orvelle::parse_save_report(payload);
  if (s.files < 0 || s.failed < 0) std::abort();
  check_line(s.error, orvelle::kErrorChars);
  if (orvelle::after_save_step(s).kind == orvelle::QuitStep::Exit && !(s.ok && s.failed == 0)) std::abort();
  const std::string details = orvelle::quit_question_details(r, orvelle::save_failed_note(s));
  if (orvelle::lossy_utf8(details) != details) std::abort();
  const std::string loss = orvelle::quit_loss_line(r, "signal");
  if (orvelle::lossy_utf8(loss) != loss || loss.find('\n') != std::string::npos) std::abort();
  return 0;
}
