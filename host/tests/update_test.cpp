// The self-update's signature checks (keys and signatures made by Debian's
// minisign), manifest, versions, progress pacing and install folder.
#include "orvelle/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace orvelle::update {
namespace {

using orvelle::testing::read_text;
using orvelle::testing::TempDir;
using orvelle::testing::write_text;

// Runs the command through the shell, so callers must quote arguments that hold spaces. A non-zero
// status marks the test as failed but does not stop it; the output, with the error stream merged
// in, goes into the message.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // This is the wait status and not the bare exit code: on Linux a command that exits with 1 shows
  // up as 256.
  const int rc = ::pclose(p);
  if (rc != 0) ADD_FAILURE() << cmd << " → " << rc << ": " << out;
  return out;
}

// Standard Base64 with padding and no line breaks, written out here so that the parsers under test
// are fed by code other than their own.
std::string base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter: where `char` is signed, a byte such as 0xff would become negative and
    // spoil the higher bits. "Man" gives 0x4d616e, split into 19, 22, 5, 46, which is "TWFu".
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  // One byte left gives two characters and two padding signs: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes left give three characters and one padding sign: "Ma" becomes "TWE=".
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// Signature checking and placing a version both take a digest instead of the bytes;
// PackageFile::finish must give the same value for the same content.
std::array<std::uint8_t, 64> digest_of(const std::string& bytes) {
  Blake2b h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

// Two key pairs and a signed package, made once for the signature cases.
class Signatures : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. `-W` makes keys without a password, so minisign
  // does not stop to ask for one. The same package then gets three signatures: by key a, by key b,
  // and by key a in the legacy format (`-l`).
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const auto d = dir_->path().string();
    for (const char* k : {"a", "b"})
      run("minisign -G -W -p " + d + "/" + k + ".pub -s " + d + "/" + k + ".key");
    package_ = std::string(300000, 'x') + "package bytes";
    write_text(dir_->path() / "pkg", package_);
    run("minisign -S -s " + d + "/a.key -m " + d + "/pkg -x " + d + "/pkg.sig -t 'version 3.27.0'");
    run("minisign -S -s " + d + "/b.key -m " + d + "/pkg -x " + d + "/pkg.bsig");
    run("minisign -S -l -s " + d + "/a.key -m " + d + "/pkg -x " + d + "/pkg.legacy");
  }
  // Deleting the TempDir also removes the keys, packages and signatures on disk.
  static void TearDownTestSuite() { delete dir_; }
  static std::string file(const char* name) { return read_text(dir_->path() / name); }
  // Goes through `parse_public_key`, so a broken key parser makes the signature tests fail as
  // well.
  static PublicKey key_a() { return parse_public_key(base64(file("a.pub"))).value(); }

  static TempDir* dir_;
  static std::string package_;
};
// Static because GoogleTest builds a new fixture object for each test; the pointer stays null
// until SetUpTestSuite fills it.
TempDir* Signatures::dir_ = nullptr;
std::string Signatures::package_;

TEST_F(Signatures, PublicKeyFormsAndBadKeys) {
  const std::string pub = file("a.pub");
  // Builds hold the Base64 of the whole key file (152 characters).
  EXPECT_EQ(base64(pub).size(), 152u);
  // Three accepted forms of one key: Base64 of the whole file, the file's text, and the key line
  // alone, cut out after the first line break.
  for (const std::string& form : {base64(pub), pub, pub.substr(pub.find('\n') + 1)}) {
    auto k = parse_public_key(form);
    ASSERT_TRUE(k) << form;
    EXPECT_EQ(k.value().key, key_a().key);
  }
  // Refused: nothing, a fragment, a well-formed file whose key line decodes to just 3 bytes, and a
  // signature file in place of a key.
  for (const std::string& bad : {std::string(""), std::string("RWQ"), base64("untrusted comment: x\nAAAA\n"),
                                 base64(file("pkg.sig"))})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST_F(Signatures, Table) {
  const std::string sig = file("pkg.sig");
  std::string edited_comment = sig;
  // Both texts are 14 characters long, so the layout stays the same and the signature over the
  // package still fits. Only the second signature, which covers the trusted comment, can reveal
  // this edit.
  edited_comment.replace(edited_comment.find("version 3.27.0"), 14, "version 9.99.9");
  std::string changed = package_;
  // Flips the lowest bit of one byte, turning an 'x' into a 'y'; the length does not change.
  changed[1234] ^= 1;
  const std::string prefix = "更新包签名校验失败：";
  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    // `verify_signature` returns the reason for a refusal, so an empty optional means accepted.
    std::optional<std::string> want;
  } cases[] = {
      {"valid (Base64 of the file)", base64(sig), package_, std::nullopt},
      {"valid (file text)", sig, package_, std::nullopt},
      {"one changed package byte", base64(sig), changed, prefix + "签名不符"},
      {"another key", base64(file("pkg.bsig")), package_, prefix + "密钥不符"},
      {"edited trusted comment", base64(edited_comment), package_, prefix + "可信注释签名不符"},
      {"legacy signature", base64(file("pkg.legacy")), package_, prefix + "签名格式无效"},
      {"empty", "", package_, prefix + "签名格式无效"},
      {"not Base64", "%%%%", package_, prefix + "签名格式无效"},
      {"truncated", base64(sig.substr(0, sig.size() / 2)), package_, prefix + "签名格式无效"},
      {"public key given as signature", base64(file("a.pub")), package_, prefix + "签名格式无效"},
  };
  // The messages are compared in full, so each row also fixes which check answers: a signature by
  // key b reports the wrong key, not a mismatched signature.
  for (const Case& c : cases) {
    EXPECT_EQ(verify_signature(key_a(), c.signature, digest_of(c.bytes)), c.want) << c.name;
  }
}

// What the updater does with a downloaded package, as one table: the
// trusted comment must name the manifest's version and the package's file,
// and the release must be newer than the running one. A refusal leaves
// versions/ and `current` as they were.
TEST_F(Signatures, InstallTakesOnlyTheSignedReleaseAndOnlyNewer) {
  const fs::path d = dir_->path();
  // Writes a file, signs it with key a under the given trusted comment, and returns the Base64
  // signature with the file's path. The comment is put in single quotes for the shell, so it may
  // hold spaces and tabs but no single quote.
  const auto sign = [&](const std::string& name, const std::string& bytes, const std::string& comment) {
    write_text(d / name, bytes);
    run("minisign -S -s " + d.string() + "/a.key -m " + (d / name).string() + " -x " + (d / (name + ".sig")).string() +
        " -t '" + comment + "'");
    return std::make_pair(base64(file((name + ".sig").c_str())), d / name);
  };
  // The fields of this comment are separated by spaces and those of the next one by tabs; both
  // must be understood. Fields other than `file` and `version`, such as the timestamp, do no harm.
  const auto old320 = sign("orvelle-3.20.0", "program 3.20.0", "timestamp:1700000000 file:orvelle-3.20.0 version:3.20.0");
  const auto new327 = sign("orvelle-3.27.0", "program 3.27.0", "timestamp:1700000001\tfile:orvelle-3.27.0\tversion:3.27.0");
  // The signatures from here on are all valid for key a. What is wrong, if anything, is in the
  // comment: another file's name here, then no version, then two versions.
  const auto other = sign("other-file", "program 3.27.0", "file:orvelle-3.27.1 version:3.27.0");
  const auto same = sign("orvelle-3.26.154", "program 3.26.154", "file:orvelle-3.26.154 version:3.26.154");
  const auto unnamed = sign("unnamed", "program 3.27.0", "file:orvelle-3.27.0");
  const auto twice = sign("twice", "program 3.27.0", "file:orvelle-3.27.0 version:3.27.0 version:99.0.0");

  // A separate root, so that the snapshot below sees the installation and not the keys and
  // packages.
  TempDir t;
  const fs::path root = t.path();
  fs::create_directories(root / "versions" / "3.26.154");
  write_text(root / "versions" / "3.26.154" / "orvelle", "running");
  // The link target is relative to the root. This exact text is what `previous_target` has to
  // return later.
  fs::create_directory_symlink("versions/3.26.154", root / "current");
  const Install inst{root, root / "versions" / "3.26.154" / "orvelle"};
  // Snapshot of the link target and the sorted names below the root; sorted because directory
  // order is unspecified. The iterator does not follow links to folders, so `current` appears as
  // one entry. File contents are not part of it.
  const auto state = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    std::string out = fs::read_symlink(root / "current").string();
    for (const auto& n : names) out += " " + n;
    return out;
  };
  const std::string untouched = state();
  const std::string prefix = "更新包签名校验失败：";
  // The first two rows differ in the address: one keeps the old file name and one takes the new
  // name, and both must fail on the signed version. The last two have a matching signature,
  // version and file name, so that just the comparison with the running version can refuse them.
  struct Case {
    const char* name;
    std::string version;
    std::string url;
    std::pair<std::string, fs::path> signed_package;
    std::string want;
  } cases[] = {
      {"old package under a new version", "99.0.0", "https://dl.test/orvelle-3.20.0", old320,
       prefix + "签名所属版本（3.20.0）与更新清单的版本（99.0.0）不符"},
      {"old package renamed for a new version", "99.0.0", "https://dl.test/orvelle-99.0.0", old320,
       prefix + "签名所属版本（3.20.0）与更新清单的版本（99.0.0）不符"},
      {"trusted comment of another file", "3.27.0", "https://dl.test/v3.27.0/orvelle-3.27.0?from=cdn", other,
       prefix + "签名所属文件（orvelle-3.27.1）与更新包（orvelle-3.27.0）不符"},
      {"comment without a version", "3.27.0", "https://dl.test/orvelle-3.27.0", unnamed, prefix + "签名未注明所属版本"},
      {"comment naming two versions", "3.27.0", "https://dl.test/orvelle-3.27.0", twice, prefix + "签名未注明所属版本"},
      {"same version", "3.26.154", "https://dl.test/orvelle-3.26.154", same,
       "不会安装版本 3.26.154：不比当前版本 3.26.154 新"},
      {"older version, signed as such", "3.20.0", "https://dl.test/orvelle-3.20.0", old320,
       "不会安装版本 3.20.0：不比当前版本 3.26.154 新"},
  };
  for (const Case& c : cases) {
    const Release rel{c.version, "", "", c.url, c.signed_package.first};
    const std::string bytes = read_text(c.signed_package.second);
    // The digest is taken from the very file that is passed, so no row fails because of its bytes.
    auto r = install_package(inst, key_a(), rel, "3.26.154", c.signed_package.second, digest_of(bytes));
    // Must be an ASSERT: the next line reads the error, which exists just when the call failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // Also guarantees that the next row starts from the same tree.
    EXPECT_EQ(state(), untouched) << c.name;
  }

  // The address has further folders in its path; the last segment is what must match the signed
  // file name.
  const Release good{"3.27.0", "", "", "https://dl.test/releases/download/v3.27.0/orvelle-3.27.0", new327.first};
  auto ok = install_package(inst, key_a(), good, "3.26.154", new327.second, digest_of("program 3.27.0"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().program, root / "versions" / "3.27.0" / "orvelle");
  // The old link text comes back unchanged, in the form that `restore_current` takes to undo the
  // switch.
  EXPECT_EQ(ok.value().previous_target, "versions/3.26.154");
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/3.27.0");
  // Reads through the link, so it proves that the switched `current` leads to the new bytes.
  EXPECT_EQ(read_text(root / "current" / "orvelle"), "program 3.27.0");
}

// The name is the last segment of the path, percent-decoded, without query or fragment. It is
// empty when the path ends in a slash or is absent; slashes inside a query, as in "?x=/a/b", do
// not count.
TEST(UpdateFeed, PackageFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.test/releases/download/v3.27.0/orvelle-3.27.0", "orvelle-3.27.0"},
      {"https://dl.test/p/orvelle-3.27.0?token=x#frag", "orvelle-3.27.0"},
      {"https://dl.test/p/orvelle%2D3.27.0", "orvelle-3.27.0"},
      {"http://127.0.0.1:30092/updates/pkg/new-program", "new-program"},
      {"https://dl.test/p/", ""},
      {"https://dl.test", ""},
      {"https://dl.test?x=/a/b", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(package_file_name(url), want) << url;
}

// Parts compare as numbers, so 3.26.99 is older than 3.26.154 and beta.2 older than beta.10. A
// pre-release comes before its release, a leading v and build data are ignored, and text without
// three numeric parts has no order at all.
TEST(UpdateFeed, VersionsOrderAndFolderNames) {
  struct {
    const char* a;
    const char* b;
    std::optional<int> want;
  } cases[] = {
      {"3.27.0", "3.26.154", 1},       {"3.26.154", "3.26.154", 0}, {"v3.26.155", "3.26.154", 1},
      {"3.26.99", "3.26.154", -1},     {"10.0.0", "9.99.99", 1},    {"3.27.0-beta.1", "3.27.0", -1},
      {"3.27.0-beta.2", "3.27.0-beta.10", -1}, {"3.27.0-rc", "3.27.0-beta", 1}, {"3.27.0+build5", "3.27.0", 0},
      {"3.27", "3.26.154", std::nullopt}, {"", "1.0.0", std::nullopt}, {"1.0.0-", "1.0.0", std::nullopt},
      {"1.x.0", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // A version becomes a folder name below versions/, so a slash is refused even within a
  // pre-release part, as in "3.27.0-a/b".
  EXPECT_TRUE(is_folder_safe_version("3.27.0"));
  EXPECT_TRUE(is_folder_safe_version("3.27.0-rc.1+b7"));
  for (const char* bad : {"", "..", "../../x", "3.27.0/../..", "3.27.0-a/b", "a.b.c"})
    EXPECT_FALSE(is_folder_safe_version(bad)) << bad;
}

// The time keeps its own offset and is not converted to UTC. The fraction loses trailing zeros, so
// .250 becomes .25, and a missing one becomes .0. A date alone, month 13 or a time without a zone
// gives an empty text.
TEST(UpdateFeed, ReleaseDates) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-01T12:00:00Z", "2026-03-01 12:00:00.0 +00:00:00"},
      {"2026-03-01T12:00:00.250Z", "2026-03-01 12:00:00.25 +00:00:00"},
      {"2026-03-01T08:05:09+05:30", "2026-03-01 08:05:09.0 +05:30:00"},
      {"2026-03-01T08:05:09-07:00", "2026-03-01 08:05:09.0 -07:00:00"},
      {"2026-03-01", ""},
      {"2026-13-01T12:00:00Z", ""},
      {"2026-03-01T12:00:00", ""},
      {"yesterday", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_release_date(in), want) << in;
}

TEST(UpdateFeed, AddressTemplateAndPolicy) {
  EXPECT_EQ(expand_feed_address("https://h/u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "3.26.154"),
            "https://h/u/linux/x86_64/3.26.154/bin");
  // The braces may arrive percent-encoded, in upper or lower case, and must still be recognised as
  // placeholders.
  EXPECT_EQ(expand_feed_address("https://h/u?t=%7B%7Btarget%7D%7D&v=%7b%7bcurrent_version%7d%7d", "1.2.3"),
            "https://h/u?t=linux&v=1.2.3");
  EXPECT_TRUE(address_allowed("https", "dl.example.com", -1, false));
  EXPECT_FALSE(address_allowed("http", "dl.example.com", -1, false));
  EXPECT_FALSE(address_allowed("http", "127.0.0.1", 30092, false));  // shipped program: https only
  // Plain http needs all three together: the last argument true, a loopback host and port 30092.
  // The lines below break the port and then the host, where "localhost.evil" shows that a matching
  // prefix is not enough.
  EXPECT_TRUE(address_allowed("http", "127.0.0.1", 30092, true));
  EXPECT_FALSE(address_allowed("http", "127.0.0.1", 8080, true));
  EXPECT_FALSE(address_allowed("http", "localhost.evil", 30092, true));
  EXPECT_FALSE(address_allowed("file", "", -1, true));
  EXPECT_FALSE(address_allowed("https", "", -1, true));
}

// The platform entry is picked by key: the address and signature come from linux-x86_64, and the
// Windows entry beside it is ignored.
TEST(UpdateFeed, Manifests) {
  const std::string full = R"({"version":"3.27.0","notes":"修复若干问题","pub_date":"2026-03-01T12:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/p","signature":"c2ln"},"windows-x86_64":{"url":"x","signature":"y"}}})";
  auto r = parse_manifest(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(update_info(r.value(), "3.26.154"),
            (nlohmann::json{{"version", "3.27.0"}, {"currentVersion", "3.26.154"}, {"notes", "修复若干问题"},
                            {"date", "2026-03-01 12:00:00.0 +00:00:00"}}));
  EXPECT_EQ(r.value().package_url, "https://h/p");
  EXPECT_EQ(r.value().signature, "c2ln");
  // A version equal to or older than the running one gives null, meaning there is no update to
  // offer.
  EXPECT_TRUE(update_info(r.value(), "3.27.0").is_null());
  EXPECT_TRUE(update_info(r.value(), "3.28.0").is_null());

  // Notes, date and platforms may be missing or empty. The first two are then reported as empty
  // texts and not left out, and the leading v is removed from the version.
  auto bare = parse_manifest(R"({"version":"v3.27.0","platforms":{}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(update_info(bare.value(), "3.26.154")["notes"], "");
  EXPECT_EQ(update_info(bare.value(), "3.26.154")["date"], "");
  EXPECT_EQ(update_info(bare.value(), "3.26.154")["version"], "3.27.0");

  for (const char* bad : {"<html>", "[]", "{}", R"({"version":3})", R"({"version":"new"})", ""}) {
    auto e = parse_manifest(bad);
    ASSERT_FALSE(e) << bad;
    // Just the prefix is compared, so the detail after it may vary with the kind of bad input.
    EXPECT_EQ(e.error().rfind("更新清单无效：", 0), 0u) << e.error();
  }
}

// The clock is passed in with each call, so the test states the times itself and needs no
// sleeping.
TEST(UpdateProgress, Pacing) {
  using namespace std::chrono;
  const auto t0 = ProgressPacer::Clock::time_point{};
  // A package that arrives at once: one event, downloaded = total.
  ProgressPacer once(1048576, t0);
  // 5 ms is well below the 80 ms spacing, but the chunk completes the package, and completion is
  // always reported.
  auto e = once.chunk(1048576, t0 + 5ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (nlohmann::json{{"phase", "downloading"}, {"downloaded", 1048576}, {"total", 1048576}}));

  // Chunks every 30 ms: events at least 80 ms apart, rising, the last = total.
  const std::uint64_t total = 100 * 4096;
  ProgressPacer paced(total, t0);
  std::vector<std::pair<milliseconds, std::uint64_t>> events;
  // Chunks come at multiples of 30 ms, so the first that can pass the 80 ms spacing is the third,
  // at 90 ms.
  for (int i = 1; i <= 100; ++i) {
    const auto now = t0 + milliseconds(30 * i);
    if (auto ev = paced.chunk(4096, now)) events.push_back({milliseconds(30 * i), (*ev)["downloaded"].get<std::uint64_t>()});
  }
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_GE(events[i].second, events[i - 1].second);
    // The last gap is exempt because the final event is tied to completion. With events at 90, 180
    // and so on up to 2970 ms, the last chunk at 3000 ms follows after just 30 ms.
    if (i + 1 < events.size()) {
      EXPECT_GE((events[i].first - events[i - 1].first).count(), 80);
    }
  }
  EXPECT_EQ(events.back().second, total);
  // The spacing counts from the start time given to the constructor, so the first event has to
  // wait as well.
  EXPECT_GE(events.front().first.count(), 80);

  // Without a length: total null, only on the clock.
  ProgressPacer open(std::nullopt, t0);
  EXPECT_FALSE(open.chunk(10, t0 + 10ms));
  auto late = open.chunk(10, t0 + 90ms);
  ASSERT_TRUE(late);
  EXPECT_TRUE((*late)["total"].is_null());
  // The 10 bytes of the chunk that caused no event are included: 10 + 10 = 20.
  EXPECT_EQ((*late)["downloaded"], 20);
}

// The first argument of `install_root` is used when it is an absolute path; null or a relative
// path falls back to .local/share below the home folder. `find_install` then accepts a program
// only at versions/<version>/orvelle below that root.
TEST(UpdateInstall, WhereTheProgramRuns) {
  TempDir t;
  const auto root = t.path() / "share" / kIdentifier;
  EXPECT_EQ(install_root((t.path() / "share").c_str(), "/home/x"), root);
  EXPECT_EQ(install_root(nullptr, "/home/x"), fs::path("/home/x/.local/share") / kIdentifier);
  EXPECT_EQ(install_root("relative", "/home/x"), fs::path("/home/x/.local/share") / kIdentifier);
  fs::create_directories(root / "versions" / "3.26.154");
  // Just the version folder exists here and not the program file, so the decision must come from
  // the path.
  auto ok = find_install(root / "versions" / "3.26.154" / "orvelle", root);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value().root, root);
  // Each path misses the layout in one way: a build folder, no version folder, another program
  // name, another root.
  for (const fs::path& other : {t.path() / "build" / "shell" / "orvelle", root / "orvelle",
                                root / "versions" / "3.26.154" / "orvelle-test", fs::path("/usr/bin/orvelle")}) {
    auto e = find_install(other, root);
    ASSERT_FALSE(e) << other;
    EXPECT_EQ(e.error(), "当前安装方式不支持自动更新：" + other.string());
  }
}

// Uses `lstat`, so for a link it would report the link itself and not its target. The mask keeps
// the permission bits and drops the file type.
int mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UpdateInstall, PackageFileIsPrivateBoundedAndRemoved) {
  TempDir t;
  // left by a run cut off mid-download
  write_text(t.path() / ".update-abc123" / "package", "partial");
  // Declared outside the block so that the path is still known after the PackageFile is gone.
  fs::path folder;
  {
    auto f = PackageFile::create(t.path());
    ASSERT_TRUE(f) << f.error();
    folder = f.value().folder();
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(f.value().path()), 0600);
    // The last argument is the limit for the whole file: 3 bytes fit into 5, but the next 3 would
    // make 6 and are refused.
    ASSERT_TRUE(f.value().write("abc", 3, 5));
    auto over = f.value().write("def", 3, 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "更新包大小超出限制");
    auto d = f.value().finish();
    ASSERT_TRUE(d);
    // The refused chunk must not have entered the digest, which covers "abc" alone.
    EXPECT_EQ(d.value(), digest_of("abc"));
  }
  // Leaving the block destroys the PackageFile, and its folder goes with it. The root being empty
  // shows that the leftover .update-abc123 was cleared too.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(t.path()));
}

TEST(UpdateInstall, WhatAnInterruptedInstallationLeftGoesAtStart) {
  TempDir t;
  const fs::path root = t.path();
  // A root that does not exist counts as nothing to remove and not as an error.
  EXPECT_EQ(remove_interrupted_downloads(root / "missing"), 0);
  fs::create_directories(root / "versions" / "3.26.154");
  fs::create_directories(root / "versions" / "3.27.0");
  write_text(root / "versions" / "3.26.154" / "orvelle", "running");
  fs::create_directory_symlink("versions/3.26.154", root / "current");
  // cut off while downloading, while writing the new program, while switching
  write_text(root / ".update-Ab12Cd" / "package", std::string(100000, 'p'));
  write_text(root / "versions" / "3.27.0" / ".orvelle-XyZ123", "half a program");
  // A half-finished switch is a link under a temporary name; it has to go without touching the
  // version folder it points to.
  fs::create_directory_symlink("versions/3.27.0", root / ".current-4242-0-17");
  write_text(root / "notes.txt", "kept");

  // The three are the download folder, the partly written program and the temporary link.
  EXPECT_EQ(remove_interrupted_downloads(root), 3);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) left.push_back(e.path().lexically_relative(root).string());
  std::sort(left.begin(), left.end());
  // The folder versions/3.27.0 stays although it is now empty, and notes.txt stays because it
  // matches none of the temporary names.
  EXPECT_EQ(left, (std::vector<std::string>{"current", "notes.txt", "versions", "versions/3.26.154",
                                            "versions/3.26.154/orvelle", "versions/3.27.0"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/3.26.154");
}

TEST(UpdateInstall, PlaceVersionAndSwitchCurrent) {
  TempDir t;
  const fs::path root = t.path();
  fs::create_directories(root / "versions" / "3.26.154");
  write_text(root / "versions" / "3.26.154" / "orvelle", "old");
  fs::create_directory_symlink("versions/3.26.154", root / "current");
  const Install inst{root, root / "versions" / "3.26.154" / "orvelle"};
  write_text(root / "pkg", "new program");

  // Bytes that are not the verified ones never land.
  auto wrong = place_version(inst, "3.27.0", root / "pkg", digest_of("other bytes"));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(fs::exists(root / "versions" / "3.27.0" / "orvelle"));
  // The version folder may already have been made when the digest turns out wrong, but neither the
  // program nor a temporary file may stay in it.
  EXPECT_TRUE(fs::is_empty(root / "versions" / "3.27.0"));
  // The digest is right here, so the version text alone has to cause the refusal.
  EXPECT_FALSE(place_version(inst, "../../etc", root / "pkg", digest_of("new program")));
  EXPECT_FALSE(fs::exists(root / "etc"));

  // Uses the same version as the refused attempt: an empty folder left by that attempt must not
  // block a later one.
  auto placed = place_version(inst, "3.27.0", root / "pkg", digest_of("new program"));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed.value(), root / "versions" / "3.27.0" / "orvelle");
  EXPECT_EQ(read_text(placed.value()), "new program");
  // The package file need not be executable, so placing it has to set the mode.
  EXPECT_EQ(mode_of(placed.value()), 0755);
  // Exactly one entry: the temporary file used while writing must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "versions" / "3.27.0"), fs::directory_iterator()), 1);

  auto prev = switch_current(root, "3.27.0");
  ASSERT_TRUE(prev) << prev.error();
  EXPECT_EQ(prev.value(), "versions/3.26.154");
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/3.27.0");
  EXPECT_EQ(read_text(root / "current" / "orvelle"), "new program");
  // Takes the text returned by `switch_current`, so the two calls together must bring back the
  // earlier link exactly.
  ASSERT_TRUE(restore_current(root, prev.value()));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/3.26.154");
  EXPECT_EQ(read_text(root / "versions" / "3.26.154" / "orvelle"), "old");
  // No stray temporary links or files.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current" || e.path().filename() == "pkg")
        << e.path();

  // A `current` that is a real folder is not replaced.
  TempDir u;
  // Replacing a real folder could destroy what it holds, so the switch must fail and leave the
  // folder there.
  fs::create_directories(u.path() / "current");
  EXPECT_FALSE(switch_current(u.path(), "3.27.0"));
  EXPECT_TRUE(fs::is_directory(u.path() / "current"));
}

}  // namespace
}  // namespace orvelle::update
