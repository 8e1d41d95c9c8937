// The host's share of the clipboard and memory commands, timed without the
// system clipboard: PNG encoding and Base64 of a 3840×2160 clipboard image
// (read), Base64 decoding and image decoding of the page's PNG (write), and
// the /proc reads of app_memory_mb and app_memory_tree_mb on this machine.
// Usage: clipboard_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "orvelle/clipboard.hpp"
#include "orvelle/memory_watch.hpp"

using namespace orvelle;
using Clock = std::chrono::steady_clock;

// Builds one synthetic RGBA image and sends it through encoding and decoding in each round, every
// stage taking the output of the one before. It then samples the two memory readers 300 times and
// counts the processes. Results go to stdout as one JSON object printed in two parts, so a failed
// image encode or decode returns 1 before any of it appears.
static double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
// Takes its own copy, so sorting leaves the caller's samples in order. The index is rounded down:
// 5 samples at p = 50 give 2.5, so index 2, the middle one; 300 samples at p = 99 give index 297.
// The vector must not be empty, since size() - 1 would wrap.
static double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0 and is raised to 1, so pct has at least one sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A screenshot-like picture: flat panels, gradients and a noisy photo area.
  RgbaImage im{3840, 2160, std::string(3840u * 2160u * 4u, '\0')};
  // A fixed seed gives the same pixels, and so the same encoding work, on every run.
  unsigned seed = 7;
  for (std::uint32_t y = 0; y < im.height; ++y) {
    for (std::uint32_t x = 0; x < im.width; ++x) {
      unsigned char* p = reinterpret_cast<unsigned char*>(&im.pixels[(static_cast<std::size_t>(y) * im.width + x) * 4]);
      if (x > 1900 && y > 500 && y < 1600) {
        seed = seed * 1103515245u + 12345u;
        // The cast keeps the low 8 bits, so the gradient restarts at x = 2048, where x / 8 reaches
        // 256.
        p[0] = static_cast<unsigned char>(x / 8 + (seed >> 24) % 32);
        p[1] = static_cast<unsigned char>(y / 8 + (seed >> 16) % 32);
        p[2] = static_cast<unsigned char>((x + y) / 16);
      } else if (y < 80) {
        p[0] = 30; p[1] = 34; p[2] = 40;
      } else {
        p[0] = static_cast<unsigned char>(200 + x % 40); p[1] = static_cast<unsigned char>(210 + y % 30); p[2] = 230;
      }
      p[3] = 255;
    }
  }
  std::vector<double> png_ms, b64e_ms, b64d_ms, dec_ms;
  std::string png, b64;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto enc = encode_png_rgba(im);
    png_ms.push_back(ms_since(t0));
    if (!enc) { std::fprintf(stderr, "%s\n", enc.error().c_str()); return 1; }
    png = enc.value();
    t0 = Clock::now();
    b64 = base64_encode(png);
    b64e_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto back = base64_decode_strict(b64);
    b64d_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto rgba = decode_to_rgba(back.value());
    dec_ms.push_back(ms_since(t0));
    if (!rgba) { std::fprintf(stderr, "%s\n", rgba.error().c_str()); return 1; }
  }
  std::printf("{\"pngBytes\":%zu,\"base64Bytes\":%zu,\"pngEncodeMs\":%.1f,\"base64EncodeMs\":%.1f,\"base64DecodeMs\":%.1f,\"decodeMs\":%.1f,",
              png.size(), b64.size(), pct(png_ms, 50), pct(b64e_ms, 50), pct(b64d_ms, 50), pct(dec_ms, 50));

  std::vector<double> self_ms, tree_ms;
  std::uint64_t kib = 0;
  for (int i = 0; i < 300; ++i) {
    auto t0 = Clock::now();
    kib += memory::self_resident_kib("/proc");
    self_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto t = memory::tree_resident_kib("/proc", static_cast<long>(::getppid()));
    tree_ms.push_back(ms_since(t0));
    // An empty result adds 0, but its time is still counted.
    kib += t ? *t : 0;
  }
  long procs = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    // Process folders in /proc are named by pid, which has no leading zero; entries such as "self"
    // are skipped.
    if (!n.empty() && n[0] >= '1' && n[0] <= '9') ++procs;
  }
  std::printf("\"processes\":%ld,\"selfP50Ms\":%.3f,\"selfP99Ms\":%.3f,\"treeP50Ms\":%.3f,\"treeP99Ms\":%.3f,\"checksum\":%llu}\n", procs,
              pct(self_ms, 50), pct(self_ms, 99), pct(tree_ms, 50), pct(tree_ms, 99), static_cast<unsigned long long>(kib % 1000));
  return 0;
}
