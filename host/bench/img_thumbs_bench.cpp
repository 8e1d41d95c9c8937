// Times img_thumbs in this process and, for comparison, another program
// (ImageMagick's convert) as a child, each with its peak resident memory.
//
//   img_thumbs_bench make <file.jpg|file.png> <w> <h> [orientation]
//                                                        photo-like picture (PNG: RGBA),
//                                                        optionally tagged with an EXIF orientation
//   img_thumbs_bench run <root> <src> <max>...           one img_thumbs call; src lies in
//                                                        root/home/Documents/Orvelle
//   img_thumbs_bench exec <program> <args>...            the child's time and peak
//
// Every mode prints one JSON line: {"ms": wall, "cpu_ms": user + system,
// "peak_kib": …}. Each `run`
// is its own process, so its peak is that of one call from a fresh start.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvelle/command_bodies.hpp"
#include "orvelle/grants.hpp"
#include "test_support.hpp"

namespace {

using orvelle::testing::FakeHost;
namespace fs = std::filesystem;

double cpu_ms_of(const rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}
double cpu_self_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_ms_of(ru);
}

long peak_self_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, vips_error_buffer());
  return 1;
}

// Smooth colour fields with a little grain: compresses like a photograph,
// unlike pure noise, and every tile differs.
int make(const std::string& file, int w, int h, int orientation) {
  VipsImage *xy = nullptr, *a = nullptr, *b = nullptr, *rgb = nullptr, *grain = nullptr, *sum = nullptr,
            *out = nullptr, *alpha = nullptr, *rgba = nullptr;
  if (vips_xyz(&xy, w, h, nullptr)) return fail("xyz");
  double k[2] = {360.0 / 310.0, 360.0 / 230.0};  // vips_sin takes degrees
  double zero[2] = {0, 0};
  if (vips_linear(xy, &a, k, zero, 2, nullptr)) return fail("linear");
  if (vips_sin(a, &b, nullptr)) return fail("sin");
  // bands: sin(x), sin(y), and their product
  VipsImage *s0 = nullptr, *s1 = nullptr, *p = nullptr;
  vips_extract_band(b, &s0, 0, nullptr);
  vips_extract_band(b, &s1, 1, nullptr);
  vips_multiply(s0, s1, &p, nullptr);
  VipsImage* bands[3] = {s0, s1, p};
  if (vips_bandjoin(bands, &rgb, 3, nullptr)) return fail("bandjoin");
  if (vips_gaussnoise(&grain, w, h, "mean", 0.0, "sigma", 6.0, nullptr)) return fail("noise");
  VipsImage* scaled = nullptr;
  double m[3] = {90, 90, 90}, c[3] = {128, 128, 128};
  vips_linear(rgb, &scaled, m, c, 3, nullptr);
  if (vips_add(scaled, grain, &sum, nullptr)) return fail("add");
  if (vips_cast(sum, &out, VIPS_FORMAT_UCHAR, nullptr)) return fail("cast");
  VipsImage* tagged = nullptr;
  vips_copy(out, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  if (orientation > 1) vips_image_set_int(tagged, VIPS_META_ORIENTATION, orientation);
  int rc;
  if (file.size() > 4 && file.substr(file.size() - 4) == ".png") {
    VipsImage* one = nullptr;
    vips_extract_band(tagged, &one, 2, nullptr);
    vips_bandjoin2(tagged, one, &rgba, nullptr);
    rc = vips_pngsave(rgba, file.c_str(), "compression", 3, nullptr);
    g_object_unref(one);
  } else {
    rc = vips_jpegsave(tagged, file.c_str(), "Q", 90, nullptr);
  }
  if (rc) return fail("save");
  for (VipsImage* im : {xy, a, b, s0, s1, p, rgb, grain, scaled, sum, out, tagged, alpha, rgba})
    if (im) g_object_unref(im);
  std::printf("{\"made\":\"%s\"}\n", file.c_str());
  return 0;
}

int run(const fs::path& root, const std::string& src, const std::vector<std::uint32_t>& sizes) {
  // The fake host keeps its folders under `root`; its default data folder
  // (root/home/Documents/Orvelle) is granted the way the page's start grants it.
  FakeHost host(root);
  const fs::path data = host.default_data_dir();
  fs::create_directories(data);
  if (!orvelle::grant_dir_body(host, orvelle::GrantDirArgs{data.string(), true}).ok) {
    std::fprintf(stderr, "grant failed\n");
    return 1;
  }
  fs::create_directories(data / "images" / "thumbs");
  std::vector<orvelle::ThumbJob> jobs;
  int i = 0;
  for (std::uint32_t s : sizes) jobs.push_back({(data / "images" / "thumbs" / ("bench" + std::to_string(i++) + "_" + std::to_string(s))).string(), s});
  const double cpu0 = cpu_self_ms();
  const auto t0 = std::chrono::steady_clock::now();
  orvelle::CommandResult r = orvelle::img_thumbs_body(host, orvelle::ImgThumbsArgs{src, jobs});
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok) {
    std::fprintf(stderr, "img_thumbs: %s\n", r.error.c_str());
    return 1;
  }
  std::printf("{\"ms\":%.2f,\"cpu_ms\":%.2f,\"peak_kib\":%ld,\"files\":%s}\n", ms, cpu_self_ms() - cpu0, peak_self_kib(),
              r.value["files"].dump().c_str());
  return 0;
}

int exec_child(char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 1;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    return 1;
  }
  std::printf("{\"ms\":%.2f,\"cpu_ms\":%.2f,\"peak_kib\":%ld}\n", ms, cpu_ms_of(ru), ru.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "exec") return exec_child(argv + 2);
  if (VIPS_INIT(argv[0])) return 1;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && (argc == 5 || argc == 6)) {
    return make(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc == 6 ? std::atoi(argv[5]) : 1);
  }
  if (mode == "run" && argc >= 5) {
    std::vector<std::uint32_t> sizes;
    for (int i = 4; i < argc; ++i) sizes.push_back(static_cast<std::uint32_t>(std::atoi(argv[i])));
    return run(argv[2], argv[3], sizes);
  }
  std::fprintf(stderr, "usage: img_thumbs_bench make|run|exec …\n");
  return 2;
}
