// The page's byte path to files, beside the command channel. The command
// channel carries JSON text, so file bytes on it would travel as Base64 and
// be parsed twice; instead:
//   - reads: the page asks its own scheme for the address kAddressPrefix +
//     the percent-encoded absolute path, with the per-start key in the
//     kKeyHeader request header; the shell answers the file's bytes (the
//     path checked against the scope like every page path) and refuses
//     everything else with no content;
//   - writes: the page hands the host a blob address of its own; the engine
//     downloads it into a staging file beside the target (page_fs), which is
//     synced and renamed over the target;
//   - large call arguments and answers: the arguments' JSON text arrives the
//     same way (a blob address, saved into a folder of the host's own), and
//     an answer's JSON text is kept for one read from kAnswerPrefix + a
//     one-time token, with the key as for files.
// This part is the decoding of what arrives, without Qt, so it is
// unit-tested and fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "orvelle/expected.hpp"

namespace orvelle::file_channel {

// The path prefix of a file address on the page's own origin.
inline constexpr std::string_view kAddressPrefix = "/_file/";
// The path prefix of a kept answer's address.
inline constexpr std::string_view kAnswerPrefix = "/_answer/";
// The request header that carries the per-start key (matched without
// regard to case, as header names are).
inline constexpr std::string_view kKeyHeader = "x-orvelle-file";

// A fresh key for one start: 32 random bytes as 64 lower-case hex digits.
// It never appears in an address, a log or an answer.
std::string new_key();

// Compares a presented key with the start's key in time independent of
// where they differ. An empty key never matches.
bool key_matches(std::string_view presented, std::string_view key);

// The absolute path named by an address path (the part of the address after
// the origin, percent-encoded as the page sent it). Refused: another
// prefix, a malformed or over-long encoding, a NUL byte, a relative path.
// The path still has to pass the scope check.
Expected<std::string> decode_address_path(std::string_view address_path);

// The address path of a file (the inverse of decode_address_path): every
// byte outside the unreserved set is percent-encoded, "/" included.
std::string encode_address_path(std::string_view path);

// The token of an answer address (kAnswerPrefix + 64 lower-case hex
// digits, as new_key makes them), or an empty text for anything else.
std::string answer_token(std::string_view address_path);

// True for a blob address that the page of `origin` made:
// "blob:" + origin + "/" + a UUID in its lower-case 8-4-4-4-12 form.
bool is_page_blob_address(std::string_view address, std::string_view origin);

}  // namespace orvelle::file_channel
