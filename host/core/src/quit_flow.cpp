/*
 * Decides what a quit does about unsaved work and words the texts that go with it. JSON replies
 * are parsed leniently into a FlushReport or SaveReport, where a missing or mistyped member falls
 * back to a default instead of failing. The step functions map such a report to a QuitStep, and
 * the text functions turn the same report into a question, a note or a log line. No state is kept
 * here, so the caller carries the number of attempts from one call to the next.
 */
#include "orvelle/quit_flow.hpp"

#include <algorithm>
#include <limits>

#include "orvelle/utf8.hpp"

namespace orvelle {

namespace {

// A count the page sent: a whole number from 0 up, else 0.
int count_of(const json& v) {
  // Unsigned values go first because is_number_integer is true for them as well; read as int64, a
  // count above that range would turn negative and be reported as 0.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                           : static_cast<int>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n <= 0) return 0;
    return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
  }
  return 0;
}

// One line of at most `max` code points: valid UTF-8, control characters
// (line ends included) made spaces, trimmed.
std::string one_line(const std::string& raw, std::size_t max) {
  // The lengths taken from lead bytes below need valid UTF-8; a stray byte would make the loop
  // swallow the characters after it.
  const std::string text = lossy_utf8(raw);
  std::string out;
  std::size_t points = 0;
  bool cut = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    // Tested before appending, so text of exactly max code points stays whole. With max 3, "abcd"
    // becomes "abc…": the ellipsis comes on top of max.
    if (points == max) {
      cut = true;
      break;
    }
    if (len == 1 && (b < 0x20 || b == 0x7F)) {
      out.push_back(' ');
    } else {
      out.append(text, i, len);
    }
    i += len;
    ++points;
  }
  // Trimming follows the cut, so leading blanks use up part of max, and text whose first max
  // characters are all blank gives an empty string with no ellipsis.
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (cut) out += "…";
  return out;
}

// The pointer leads into obj, so it is good only while obj lives unchanged. Null stands for both
// "not an object" and "no such key".
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const json& obj, const char* key, std::size_t max) {
  const json* v = member(obj, key);
  return v && v->is_string() ? one_line(v->get<std::string>(), max) : std::string();
}

std::string joined_boards(const FlushReport& r) {
  std::string out;
  for (std::size_t i = 0; i < r.boards.size(); ++i) {
    if (i) out += "、";
    out += "「" + r.boards[i] + "」";
  }
  // The total includes the names already listed: 3 listed and 4 more give "等 7 个".
  if (r.more_boards > 0) out += " 等 " + std::to_string(r.boards.size() + static_cast<std::size_t>(r.more_boards)) + " 个";
  return out;
}

}  // namespace

FlushReport parse_flush_report(const json& payload) {
  FlushReport r;
  const json* ok = member(payload, "ok");
  // get<bool>() throws on other types, so the type test has to come first. A string "true" or the
  // number 1 counts as not ok.
  r.ok = ok && ok->is_boolean() && ok->get<bool>();
  const json* unsaved = member(payload, "unsaved");
  // Without details the other fields keep their defaults, and quit_question_details falls back to
  // its general line.
  if (!unsaved || !unsaved->is_object()) return r;
  if (const json* list = member(*unsaved, "boards"); list && list->is_array()) {
    for (const json& b : *list) {
      if (!b.is_string()) continue;
      std::string name = one_line(b.get<std::string>(), kNameChars);
      if (name.empty()) name = "未命名画布";
      // Entries past the limit are only counted. Blank names count under the placeholder, while
      // entries that are not strings are skipped entirely.
      if (r.boards.size() < kListedBoards) {
        r.boards.push_back(std::move(name));
      } else if (r.more_boards < std::numeric_limits<int>::max()) {
        ++r.more_boards;
      }
    }
  }
  if (const json* more = member(*unsaved, "moreBoards")) {
    const int n = count_of(*more);
    // Adds to the overflow counted above: 2 names past the limit and a "moreBoards" of 5 give 7.
    // The room left is compared because testing the sum itself could overflow int.
    r.more_boards = n > std::numeric_limits<int>::max() - r.more_boards ? std::numeric_limits<int>::max() : r.more_boards + n;
  }
  if (const json* n = member(*unsaved, "results")) r.results = count_of(*n);
  if (const json* o = member(*unsaved, "other")) r.other = o->is_boolean() && o->get<bool>();
  r.error = text_member(*unsaved, "error", kErrorChars);
  return r;
}

SaveReport parse_save_report(const json& payload) {
  SaveReport r;
  const json* ok = member(payload, "ok");
  r.ok = ok && ok->is_boolean() && ok->get<bool>();
  if (const json* n = member(payload, "files")) r.files = count_of(*n);
  if (const json* n = member(payload, "failed")) r.failed = count_of(*n);
  r.error = text_member(payload, "error", kErrorChars);
  return r;
}

// Success wins over everything else. Only a signal with no window shown goes on without asking: it
// retries while attempts is below kSignalRetries, and once attempts equals it, the step is to exit
// with loss.
QuitStep next_quit_step(QuitTrigger trigger, bool window_shown, int attempts, const FlushReport& report) {
  if (report.ok) return {QuitStep::Exit, 0};
  if (trigger == QuitTrigger::Signal && !window_shown) {
    if (attempts < kSignalRetries) return {QuitStep::RetryLater, kSignalRetryMs};
    return {QuitStep::ExitWithLoss, 0};
  }
  return {QuitStep::Ask, 0};
}

QuitStep after_save_step(const SaveReport& report) {
  // Both conditions are needed: a report that says ok but counts a failed file still leads back to
  // the question.
  if (report.ok && report.failed == 0) return {QuitStep::Exit, 0};
  return {QuitStep::Ask, 0};
}

std::string quit_question_details(const FlushReport& report, const std::string& note) {
  std::string out;
  if (!note.empty()) out += note + "\n\n";
  out += "尚未保存：\n";
  bool any = false;
  if (!report.boards.empty() || report.more_boards > 0) {
    out += "· 画布 " + joined_boards(report) + "\n";
    any = true;
  }
  if (report.results > 0) {
    out += "· 已生成并显示的图片 " + std::to_string(report.results) + " 张\n";
    any = true;
  }
  if (report.other) {
    out += "· 设置、资源库或图库的改动\n";
    any = true;
  }
  // Keeps the heading from standing over an empty list when the report names nothing.
  if (!any) out += "· 最近的改动\n";
  if (!report.error.empty()) out += "原因：" + report.error + "\n";
  out += "\n腾出磁盘空间或恢复资料目录的写入权限后可「重试保存」；「另存到文件夹」把未保存的画布（.qlm.json，可再导入）和图片写到你选的文件夹。";
  return out;
}

std::string save_failed_note(const SaveReport& report) {
  std::string out = "另存到文件夹未能完成";
  if (report.files > 0 || report.failed > 0) {
    out += "（已写入 " + std::to_string(report.files) + " 个文件，" + std::to_string(report.failed) + " 个未能写入）";
  }
  if (!report.error.empty()) out += "：" + report.error;
  return out;
}

// The number after boards= covers unlisted boards too, so it can exceed the names in brackets: 3
// names and 4 more print boards=7. A null how prints as empty, since appending a null pointer to a
// string is undefined.
std::string quit_loss_line(const FlushReport& report, const char* how) {
  std::string out = "[orvelle] quit (";
  out += how ? how : "";
  out += ") without saving:";
  if (!report.boards.empty() || report.more_boards > 0) {
    out += " boards=" + std::to_string(report.boards.size() + static_cast<std::size_t>(report.more_boards)) + " [";
    for (std::size_t i = 0; i < report.boards.size(); ++i) out += (i ? ", " : "") + report.boards[i];
    out += "]";
  }
  out += " results=" + std::to_string(report.results);
  out += std::string(" other=") + (report.other ? "yes" : "no");
  if (!report.error.empty()) out += " error=" + report.error;
  return out;
}

}  // namespace orvelle
