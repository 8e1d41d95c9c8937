// img_thumbs on bytes the page could have stored: the first byte picks the
// file's extension, the rest is the file. The real body decodes it with the
// loader of that extension and writes two thumbnails into a data directory
// in a temporary tree. Whatever the bytes, the answer is a success with
// files of the promised sizes inside the thumbnail folder, or an error text
// that starts with the failing step, and no temporary file stays behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelle/command_bodies.hpp"
#include "orvelle/grants.hpp"
#include "orvelle/host_api.hpp"

namespace {

using namespace orvelle;
namespace fs = std::filesystem;

class TreeHost : public HostApi {
 public:
  explicit TreeHost(fs::path root) : root_(std::move(root)) {}
  fs::path config_dir() const override { return root_ / "config"; }
  fs::path app_data_dir() const override { return root_ / "app"; }
  fs::path documents_dir() const override { return root_ / "docs"; }
  fs::path home_dir() const override { return root_; }
  std::optional<std::string> open_folder(const fs::path&) override { std::abort(); }
  std::optional<std::string> open_url(const std::string&) override { std::abort(); }

 private:
  fs::path root_;
};

struct Fixture {
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "orvelle-fuzz-thumbs-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = fs::canonical(tmpl);
    host = std::make_unique<TreeHost>(root);
    data = root / "docs" / "Orvelle";
    if (!grant_dir_body(*host, GrantDirArgs{data.string(), true}).ok) std::abort();
    thumbs = data / "images" / "thumbs";
    fs::create_directories(thumbs);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, data, thumbs;
  std::unique_ptr<TreeHost> host;
};

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (size == 0) return 0;
  static const char* const kExt[] = {"png", "jpg", "webp", "gif", "bmp", "tif", "JPEG", "txt"};
  const std::string ext = kExt[data[0] % 8];
  const fs::path src = fx.data / "images" / ("in." + ext);
  {
    FILE* f = std::fopen(src.c_str(), "wb");
    if (!f) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    std::fclose(f);
  }
  const std::uint32_t big = 24 + data[0] % 200;
  CommandResult r = img_thumbs_body(*fx.host, ImgThumbsArgs{src.string(), {{(fx.thumbs / "a").string(), big},
                                                                           {(fx.thumbs / "b").string(), 16}}});
  if (r.ok) {
    const json& files = r.value.at("files");
    if (files.size() != 2) std::abort();
    for (const json& f : files) {
      const fs::path p(f.at("path").get<std::string>());
      if (p.parent_path() != fx.thumbs || !fs::exists(p)) std::abort();
      const auto w = f.at("w").get<std::uint32_t>(), h = f.at("h").get<std::uint32_t>();
      // Never enlarged, never empty: the longest side fits the job.
      if (w == 0 || h == 0 || std::max(w, h) > std::max<std::uint32_t>(f.at("path").get<std::string>().find("/a.") != std::string::npos ? big : 16, 16)) std::abort();
    }
  } else if (!(starts_with(r.error, "open: ") || starts_with(r.error, "decode: ") || starts_with(r.error, "png: ") || starts_with(r.error, "jpeg: ") ||
               starts_with(r.error, "write: ") || starts_with(r.error, "create: ") ||
               starts_with(r.error, "rename: "))) {
    std::abort();
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fx.thumbs, ec)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) std::abort();
    fs::remove(e.path(), ec);
  }
  return 0;
}
