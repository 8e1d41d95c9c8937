// The self-update's pieces without GUI or network types: minisign keys and
// signatures, the release manifest, version order, the progress pacing of a
// download, and the per-user install folder (versions/<version>/orvelle with
// a `current` link) that an update is written into.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sodium/crypto_generichash_blake2b.h>

#include "orvelle/expected.hpp"

namespace orvelle::update {

namespace fs = std::filesystem;

// Texts the page shows (after its own prefix).
inline constexpr char kNotConfigured[] = "未配置更新源";
inline constexpr char kAlreadyRunning[] = "更新已在进行中";
inline constexpr char kTooLarge[] = "更新包大小超出限制";
inline constexpr char kUnsupportedInstall[] = "当前安装方式不支持自动更新：";
inline constexpr char kSignaturePrefix[] = "更新包签名校验失败：";

// What this build is and runs on, as the feed address and the manifest name it.
inline constexpr char kTarget[] = "linux";
inline constexpr char kArch[] = "x86_64";
inline constexpr char kBundleType[] = "bin";
inline constexpr char kPlatformKey[] = "linux-x86_64";
// The program file's name inside a version folder.
inline constexpr char kProgramName[] = "orvelle";
// The install root below the user's data folder.
inline constexpr char kIdentifier[] = "com.tessvika.orvelle";

// Limits: the manifest is read up to 1 MiB, a package up to 1 GiB.
inline constexpr std::uint64_t kManifestLimit = 1ull << 20;
inline constexpr std::uint64_t kPackageLimit = 1ull << 30;

// ------------------------------------------------------------------ signatures

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign public key: the key file's text, or the Base64 of that text
// (how builds hold it), or the bare Base64 key line.
Expected<PublicKey> parse_public_key(std::string_view text);

// BLAKE2b-512 over a stream of bytes (what prehashed signatures sign).
class Blake2b {
 public:
  Blake2b();
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> finish();

 private:
  crypto_generichash_blake2b_state state_{};
};

// Checks a minisign signature (the signature file's text or its Base64)
// over a package whose BLAKE2b-512 digest is `digest`. nullopt when it
// verifies; else the page's text "更新包签名校验失败：" + the reason
// ("签名格式无效", "密钥不符", "签名不符", "可信注释签名不符"). Only prehashed
// signatures are accepted.
std::optional<std::string> verify_signature(const PublicKey& key, std::string_view signature,
                                            const std::array<std::uint8_t, 64>& digest);

// ------------------------------------------------------------------ feed

// The feed address with its placeholders (also percent-encoded) replaced.
std::string expand_feed_address(std::string_view address, std::string_view current_version);

// Whether a feed, package or redirect address may be fetched: https with a
// host; with `loopback_http` also plain http to 127.0.0.1:30092.
bool address_allowed(std::string_view scheme, std::string_view host, int port, bool loopback_http);

// Version order: numeric major.minor.patch, then a release above its
// pre-releases (compared part by part). A leading "v" is ignored.
// nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A version that can name a folder: a version as above, only [0-9A-Za-z.+-].
bool is_folder_safe_version(std::string_view v);

// "2026-03-01T12:00:00Z" → "2026-03-01 12:00:00.0 +00:00:00"; "" when the
// text is not an RFC 3339 date and time.
std::string format_release_date(std::string_view rfc3339);

struct Release {
  std::string version;
  std::string notes;
  std::string date;          // formatted, or ""
  std::string package_url;   // of this platform
  std::string signature;     // of this platform
};

// The file name a package address names: its last path segment (without
// query or fragment), percent-decoded; "" when there is none.
std::string package_file_name(std::string_view url);

// Reads the manifest body. Errors name the cause ("更新清单无效：…").
Expected<Release> parse_manifest(std::string_view body);

// The check's answer for the page: null when `release` is not newer than
// `current`, else {version, currentVersion, notes, date}.
nlohmann::json update_info(const Release& release, std::string_view current);
bool is_newer(const Release& release, std::string_view current);

// The signature binds the package's bytes and its trusted comment, and the
// comment binds the bytes to one release: it names the package's file name
// and the version ("… file:orvelle-3.27.0 version:3.27.0", words separated by
// blanks or tabs). A genuine package replayed under another version, or
// another release's package served under this one, is refused, and so is any
// release not newer than `running`. nullopt when the release may be
// installed; else the page's text. Checks everything verify_signature does.
std::optional<std::string> check_release(const PublicKey& key, const Release& release, std::string_view running,
                                         const std::array<std::uint8_t, 64>& digest);

// ------------------------------------------------------------------ progress

// When a download's chunk becomes a progress event: with a known total when
// the download completes or 80 ms passed since the last event (or the
// start); without a total when 80 ms passed. Every event restarts the clock.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressPacer(std::optional<std::uint64_t> total, Clock::time_point start) : total_(total), last_(start) {}
  // Adds a chunk; answers the event's payload when one is due.
  std::optional<nlohmann::json> chunk(std::uint64_t size, Clock::time_point now);
  std::uint64_t downloaded() const noexcept { return downloaded_; }

 private:
  std::optional<std::uint64_t> total_;
  Clock::time_point last_;
  std::uint64_t downloaded_ = 0;
};

// ------------------------------------------------------------------ install

// The per-user install the running program belongs to.
struct Install {
  fs::path root;          // …/com.tessvika.orvelle
  fs::path running;       // root/versions/<v>/orvelle, the running program
};

// The install root: $XDG_DATA_HOME (else ~/.local/share) + the identifier.
fs::path install_root(const char* xdg_data_home, const char* home);

// The running program `exe` (already resolved) must be root/versions/<v>/
// orvelle; else "当前安装方式不支持自动更新：" + its path.
Expected<Install> find_install(const fs::path& exe, const fs::path& root);

// A package being received: a private folder (0700) under the root with one
// file (0600). Bytes are hashed as they are written; the folder goes away
// with the object.
class PackageFile {
 public:
  static Expected<PackageFile> create(const fs::path& root);
  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) = delete;
  ~PackageFile();

  // Appends bytes; fails past `limit` bytes ("更新包大小超出限制").
  Status write(const void* data, std::size_t size, std::uint64_t limit);
  // Syncs and closes the file; answers the digest of every byte written.
  Expected<std::array<std::uint8_t, 64>> finish();
  std::uint64_t size() const noexcept { return size_; }
  const fs::path& path() const noexcept { return file_; }
  const fs::path& folder() const noexcept { return dir_; }

 private:
  PackageFile() = default;
  fs::path dir_;
  fs::path file_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Blake2b hash_;
};

// Writes root/versions/<version>/orvelle from the verified package: a
// temporary name beside it, synced, compared against the verified digest
// (the installed bytes are the verified bytes), mode 0755, renamed into
// place. Answers the program's path.
Expected<fs::path> place_version(const Install& install, std::string_view version, const fs::path& package,
                                 const std::array<std::uint8_t, 64>& digest);

// Points root/current at versions/<version> with one rename (a new link
// beside it first). Answers the link's previous target ("" when there was
// none) so that it can be put back.
Expected<std::string> switch_current(const fs::path& root, std::string_view version);
// Puts back a previous target ("" removes the link).
Status restore_current(const fs::path& root, const std::string& previous_target);

struct Installed {
  fs::path program;             // root/versions/<version>/orvelle
  std::string previous_target;  // what `current` pointed at before
};

// The whole installation of a downloaded package: check_release, then
// place_version and switch_current. On any refusal or failure nothing under
// versions/ and no `current` link is left changed.
Expected<Installed> install_package(const Install& install, const PublicKey& key, const Release& release,
                                    std::string_view running, const fs::path& package,
                                    const std::array<std::uint8_t, 64>& digest);

// What an installation cut off by a kill leaves behind: the private download
// folders (.update-*) under the root, half-written programs (.orvelle-*) in
// the version folders and half-made links (.current-*). Called at start,
// once this process is the only instance; answers how many were removed.
int remove_interrupted_downloads(const fs::path& root);

}  // namespace orvelle::update
