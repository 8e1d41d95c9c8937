// Key-by-key decoding of a command's argument object (internal). The first
// key that fails records the error text and every later read is skipped, so
// a decoder is a chain of reads joined with &&.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/command.hpp"
#include "orvelle/command_args.hpp"

namespace orvelle::detail {

// The reader's message for a value of the wrong kind, e.g.
// `invalid type: string "10", expected f64`.
std::string invalid_type(const json& found, std::string_view expected);

class ArgReader {
 public:
  ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

  bool text(std::string_view key, std::string& out);
  bool number(std::string_view key, double& out);
  bool boolean(std::string_view key, bool& out);
  bool opt_number(std::string_view key, std::optional<double>& out);
  bool opt_boolean(std::string_view key, std::optional<bool>& out);
  bool texts(std::string_view key, std::vector<std::string>& out);
  bool thumb_jobs(std::string_view key, std::vector<ThumbJob>& out);
  bool bookmark_groups(std::string_view key, std::vector<BookmarkGroup>& out);

  const std::string& error() const noexcept { return error_; }

 private:
  // Converts a present value; an empty reason means success.
  template <class T, class Convert>
  bool required(std::string_view key, T& out, Convert convert);
  template <class T, class Convert>
  bool optional(std::string_view key, std::optional<T>& out, Convert convert);
  const json* find(std::string_view key) const;
  bool missing(std::string_view key);
  bool wrong(std::string_view key, const std::string& reason);

  std::string_view command_;
  const json& args_;
  std::string error_;
};

}  // namespace orvelle::detail
