// Signature checks, manifest reading, version order, progress pacing and the
// install folder of the self-update (see orvelle/update.hpp).
#include "orvelle/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fs_util.hpp"

namespace orvelle::update {

namespace {

using detail::errno_text;

// Runs sodium_init once per process: the function-local static makes concurrent first calls wait
// for the one initialisation. The entry points that use libsodium call this themselves, so callers
// need no setup step.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;  // 0 or 1 both mean usable; -1 cannot happen on Linux
}

// A text shorter than the prefix answers false, because substr clamps its length instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The result is a view into the argument, so it lives no longer than the caller's text. Blank-only
// input gives an empty view.
std::string_view trim_view(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Standard alphabet with padding; blanks and line ends inside the text are skipped. Malformed text
// gives nullopt, while empty text decodes to zero bytes, so callers must check the length they
// expect.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Upper bound for the decoded size: 56 characters give 56 / 4 * 3 + 3 = 45 bytes of room for at
  // most 42 bytes of data. The spare 3 cover lengths that are not a multiple of four.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // When an end pointer is passed, libsodium stops at the first foreign character and still
  // reports success. Without this check "AAAA!junk" would be accepted as three bytes.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Lines of a text, without their "\r", trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // The bound is inclusive so that the piece after the last newline is also taken, even if empty.
  // At the end nl equals size(), which makes pos size() + 1 and stops the loop.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  while (!lines.empty() && trim_view(lines.back()).empty()) lines.pop_back();
  // The views point into the text passed in, so that text must outlive the lines. Empty lines in
  // the middle are kept, which matters to callers that address lines by index.
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: the comment signature covers the bytes right after it,
// so cutting one character more or less would make verification fail.
constexpr std::string_view kTrusted = "trusted comment: ";

// A minisign file's text, given either as such or as its Base64.
std::optional<std::string> file_text(std::string_view given) {
  const std::string_view t = trim_view(given);
  if (starts_with(t, kUntrusted)) return std::string(t);
  auto decoded = base64_decode(t);
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  // Base64 that decodes to something else, such as a bare key line, is not a minisign file. The
  // nullopt lets parse_public_key fall back to reading the text as the key itself.
  if (!starts_with(text, kUntrusted)) return std::nullopt;
  return text;
}

// Puts the shared prefix before each signature failure, so these errors can be told from others by
// how they begin.
std::string sig_error(std::string_view reason) { return std::string(kSignaturePrefix) + std::string(reason); }

// ------------------------------------------------------------------ versions

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  // These are views into the string given to parse_version; that string must stay alive and
  // unchanged while the Version is used.
  std::vector<std::string_view> pre;  // pre-release identifiers
};

bool is_digits(std::string_view s) {
  // Eighteen digits stay below 10^18, well inside 64 bits, so the std::stoull calls made after
  // this check can neither overflow nor throw.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

// Accepts "1.2.3", optionally with a leading v, "-pre.release" and "+build". All three numbers are
// required: "1.2" fails for lack of a second dot.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build data is cut off before the dash is looked for, because it may hold dashes itself: in
  // "1.0.0+a-b" nothing is a pre-release. It is checked for form and then dropped, so it has no
  // part in ordering.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    s = s.substr(0, plus);
    std::size_t p = 0;
    // Running up to and including size() makes a trailing dot produce an empty last identifier,
    // which ident_ok refuses. The pre-release loop below works the same way.
    while (p <= build.size()) {
      auto d = build.find('.', p);
      if (d == std::string_view::npos) d = build.size();
      if (!ident_ok(build.substr(p, d - p))) return std::nullopt;
      p = d + 1;
    }
  }
  std::string_view core = s, pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    // "1.2.3-" is refused here; otherwise the empty remainder would look like a version without a
    // pre-release.
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t p = 0;
  for (int i = 0; i < 3; ++i) {
    auto d = core.find('.', p);
    if (i < 2 && d == std::string_view::npos) return std::nullopt;
    if (i == 2) d = core.size();
    std::string_view n = core.substr(p, d - p);
    if (!is_digits(n)) return std::nullopt;
    *parts[i] = std::stoull(std::string(n));
    p = d + 1;
  }
  if (!pre.empty()) {
    std::size_t q = 0;
    while (q <= pre.size()) {
      auto d = pre.find('.', q);
      if (d == std::string_view::npos) d = pre.size();
      std::string_view id = pre.substr(q, d - q);
      if (!ident_ok(id)) return std::nullopt;
      v.pre.push_back(id);
      q = d + 1;
    }
  }
  return v;
}

// Orders two pre-release identifiers: digits by value, so 2 comes before 10, and words by
// character code, so upper case comes before lower case.
int cmp_ident(std::string_view a, std::string_view b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    const auto x = std::stoull(std::string(a)), y = std::stoull(std::string(b));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (an != bn) return an ? -1 : 1;  // numbers sort before words
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ------------------------------------------------------------------ files

Status write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  // write may take only part of the data or be interrupted by a signal, so the loop advances by
  // what was really written. On failure an unknown part of the data may already be in the file.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return status_error(errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return status_ok();
}

// Process id, a counter and a random number together keep names apart between processes, between
// calls in one process, and from names left by an earlier process with the same id.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(randombytes_uniform(1000000));
}

// Removes the entries of `dir` whose names start with `prefix`.
void remove_leftovers(const fs::path& dir, std::string_view prefix) {
  // Cleaning up is best effort: a missing folder ends the loop at once, and an entry that cannot
  // be removed is passed over.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (starts_with(it->path().filename().string(), prefix)) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

// Creates the new link under a temporary name and renames it over the old one. rename is atomic
// within a file system, so a reader sees the old target or the new one, never a missing link.
// Hence the temporary name lies in the same folder.
Status replace_link(const fs::path& link, const std::string& target) {
  const fs::path dir = link.parent_path();
  // For "current" this gives names starting with ".current-", the prefix
  // remove_interrupted_downloads sweeps; both must change together.
  const fs::path tmp = dir / ("." + link.filename().string() + "-" + unique_suffix());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return status_error("无法切换当前版本：" + errno_text(errno));
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    // Saved first, since the unlink that follows may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return status_error("无法切换当前版本：" + errno_text(err));
  }
  // Syncing the folder makes the rename itself last through a crash. If that fails, an error is
  // returned although the link already points to the new target.
  return detail::sync_dir(dir);
}

}  // namespace

// ------------------------------------------------------------------ signatures

Expected<PublicKey> parse_public_key(std::string_view text) {
  ensure_sodium();
  // Three forms are accepted: a minisign key file, that file as Base64, or the key line alone.
  // This value serves the last form and is replaced when file_text recognises one of the others.
  std::string_view line = trim_view(text);
  std::optional<std::string> file = file_text(text);
  if (file) {
    // Cleared so that a file holding nothing but comments leads to an empty line, which then fails
    // the length check below.
    line = {};
    for (std::string_view l : lines_of(*file)) {
      if (starts_with(l, kUntrusted) || trim_view(l).empty()) continue;
      line = trim_view(l);
      break;
    }
  }
  auto raw = base64_decode(line);
  // Layout of the 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key. The
  // copies below rely on this length check.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Expected<PublicKey>::failure("更新公钥无效");
  PublicKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return Expected<PublicKey>::success(k);
}

// Starts an unkeyed hash with a 64-byte result. The length is mixed into BLAKE2b's starting state,
// so it must match the size asked for in finish.
Blake2b::Blake2b() {
  ensure_sodium();
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

void Blake2b::update(const void* data, std::size_t size) {
  crypto_generichash_blake2b_update(&state_, static_cast<const unsigned char*>(data), size);
}

// Ends the hash; call it once, after the last update, and do not feed the object afterwards.
std::array<std::uint8_t, 64> Blake2b::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_blake2b_final(&state_, out.data(), out.size());
  return out;
}

namespace {

// verify_signature, also answering the verified trusted comment.
std::optional<std::string> verify_with_comment(const PublicKey& key, std::string_view signature,
                                               const std::array<std::uint8_t, 64>& digest, std::string* trusted) {
  // Answers nullopt for a good signature and an error text otherwise. The checks run from form to
  // key id to file digest to comment, so the first failing one decides the message.
  ensure_sodium();
  const std::string bad_format = sig_error("签名格式无效");
  const auto text = file_text(signature);
  if (!text) return bad_format;
  const auto lines = lines_of(*text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the signature
  // over that comment. The untrusted line is checked for its prefix only; its content is not
  // covered by either signature.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted)) return bad_format;
  const auto sig = base64_decode(trim_view(lines[1]));
  const auto global = base64_decode(trim_view(lines[3]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The fixed offsets
  // used further down depend on this.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad_format;
  // Only prehashed signatures ("ED"): the older form signs the whole file in
  // one piece, which would need the package in memory.
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return bad_format;
  // The key id is only a label, but comparing it first gives "wrong key" its own message instead
  // of a general mismatch.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return sig_error("密钥不符");
  const unsigned char* sig_bytes = sig->data() + 10;
  // What is signed is the 64-byte digest, not the file, so the caller must have hashed the
  // complete package with Blake2b.
  if (crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), key.key.data()) != 0)
    return sig_error("签名不符");
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 signature bytes followed by the comment. That ties the
  // comment to this one package: a comment taken from another signature file fails here.
  std::vector<unsigned char> signed_comment(sig_bytes, sig_bytes + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return sig_error("可信注释签名不符");
  // Written only after both signatures hold, so a caller never receives an unverified comment.
  if (trusted) *trusted = std::string(comment);
  return std::nullopt;
}

// The value of the one word "<name>:<value>" of a trusted comment; nullopt
// when the comment has none or more than one.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
  // Words are separated by blanks or tabs, so a value ends at the first of them. "file:" alone
  // counts as found with an empty value. The result is a view into the comment.
  std::optional<std::string_view> found;
  std::size_t p = 0;
  while (p < comment.size()) {
    while (p < comment.size() && (comment[p] == ' ' || comment[p] == '\t')) ++p;
    std::size_t e = p;
    while (e < comment.size() && comment[e] != ' ' && comment[e] != '\t') ++e;
    const std::string_view word = comment.substr(p, e - p);
    if (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == ':') {
      // A repeated field is treated like a missing one, so there is no question of which of two
      // values counts.
      if (found) return std::nullopt;
      found = word.substr(name.size() + 1);
    }
    p = e;
  }
  return found;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> verify_signature(const PublicKey& key, std::string_view signature,
                                            const std::array<std::uint8_t, 64>& digest) {
  return verify_with_comment(key, signature, digest, nullptr);
}

// Gives the last path segment with its percent codes decoded, to be compared with the signed file
// name: "/dl/app%2B1.bin?x=1" becomes "app+1.bin".
std::string package_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    // Drops the host first. Otherwise an address without a path would give the host as its file
    // name; now it gives an empty one.
    const auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view{} : url.substr(path);
  }
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < last.size(); ++i) {
    // Decoding comes after the split at slashes, so an encoded slash stays part of the name. A
    // percent sign without two hex digits behind it is kept as it stands.
    if (last[i] == '%' && i + 2 < last.size()) {
      const int hi = hex_value(last[i + 1]), lo = hex_value(last[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += last[i];
  }
  return out;
}

std::optional<std::string> check_release(const PublicKey& key, const Release& release, std::string_view running,
                                         const std::array<std::uint8_t, 64>& digest) {
  std::string comment;
  // Comes first because the version and file fields below are read from the comment, which means
  // nothing until its signature holds.
  if (auto bad = verify_with_comment(key, release.signature, digest, &comment)) return bad;
  const auto version = comment_field(comment, "version");
  if (!version) return sig_error("签名未注明所属版本");
  std::string_view signed_version = *version;
  // parse_manifest drops the same leading v from the release, so "v1.4.0" in the comment matches
  // "1.4.0" there. Apart from that the texts must be equal, build data included.
  if (!signed_version.empty() && (signed_version[0] == 'v' || signed_version[0] == 'V')) signed_version.remove_prefix(1);
  if (signed_version != release.version)
    return sig_error("签名所属版本（" + std::string(signed_version) + "）与更新清单的版本（" + release.version + "）不符");
  const auto file = comment_field(comment, "file");
  if (!file) return sig_error("签名未注明所属文件");
  const std::string name = package_file_name(release.package_url);
  // Binds the signature to the package's name as well, so a signed file for another target cannot
  // stand in for this one.
  if (*file != name)
    return sig_error("签名所属文件（" + std::string(*file) + "）与更新包（" + name + "）不符");
  // The feed decides what is offered, never what is an upgrade: an older or
  // the same version is not installed whatever the manifest says.
  if (!is_newer(release, running))
    return "不会安装版本 " + release.version + "：不比当前版本 " + std::string(running) + " 新";
  return std::nullopt;
}

// ------------------------------------------------------------------ feed

std::string expand_feed_address(std::string_view address, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"current_version", current_version}, {"target", kTarget}, {"arch", kArch}, {"bundle_type", kBundleType}};
  std::string out(address);
  auto replace_all = [&out](const std::string& from, std::string_view to) {
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // cannot make the loop run forever.
    for (std::size_t p = out.find(from); p != std::string::npos; p = out.find(from, p + to.size()))
      out.replace(p, from.size(), to);
  };
  for (const auto& [name, value] : names) {
    const std::string n(name);
    replace_all("{{" + n + "}}", value);
    // The braces may arrive percent-encoded, in upper or lower case hex, when the address has
    // already been through a URL parser.
    replace_all("%7B%7B" + n + "%7D%7D", value);
    replace_all("%7b%7b" + n + "%7d%7d", value);
  }
  return out;
}

// Scheme and host are compared exactly as given, so the caller must pass them in lower case. Plain
// http needs the flag and this one loopback address and port; "localhost" is refused.
bool address_allowed(std::string_view scheme, std::string_view host, int port, bool loopback_http) {
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return loopback_http && scheme == "http" && host == "127.0.0.1" && port == 30092;
}

// Answers -1, 0 or 1, or nullopt if either text is not a version. Build data is ignored: "1.0.0+a"
// and "1.0.0+b" compare as 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  const std::uint64_t xa[3] = {x->major, x->minor, x->patch}, ya[3] = {y->major, y->minor, y->patch};
  for (int i = 0; i < 3; ++i)
    if (xa[i] != ya[i]) return xa[i] < ya[i] ? -1 : 1;
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() && y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;  // a release is above its pre-releases
  }
  // The first differing identifier decides: for "1.0.0-rc.2" against "1.0.0-rc.10" the words are
  // equal and 2 < 10 gives -1. If none differs, the longer list is higher, so "rc.1" is above
  // "rc".
  for (std::size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i)
    if (int c = cmp_ident(x->pre[i], y->pre[i])) return c;
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

// A version becomes a folder name under "versions", so it must parse, stay within 64 characters
// and hold no slash or other character outside this set.
bool is_folder_safe_version(std::string_view v) {
  if (v.empty() || v.size() > 64 || !parse_version(v)) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+'))
      return false;
  return v != "." && v != "..";
}

std::string format_release_date(std::string_view t) {
  // Reads a fixed-width number and checks its range. It tests the bounds itself, so a short text
  // fails instead of being read past its end.
  auto num = [&](std::size_t at, std::size_t len, int lo, int hi, int& out) {
    if (at + len > t.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    out = v;
    return v >= lo && v <= hi;
  };
  int y, mo, d, h, mi, s;
  // The && chain assigns the fields from left to right; they are all set once it has passed.
  // Second 60 is let through for leap seconds.
  if (!num(0, 4, 0, 9999, y) || t.size() < 19 || t[4] != '-' || !num(5, 2, 1, 12, mo) || t[7] != '-' ||
      !num(8, 2, 1, 31, d) || !(t[10] == 'T' || t[10] == 't' || t[10] == ' ') || !num(11, 2, 0, 23, h) ||
      t[13] != ':' || !num(14, 2, 0, 59, mi) || t[16] != ':' || !num(17, 2, 0, 60, s))
    return "";
  std::size_t p = 19;
  std::string frac;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') frac += t[p++];
    if (frac.empty() || frac.size() > 9) return "";
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  }
  if (frac.empty()) frac = "0";
  std::string offset;
  if (p < t.size() && (t[p] == 'Z' || t[p] == 'z') && p + 1 == t.size()) {
    offset = "+00:00:00";
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-') && p + 6 == t.size() && t[p + 3] == ':') {
    int oh, om;
    if (!num(p + 1, 2, 0, 23, oh) || !num(p + 4, 2, 0, 59, om)) return "";
    // Seconds are appended, so "+05:30" becomes "+05:30:00". A zero offset always gets a plus
    // sign: "-00:00" becomes "+00:00:00".
    offset = std::string(1, (oh == 0 && om == 0) ? '+' : t[p]) + std::string(t.substr(p + 1, 5)) + ":00";
  } else {
    return "";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.", y, mo, d, h, mi, s);
  return buf + frac + " " + offset;
}

Expected<Release> parse_manifest(std::string_view body) {
  using E = Expected<Release>;
  // The last argument turns exceptions off; broken JSON comes back as a discarded value, which the
  // next line checks.
  const auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return E::failure("更新清单无效：不是 JSON 对象");
  Release r;
  const auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return E::failure("更新清单无效：缺少版本号");
  r.version = v->get<std::string>();
  if (!r.version.empty() && (r.version[0] == 'v' || r.version[0] == 'V')) r.version.erase(0, 1);
  if (!parse_version(r.version)) return E::failure("更新清单无效：版本号 " + r.version + " 无法识别");
  if (auto n = j.find("notes"); n != j.end() && n->is_string()) r.notes = n->get<std::string>();
  // Notes and date are optional: a wrong type leaves them empty, and an unreadable date becomes an
  // empty text without failing the manifest.
  if (auto d = j.find("pub_date"); d != j.end() && d->is_string()) r.date = format_release_date(d->get<std::string>());
  // A manifest without an entry for this platform still succeeds, with an empty package address
  // and signature. Callers must look at those before downloading.
  if (auto pl = j.find("platforms"); pl != j.end() && pl->is_object()) {
    if (auto mine = pl->find(kPlatformKey); mine != pl->end() && mine->is_object()) {
      if (auto u = mine->find("url"); u != mine->end() && u->is_string()) r.package_url = u->get<std::string>();
      if (auto s = mine->find("signature"); s != mine->end() && s->is_string()) r.signature = s->get<std::string>();
    }
  }
  return E::success(std::move(r));
}

bool is_newer(const Release& release, std::string_view current) {
  const auto c = compare_versions(release.version, current);
  // If either version cannot be read there is no answer, and that counts as not newer, so nothing
  // is offered or installed.
  return c && *c > 0;
}

nlohmann::json update_info(const Release& release, std::string_view current) {
  // JSON null tells the receiver that there is no update.
  if (!is_newer(release, current)) return nullptr;
  return {{"version", release.version},
          {"currentVersion", std::string(current)},
          {"notes", release.notes},
          {"date", release.date}};
}

// ------------------------------------------------------------------ progress

std::optional<nlohmann::json> ProgressPacer::chunk(std::uint64_t size, Clock::time_point now) {
  // Counted before the pacing decision, so bytes from a chunk that is not reported still show up
  // in the next report.
  downloaded_ += size;
  const bool due = now - last_ >= std::chrono::milliseconds(80);
  if (total_) {
    // At most one report per 80 ms, except that reaching the total is reported at once so the
    // display can arrive at its end. Without a known total there is no such exception.
    if (downloaded_ < *total_ && !due) return std::nullopt;
    last_ = now;
    return nlohmann::json{{"phase", "downloading"}, {"downloaded", downloaded_}, {"total", *total_}};
  }
  if (!due) return std::nullopt;
  last_ = now;
  return nlohmann::json{{"phase", "downloading"}, {"downloaded", downloaded_}, {"total", nullptr}};
}

// ------------------------------------------------------------------ install

fs::path install_root(const char* xdg_data_home, const char* home) {
  // A relative XDG_DATA_HOME is ignored, as the XDG rules demand, and the default below the home
  // folder is used instead.
  if (xdg_data_home && *xdg_data_home == '/') return fs::path(xdg_data_home) / kIdentifier;
  return fs::path(home && *home ? home : "/") / ".local" / "share" / kIdentifier;
}

Expected<Install> find_install(const fs::path& exe, const fs::path& root) {
  using E = Expected<Install>;
  std::error_code ec;
  const fs::path canon_root = fs::weakly_canonical(root, ec);
  const fs::path version_dir = exe.parent_path();
  // The program must lie at <root>/versions/<version>/<program>. Only the root is resolved here;
  // exe is compared as given, so it should be free of symbolic links or a valid installation may
  // not be recognised.
  if (!ec && exe.filename() == kProgramName && version_dir.parent_path() == canon_root / "versions" &&
      !version_dir.filename().empty())
    return E::success(Install{canon_root, exe});
  return E::failure(std::string(kUnsupportedInstall) + exe.string());
}

Expected<PackageFile> PackageFile::create(const fs::path& root) {
  using E = Expected<PackageFile>;
  if (Status s = detail::make_dirs(root); !s) return E::failure("无法准备下载目录：" + s.error());
  // What an earlier run left when it was cut off mid-download (one
  // installation at a time, one instance per user).
  remove_leftovers(root, ".update-");
  // mkdtemp writes the final name over the X characters, so it needs a mutable string; tmpl holds
  // the real path afterwards.
  std::string tmpl = (root / ".update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return E::failure("无法准备下载目录：" + errno_text(errno));
  PackageFile f;
  f.dir_ = tmpl;  // mkdtemp makes it 0700
  f.file_ = f.dir_ / "package";
  f.fd_ = ::open(f.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f.fd_ < 0) return E::failure("无法创建下载文件：" + errno_text(errno));  // f's destructor removes the folder
  return E::success(std::move(f));
}

// Takes over the folder and the descriptor. Both are reset in the source because a moved-from path
// has no guaranteed value, and its destructor would otherwise delete the folder or close the file
// still in use.
PackageFile::PackageFile(PackageFile&& o) noexcept
    : dir_(std::move(o.dir_)), file_(std::move(o.file_)), fd_(o.fd_), size_(o.size_), hash_(o.hash_) {
  o.dir_.clear();
  o.fd_ = -1;
}

// Deletes the download together with its folder, so the object must stay alive until
// install_package has read the package.
PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

Status PackageFile::write(const void* data, std::size_t size, std::uint64_t limit) {
  if (fd_ < 0) return status_error("下载文件已关闭");
  // Checked before writing, so the file never grows beyond the limit, however much the sender
  // delivers.
  if (size_ + size > limit) return status_error(kTooLarge);
  if (Status s = write_all(fd_, data, size); !s) return status_error("写入下载文件失败：" + s.error());
  // Hashed only after the write succeeded, so the digest follows what went into the file and no
  // second read is needed.
  hash_.update(data, size);
  size_ += size;
  return status_ok();
}

Expected<std::array<std::uint8_t, 64>> PackageFile::finish() {
  using E = Expected<std::array<std::uint8_t, 64>>;
  if (fd_ < 0) return E::failure("下载文件已关闭");
  const bool synced = ::fsync(fd_) == 0;
  // Taken before close, which may change errno. It is only meaningful if fsync failed.
  const int err = errno;
  ::close(fd_);
  // Marks the file as closed on both outcomes: later calls to write or finish fail, and the
  // destructor does not close the descriptor again.
  fd_ = -1;
  if (!synced) return E::failure("写入下载文件失败：" + errno_text(err));
  return E::success(hash_.finish());
}

Expected<fs::path> place_version(const Install& install, std::string_view version, const fs::path& package,
                                 const std::array<std::uint8_t, 64>& digest) {
  using E = Expected<fs::path>;
  if (!is_folder_safe_version(version)) return E::failure("更新清单无效：版本号 " + std::string(version) + " 不能用作目录名");
  const fs::path versions = install.root / "versions";
  const fs::path dir = versions / std::string(version);
  const fs::path target = dir / kProgramName;
  // The running program is left untouched; this stops a reinstallation into the folder it was
  // started from.
  if (target == install.running) return E::failure("不能覆盖正在运行的版本");
  if (Status s = detail::make_dirs(dir); !s) return E::failure("无法创建版本目录：" + s.error());
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the version folder is refused and
  // the package cannot land elsewhere.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return E::failure("无法创建版本目录：" + dir.string());
  remove_leftovers(dir, ".orvelle-");

  const int in = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return E::failure("无法读取下载文件：" + errno_text(errno));
  // The copy is made inside the version folder so that the rename at the end stays within one file
  // system and is atomic.
  std::string tmpl = (dir / ".orvelle-XXXXXX").string();
  const int out = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600 until it is checked
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return E::failure("无法写入新版本：" + errno_text(err));
  }
  // Shared exit once both files are open. The message is built before the call, so
  // errno_text(errno) still sees the original error and not one from close or unlink.
  auto fail = [&](std::string text) {
    ::close(in);
    ::close(out);
    ::unlink(tmpl.c_str());
    return E::failure(std::move(text));
  };
  // The package is hashed again while it is copied, since the file could have changed between the
  // download and this read.
  Blake2b hash;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("无法读取下载文件：" + errno_text(errno));
    if (n == 0) break;
    if (Status s = write_all(out, buf.data(), static_cast<std::size_t>(n)); !s)
      return fail("无法写入新版本：" + s.error());
    hash.update(buf.data(), static_cast<std::size_t>(n));
  }
  if (::fsync(out) != 0) return fail("无法写入新版本：" + errno_text(errno));
  // What lands in the version folder is exactly what was verified.
  if (hash.finish() != digest) return fail("更新包在安装过程中被改动");
  // The execute permission comes only after the digest matched; up to here the copy can be neither
  // run nor read by others.
  if (::fchmod(out, 0755) != 0) return fail("无法写入新版本：" + errno_text(errno));
  ::close(in);
  ::close(out);
  // Replaces a program left in this folder by an earlier attempt in one step; the final name never
  // shows a half-written file.
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return E::failure("无法写入新版本：" + errno_text(err));
  }
  (void)detail::sync_dir(dir);
  (void)detail::sync_dir(versions);
  return E::success(target);
}

// Answers the old link target as stored, or an empty text if there was no link. That text is the
// argument restore_current needs to undo the switch.
Expected<std::string> switch_current(const fs::path& root, std::string_view version) {
  using E = Expected<std::string>;
  const fs::path link = root / "current";
  std::string previous;
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0) {
    // A real file or folder named "current" is reported rather than replaced.
    if (!S_ISLNK(st.st_mode)) return E::failure("无法切换当前版本：" + link.string() + " 不是链接");
    std::error_code ec;
    previous = fs::read_symlink(link, ec).string();
    if (ec) return E::failure("无法切换当前版本：" + ec.message());
  }
  // The target is relative to the root, for example "versions/1.4.0", so the link stays valid if
  // the whole root is moved.
  if (Status s = replace_link(link, "versions/" + std::string(version)); !s) return E::failure(s.error());
  return E::success(previous);
}

Status restore_current(const fs::path& root, const std::string& previous_target) {
  const fs::path link = root / "current";
  // Empty means there was no link before the switch, so undoing it removes the link. One that is
  // already gone counts as success.
  if (previous_target.empty()) {
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) return status_error(errno_text(errno));
    return detail::sync_dir(root);
  }
  return replace_link(link, previous_target);
}

Expected<Installed> install_package(const Install& install, const PublicKey& key, const Release& release,
                                    std::string_view running, const fs::path& package,
                                    const std::array<std::uint8_t, 64>& digest) {
  using E = Expected<Installed>;
  // Nothing is written outside the private download folder, and nothing
  // becomes executable, before the package and its release are verified.
  if (auto bad = check_release(key, release, running, digest)) return E::failure(*bad);
  auto placed = place_version(install, release.version, package, digest);
  if (!placed) return E::failure(placed.error());
  auto previous = switch_current(install.root, release.version);
  if (!previous) {
    std::error_code ec;
    fs::remove_all(placed.value().parent_path(), ec);
    return E::failure(previous.error());
  }
  return E::success(Installed{placed.value(), previous.value()});
}

// Must not run during a download or installation: it goes by name alone and would delete files
// still in use. Returns how many entries were removed.
int remove_interrupted_downloads(const fs::path& root) {
  int removed = 0;
  const auto sweep = [&removed](const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!starts_with(it->path().filename().string(), prefix)) continue;
      std::error_code rm;
      // On failure remove_all returns the largest unsigned value, which is also above zero; only
      // the error code separates that from a real removal.
      if (fs::remove_all(it->path(), rm) > 0 && !rm) ++removed;
    }
  };
  sweep(root, ".update-");
  // Temporary links from replace_link that were never renamed into place.
  sweep(root, ".current-");
  std::error_code ec;
  for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // Linked folders are skipped so that the sweep stays inside the installation. The prefix is
    // the one place_version gives its temporary copies.
    if (it->is_directory(kind) && !it->is_symlink(kind)) sweep(it->path(), ".orvelle-");
  }
  return removed;
}

}  // namespace orvelle::update
