// What the image commands share of libvips: start-up, an owner of image
// references, the library's error text and the conversion to 8-bit sRGB.
#pragma once

#include <vips/vips.h>

#include <string>

#include "orvelle/expected.hpp"

namespace orvelle::detail {

// Starts the library once; false when it cannot start. Nothing is cached
// between calls: every command decodes anew.
bool vips_ready();

// The library's last error text, cleared afterwards.
std::string vips_text();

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

// Width × height × bands × sample size of the image as decoded.
double decoded_bytes(VipsImage* im);

// 8-bit sRGB (three bands, or four with alpha), whatever the source held
// (16-bit, float, grey, CMYK, extra bands).
Expected<Img> to_srgb8(VipsImage* in);

}  // namespace orvelle::detail
