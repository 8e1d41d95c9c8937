// img_thumbs: decodes one image file once and writes scaled copies of it.
//
// What the page may ask is narrow on purpose. The source must lie in the
// page's file-system scope, and every output base must name a plain file
// directly in the data directory's images/thumbs or cache folder; both are
// checked (canonically) before anything is decoded or written. The loader is
// chosen by the source's extension and only that loader sees the file, so no
// other decoder (PDF, SVG, ImageMagick's many formats) is ever reached by a
// file name the page chose. BMP is the exception: libvips reads it only
// through ImageMagick, so that loader is used only when the bytes really
// start "BM".
//
// Sizes: the image is turned upright first (EXIF orientation), a JPEG is
// shrunk while it loads (never below the largest size asked for), then each
// copy is resized with Lanczos3 to exactly its size. Anything that is not
// 8-bit sRGB (16-bit, float, grey, CMYK) becomes 8-bit sRGB; an image with
// alpha is written as PNG, every other one as JPEG quality 82. Each file
// appears by rename from "<final>.tmp<pid>", and a failing job removes its
// temporary file. A source cut short or damaged is an error ("open: …", or
// "decode: …" when it shows only while the pixels stream into a job), never
// a thumbnail with a black or grey remainder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "fs_util.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/grants.hpp"
#include "orvelle/host_api.hpp"
#include "orvelle/safe_open.hpp"
#include "vips_util.hpp"

namespace orvelle {

namespace fs = std::filesystem;

namespace {

using detail::Img;
using detail::DecodeWatch;
using detail::decoded_bytes;
using detail::kFailOn;
using detail::to_srgb8;
using detail::vips_ready;
using detail::vips_text;

// The most a decoded source may take (width × height × bands × sample size).
constexpr double kDecodeLimit = 512.0 * 1024 * 1024;
// A decoded (already shrunk) source up to this size is kept in memory once
// and every job resizes from it; a larger one streams into the largest job.
constexpr double kKeepWholeLimit = 64.0 * 1024 * 1024;
constexpr int kJpegQuality = 82;

enum class Loader { None, Png, Jpeg, Webp, Gif, Bmp, Tiff };

Loader loader_for(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() < 2) return Loader::None;
  ext = ext.substr(1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return Loader::Png;
  if (ext == "jpg" || ext == "jpeg") return Loader::Jpeg;
  if (ext == "webp") return Loader::Webp;
  if (ext == "gif") return Loader::Gif;
  if (ext == "bmp") return Loader::Bmp;
  if (ext == "tif" || ext == "tiff") return Loader::Tiff;
  return Loader::None;
}

bool starts_bm(int fd) {
  char head[2] = {0, 0};
  return ::pread(fd, head, 2, 0) == 2 && head[0] == 'B' && head[1] == 'M';
}

// The source, opened once where the scope check found it (no link followed,
// only a regular file): the loaders read it through the descriptor's own
// name, so whatever replaces the file afterwards is not what they decode.
struct Source {
  safe_open::UniqueFd fd;
  std::string name;  // "/proc/self/fd/<n>": opening it opens this very file
  off_t size = 0;
  fs::path shown;  // the checked path, for error texts
};

// Opens the source with the one loader its extension names. `shrink` is
// the JPEG load-time reduction (1, 2, 4 or 8).
Expected<Img> open_source(const Source& src, Loader kind, int shrink, bool sequential) {
  // Some decoders assert (and so abort the process) on an empty source
  // instead of answering an error: no image is that small anyway.
  if (src.size < 8) return Expected<Img>::failure("not an image file (too short): " + src.shown.string());
  Img img;
  const char* path = src.name.c_str();
  const VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  int rc = -1;
  switch (kind) {
    case Loader::Png: rc = vips_pngload(path, img.out(), "access", access, "fail_on", kFailOn, nullptr); break;
    case Loader::Jpeg:
      rc = vips_jpegload(path, img.out(), "access", access, "shrink", shrink, "fail_on", kFailOn, nullptr);
      break;
    case Loader::Webp: rc = vips_webpload(path, img.out(), "access", access, "fail_on", kFailOn, nullptr); break;
    case Loader::Gif: rc = vips_gifload(path, img.out(), "access", access, "fail_on", kFailOn, nullptr); break;
    case Loader::Tiff: rc = vips_tiffload(path, img.out(), "access", access, "fail_on", kFailOn, nullptr); break;
    case Loader::Bmp:
      if (!starts_bm(src.fd.get())) return Expected<Img>::failure("not a BMP file: " + src.shown.string());
      if (!vips_type_find("VipsOperation", "magickload")) return Expected<Img>::failure("no BMP decoder available");
      rc = vips_magickload(path, img.out(), "access", access, "fail_on", kFailOn, nullptr);
      break;
    case Loader::None: return Expected<Img>::failure("unsupported image type: " + src.shown.string());
  }
  if (rc != 0) {
    // The loader names the descriptor's name; the page knows the file by its path.
    std::string why = vips_text();
    for (size_t at = why.find(src.name); at != std::string::npos; at = why.find(src.name, at)) {
      why.replace(at, src.name.size(), src.shown.string());
      at += src.shown.string().size();
    }
    return Expected<Img>::failure(why);
  }
  return Expected<Img>::success(std::move(img));
}

bool has_alpha(VipsImage* im) { return vips_image_hasalpha(im) != 0; }

// Exactly w × h with Lanczos3 (alpha premultiplied around the resize).
Expected<Img> resize_exact(VipsImage* in, int w, int h) {
  auto fail = [] { return Expected<Img>::failure(vips_text()); };
  const int iw = vips_image_get_width(in), ih = vips_image_get_height(in);
  if (iw == w && ih == h) {
    g_object_ref(in);
    return Expected<Img>::success(Img(in));
  }
  const double hs = static_cast<double>(w) / iw, vs = static_cast<double>(h) / ih;
  const bool alpha = has_alpha(in);
  Img src;
  if (alpha) {
    // Premultiplied samples are kept as 16-bit (× 256, alpha too) rather
    // than float: every full-width line the resize holds of a big source
    // takes half the memory, at no visible cost in precision.
    Img pm, wide;
    if (vips_premultiply(in, pm.out(), nullptr)) return fail();
    if (vips_linear1(pm.get(), wide.out(), 256.0, 0.0, nullptr)) return fail();
    if (vips_cast(wide.get(), src.out(), VIPS_FORMAT_USHORT, nullptr)) return fail();
  } else {
    g_object_ref(in);
    src = Img(in);
  }
  Img sized;
  if (vips_resize(src.get(), sized.out(), hs, "vscale", vs, "kernel", VIPS_KERNEL_LANCZOS3, nullptr)) return fail();
  if (vips_image_get_width(sized.get()) != w || vips_image_get_height(sized.get()) != h) {
    // Rounding in the library may miss by a pixel: copy the edge or cut.
    Img fit;
    if (vips_gravity(sized.get(), fit.out(), VIPS_COMPASS_DIRECTION_NORTH_WEST, w, h, "extend", VIPS_EXTEND_COPY,
                     nullptr)) {
      return fail();
    }
    sized = std::move(fit);
  }
  Img out;
  if (alpha) {
    Img un, narrow;
    if (vips_unpremultiply(sized.get(), un.out(), "max_alpha", 255.0 * 256.0, nullptr)) return fail();
    if (vips_linear1(un.get(), narrow.out(), 1.0 / 256.0, 0.0, nullptr)) return fail();
    if (vips_cast(narrow.get(), out.out(), VIPS_FORMAT_UCHAR, nullptr)) return fail();
  } else if (vips_image_get_format(sized.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast(sized.get(), out.out(), VIPS_FORMAT_UCHAR, nullptr)) return fail();
  } else {
    out = std::move(sized);
  }
  return Expected<Img>::success(std::move(out));
}

// An image in memory, computed now. Its pixels can no longer fail to
// decode, so it is worked on with the library's full concurrency again.
Expected<Img> to_memory(VipsImage* in) {
  VipsImage* m = vips_image_copy_memory(in);
  if (!m) return Expected<Img>::failure(vips_text());
  (void)vips_image_remove(m, VIPS_META_CONCURRENCY);
  return Expected<Img>::success(Img(m));
}

struct Target {
  fs::path base;  // canonical folder + the plain last name
  int w = 0, h = 0;
};

// The size of one job: never enlarged, the short side at least 1.
void size_for(std::uint32_t max, int w0, int h0, int& w, int& h) {
  const float m = static_cast<float>(std::max<std::uint32_t>(max, 16));
  const float scale = std::min(m / static_cast<float>(w0), m / static_cast<float>(h0));
  if (scale < 1.0f) {
    w = std::max(1, static_cast<int>(std::round(static_cast<double>(scale * static_cast<float>(w0)))));
    h = std::max(1, static_cast<int>(std::round(static_cast<double>(scale * static_cast<float>(h0)))));
  } else {
    w = w0;
    h = h0;
  }
}

std::string errno_text() { return detail::errno_text(errno); }

// Writes all bytes to an open descriptor.
bool write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the temporary file (never through a link in its last name).
int open_temp(const fs::path& tmp) {
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

struct Written {
  std::string path;
  int w = 0, h = 0;
  std::uint64_t bytes = 0;
};

Expected<Written> write_job(VipsImage* img, const Target& t, const DecodeWatch& decode) {
  const bool png = has_alpha(img);
  const fs::path final_path = fs::path(t.base.string() + (png ? ".png" : ".jpg"));
  const fs::path tmp = fs::path(final_path.string() + ".tmp" + std::to_string(::getpid()));
  auto drop_tmp = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  Written out{final_path.string(), t.w, t.h, 0};
  void* buf = nullptr;
  size_t len = 0;
  // Saving is what pulls the pixels through a streamed source, so a file
  // found cut short or damaged only now fails here: "decode: …".
  if (png) {
    if (vips_pngsave_buffer(img, &buf, &len, "compression", 1, "filter", VIPS_FOREIGN_PNG_FILTER_ALL, "strip",
                            TRUE, nullptr)) {
      return Expected<Written>::failure("decode: " + vips_text());
    }
    if (decode.failed) {
      g_free(buf);
      return Expected<Written>::failure("decode: " + decode.text());
    }
    int fd = open_temp(tmp);
    if (fd < 0) {
      g_free(buf);
      return Expected<Written>::failure("write: " + errno_text() + ": " + tmp.string());
    }
    const bool ok = write_all(fd, buf, len);
    const int werr = errno;
    g_free(buf);
    if (::close(fd) != 0 || !ok) {
      drop_tmp();
      return Expected<Written>::failure("write: " + detail::errno_text(ok ? errno : werr) + ": " + tmp.string());
    }
    out.bytes = len;
  } else {
    int fd = open_temp(tmp);
    if (fd < 0) return Expected<Written>::failure("create: " + errno_text() + ": " + tmp.string());
    if (vips_jpegsave_buffer(img, &buf, &len, "Q", kJpegQuality, "strip", TRUE, nullptr)) {
      ::close(fd);
      drop_tmp();
      return Expected<Written>::failure("decode: " + vips_text());
    }
    if (decode.failed) {
      g_free(buf);
      ::close(fd);
      drop_tmp();
      return Expected<Written>::failure("decode: " + decode.text());
    }
    const bool ok = write_all(fd, buf, len);
    const int werr = errno;
    g_free(buf);
    if (::close(fd) != 0 || !ok) {
      drop_tmp();
      return Expected<Written>::failure("jpeg: " + detail::errno_text(ok ? errno : werr));
    }
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const std::string e = errno_text();
    drop_tmp();
    return Expected<Written>::failure("rename: " + e);
  }
  if (!png) {
    struct stat st {};
    out.bytes = ::stat(final_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  return Expected<Written>::success(out);
}

// The canonical output base of a job, or the refusal ("write: …"). The
// folder must be exactly images/thumbs or cache of the data directory and
// the last name a plain name.
Expected<fs::path> checked_base(const std::string& base, const std::vector<fs::path>& folders) {
  const std::string refusal = "write: 缩略图只能写入资料目录的 images/thumbs 或 cache 文件夹：" + base;
  if (folders.empty()) return Expected<fs::path>::failure("write: 资料目录未就绪：" + base);
  if (base.find('\0') != std::string::npos) return Expected<fs::path>::failure("write: " + std::string(kNulRefusal));
  fs::path p(base);
  if (!p.is_absolute() || base.back() == '/') return Expected<fs::path>::failure(refusal);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return Expected<fs::path>::failure(refusal);
  auto parent = canonical_path(p.parent_path());
  if (!parent) return Expected<fs::path>::failure(refusal);
  for (const fs::path& f : folders) {
    if (parent.value() == f) return Expected<fs::path>::success(f / name);
  }
  return Expected<fs::path>::failure(refusal);
}

}  // namespace

CommandResult img_thumbs_body(HostApi& host, const ImgThumbsArgs& args) {
  // Declared first: the loaders may open the source again by its name until
  // every image of it is gone.
  Source source_file;
  // Declared next: it must outlive every image of the source.
  DecodeWatch decode;
  // 1. What may be read and written, before anything else happens.
  if (args.src.find('\0') != std::string::npos) return CommandResult::failure("open: " + std::string(kNulRefusal));
  auto src = host.fs_scope().check(fs::path(args.src));
  if (!src) return CommandResult::failure("open: " + src.error());

  std::vector<fs::path> folders;
  if (std::string dir = recorded_data_dir(host); !dir.empty() && fs::path(dir).is_absolute()) {
    if (auto data = canonical_path(fs::path(dir))) {
      for (const char* sub : {"images/thumbs", "cache"}) {
        if (auto f = canonical_path(data.value() / sub)) {
          if (path_within(f.value(), data.value())) folders.push_back(f.value());
        }
      }
    }
  }
  std::vector<Target> targets;
  targets.reserve(args.jobs.size());
  for (const ThumbJob& job : args.jobs) {
    auto base = checked_base(job.base, folders);
    if (!base) return CommandResult::failure(base.error());
    targets.push_back({base.value(), 0, 0});
  }

  // 2. Open, check the size, orient.
  const Loader kind = loader_for(src.value());
  if (kind == Loader::None) return CommandResult::failure("open: unsupported image type: " + args.src);
  if (!vips_ready()) return CommandResult::failure("open: image library unavailable");
  {
    safe_open::Opened o = safe_open::open_no_links(src.value(), safe_open::Want::ReadFile);
    if (!o.fd) {
      if (o.err == safe_open::kNotRegular) return CommandResult::failure("open: not a file: " + args.src);
      return CommandResult::failure("open: " + safe_open::reason(o.err) + ": " + args.src);
    }
    source_file.name = "/proc/self/fd/" + std::to_string(o.fd.get());
    source_file.size = o.size;
    source_file.fd = std::move(o.fd);
    source_file.shown = src.value();
    struct stat st {};
    if (::stat(source_file.name.c_str(), &st) != 0) return CommandResult::failure("open: cannot read image file: " + args.src);
  }

  auto header = open_source(source_file, kind, 1, false);
  if (!header) return CommandResult::failure("open: " + header.error());
  VipsImage* h = header.value().get();
  if (decoded_bytes(h) > kDecodeLimit) {
    return CommandResult::failure("open: image too large to decode (over 512 MiB): " + args.src);
  }
  const int sw = std::max(1, vips_image_get_width(h)), shh = std::max(1, vips_image_get_height(h));
  const int orientation = vips_image_get_orientation(h);
  const bool swapped = orientation >= 5 && orientation <= 8;
  const int w0 = swapped ? shh : sw, h0 = swapped ? sw : shh;

  int largest = -1;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    size_for(args.jobs[i].max, w0, h0, targets[i].w, targets[i].h);
    if (largest < 0 || targets[i].w > targets[largest].w) largest = static_cast<int>(i);
  }

  // JPEG: shrink while loading, never below the largest copy.
  int shrink = 1;
  if (kind == Loader::Jpeg && largest >= 0) {
    const int need_w = swapped ? targets[largest].h : targets[largest].w;
    const int need_h = swapped ? targets[largest].w : targets[largest].h;
    for (int s : {8, 4, 2}) {
      if (sw / s >= need_w && shh / s >= need_h) {
        shrink = s;
        break;
      }
    }
  }

  // Read the pixels in one sequential pass: a random-access decode of a big
  // PNG, TIFF or WebP goes through a temporary file and is read back window
  // by window, minutes for 8000×8000. A turned image is therefore shrunk in
  // its stored orientation first and only the small copy is turned (the
  // turn needs random access).
  Img source;
  header.value().reset();
  {
    auto again = open_source(source_file, kind, shrink, true);
    if (!again) return CommandResult::failure("open: " + again.error());
    auto watched = detail::watch(again.value().get(), decode);
    if (!watched) return CommandResult::failure("open: " + watched.error());
    source = std::move(watched.value());
  }
  auto srgb = to_srgb8(source.get());
  if (!srgb) return CommandResult::failure("open: " + srgb.error());
  source = std::move(srgb.value());
  const int dw = vips_image_get_width(source.get()), dh = vips_image_get_height(source.get());

  // 3. The image every job resizes from: the whole decoded source when it
  // is small, else the largest copy (the source then streams through once);
  // for a turned image always the largest copy, turned upright.
  Img base;
  int base_for = -1;
  if (!targets.empty()) {
    if (orientation > 1) {
      const Target& t = targets[largest];
      const int stored_w = swapped ? t.h : t.w, stored_h = swapped ? t.w : t.h;
      auto sized = resize_exact(source.get(), std::min(stored_w, dw), std::min(stored_h, dh));
      if (!sized) return CommandResult::failure("open: " + sized.error());
      auto mem = to_memory(sized.value().get());
      if (!mem) return CommandResult::failure("open: " + mem.error());
      Img up;
      if (vips_autorot(mem.value().get(), up.out(), nullptr)) return CommandResult::failure("open: " + vips_text());
      auto upright = to_memory(up.get());
      if (!upright) return CommandResult::failure("open: " + upright.error());
      base = std::move(upright.value());
      if (vips_image_get_width(base.get()) == t.w && vips_image_get_height(base.get()) == t.h) base_for = largest;
    } else if (decoded_bytes(source.get()) <= kKeepWholeLimit || targets.size() == 1) {
      if (targets.size() > 1) {
        auto mem = to_memory(source.get());
        if (!mem) return CommandResult::failure("open: " + mem.error());
        base = std::move(mem.value());
      } else {
        base = std::move(source);
      }
    } else {
      const Target& t = targets[largest];
      auto sized = resize_exact(source.get(), std::min(t.w, dw), std::min(t.h, dh));
      if (!sized) return CommandResult::failure("open: " + sized.error());
      auto mem = to_memory(sized.value().get());
      if (!mem) return CommandResult::failure("open: " + mem.error());
      base = std::move(mem.value());
      base_for = largest;
    }
    source.reset();
    if (decode.failed) return CommandResult::failure("decode: " + decode.text());
  }

  // 4. The jobs, in order; the first failure ends the command.
  json files = json::array();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    Img img;
    if (static_cast<int>(i) == base_for) {
      g_object_ref(base.get());
      img = Img(base.get());
    } else {
      auto sized = resize_exact(base.get(), t.w, t.h);
      if (!sized) return CommandResult::failure("open: " + sized.error());
      img = std::move(sized.value());
    }
    auto written = write_job(img.get(), t, decode);
    if (!written) return CommandResult::failure(written.error());
    const Written& w = written.value();
    files.push_back({{"path", lossy_utf8(w.path)}, {"w", w.w}, {"h", w.h}, {"bytes", w.bytes}});
  }
  return CommandResult::success(json{{"ok", true}, {"files", files}});
}

}  // namespace orvelle
