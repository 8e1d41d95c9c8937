// What the image commands share of libvips: start-up, an owner of image
// references, the library's error text and the conversion to 8-bit sRGB.
#pragma once

#include <vips/vips.h>

#include <atomic>
#include <mutex>
#include <string>

#include "orvelle/expected.hpp"

namespace orvelle::detail {

// Starts the library once; false when it cannot start. Nothing is cached
// between calls: every command decodes anew.
bool vips_ready();

// The library's last error text, cleared afterwards.
std::string vips_text();

// What every loader is told to refuse. Left to itself a loader fills the
// rows a cut-short or damaged file lacks with black (or grey) and reports
// success; a picture copied or shown half black must be an error instead.
// Pass it as the loader's "fail_on" option.
inline constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_TRUNCATED;

// The owner of one image reference.
class Img {
 public:
  Img() = default;
  explicit Img(VipsImage* p) : p_(p) {}
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  Img(Img&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Img& operator=(Img&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Img() { reset(); }
  void reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }
  VipsImage* get() const { return p_; }
  VipsImage** out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  VipsImage* p_ = nullptr;
};

// A decoder's failure, seen where it happens. A loader told kFailOn does
// answer an error for the rows it cannot read, but a cache further down a
// streamed pipeline may drop that error and go on with black rows, so the
// save reports success. The source is therefore passed through watch()
// and, once its pixels have been pulled, `failed` tells whether any of them
// could not be read. The watch must outlive every image made from it.
//
// Everything computed from a watched source runs on one worker of the
// library's thread pool (the mark goes down the pipeline to every image made
// from it; a copy in memory may drop it). With several workers, a tile that
// fails to decode makes the pool stop while another worker may be taking its
// next tile, and the library then aborts the whole program on an assertion
// (vips_worker_allocate: !pool->stop). One worker also holds one set of the
// full-width lines a big source streams through, not one per thread.
struct DecodeWatch {
  std::atomic<bool> failed{false};
  // The decoder's text of the first failure (or a plain one).
  std::string text() const;

 private:
  friend int watch_failed(DecodeWatch&);
  mutable std::mutex m_;
  std::string first_;
};
Expected<Img> watch(VipsImage* source, DecodeWatch& w);

// Width × height × bands × sample size of the image as decoded.
double decoded_bytes(VipsImage* im);

// 8-bit sRGB (three bands, or four with alpha), whatever the source held
// (16-bit, float, grey, CMYK, extra bands).
Expected<Img> to_srgb8(VipsImage* in);

}  // namespace orvelle::detail
