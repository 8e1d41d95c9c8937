// Shared libvips helpers of the image commands.
#include "vips_util.hpp"

#include <mutex>

namespace orvelle::detail {

bool vips_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("orvelle") == 0;
    if (ok) {
      // Every call decodes anew: no operation results kept between calls.
      vips_cache_set_max(0);
      vips_cache_set_max_mem(0);
      vips_cache_set_max_files(0);
    }
  });
  return ok;
}

// The library's last error text, cleared afterwards.
std::string vips_text() {
  std::string t = vips_error_buffer();
  vips_error_clear();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (t.empty()) t = "unknown error";
  return t;
}

// Notes the first failure and its text (the library's error buffer holds
// the decoder's message at this point); answers -1 for the pipeline.
int watch_failed(DecodeWatch& w) {
  std::lock_guard<std::mutex> lock(w.m_);
  if (!w.failed.load()) {
    const char* t = vips_error_buffer();
    w.first_ = t ? t : "";
    while (!w.first_.empty() && (w.first_.back() == '\n' || w.first_.back() == ' ')) w.first_.pop_back();
    w.failed.store(true);
  }
  return -1;
}

std::string DecodeWatch::text() const {
  std::lock_guard<std::mutex> lock(m_);
  return first_.empty() ? std::string("image data damaged or cut short") : first_;
}

namespace {

int watch_generate(VipsRegion* out, void* seq, void*, void* b, gboolean*) {
  auto* in = static_cast<VipsRegion*>(seq);
  const VipsRect* r = &out->valid;
  if (vips_region_prepare(in, r) || vips_region_region(out, in, r, r->left, r->top)) {
    return watch_failed(*static_cast<DecodeWatch*>(b));
  }
  return 0;
}

}  // namespace

Expected<Img> watch(VipsImage* source, DecodeWatch& w) {
  Img out(vips_image_new());
  // The pass-through keeps its source alive for as long as it lives.
  g_object_ref(source);
  vips_object_local(out.get(), source);
  // The source's own demand style: the watch must not change how the
  // pipeline below it asks for pixels.
  if (vips_image_pipelinev(out.get(), source->dhint, source, nullptr) ||
      vips_image_generate(out.get(), vips_start_one, watch_generate, vips_stop_one, source, &w)) {
    return Expected<Img>::failure(vips_text());
  }
  vips_image_set_int(out.get(), VIPS_META_CONCURRENCY, 1);
  return Expected<Img>::success(std::move(out));
}

double decoded_bytes(VipsImage* im) {
  return static_cast<double>(vips_image_get_width(im)) * vips_image_get_height(im) * vips_image_get_bands(im) *
         static_cast<double>(vips_format_sizeof(vips_image_get_format(im)));
}

// 8-bit sRGB (three bands, or four with alpha), whatever the source held.
Expected<Img> to_srgb8(VipsImage* in) {
  Img cur(in);
  g_object_ref(in);
  const int bands = vips_image_get_bands(cur.get());
  const VipsBandFormat fmt = vips_image_get_format(cur.get());
  const VipsInterpretation interp = vips_image_guess_interpretation(cur.get());
  auto fail = [] { return Expected<Img>::failure(vips_text()); };

  if (interp == VIPS_INTERPRETATION_CMYK) {
    Img out;
    if (vips_colourspace(cur.get(), out.out(), VIPS_INTERPRETATION_sRGB, nullptr)) return fail();
    cur = std::move(out);
  } else if (fmt == VIPS_FORMAT_USHORT || fmt == VIPS_FORMAT_SHORT || fmt == VIPS_FORMAT_UINT ||
             fmt == VIPS_FORMAT_INT) {
    // Wider integer samples keep their top 8 bits, alpha included.
    const int shift = (fmt == VIPS_FORMAT_UINT || fmt == VIPS_FORMAT_INT) ? 24 : 8;
    Img sh, c;
    if (vips_rshift_const1(cur.get(), sh.out(), shift, nullptr)) return fail();
    if (vips_cast(sh.get(), c.out(), VIPS_FORMAT_UCHAR, nullptr)) return fail();
    cur = std::move(c);
  } else if (fmt == VIPS_FORMAT_FLOAT || fmt == VIPS_FORMAT_DOUBLE) {
    Img out;
    if (interp == VIPS_INTERPRETATION_scRGB) {
      if (vips_colourspace(cur.get(), out.out(), VIPS_INTERPRETATION_sRGB, nullptr)) return fail();
    } else {
      // Float samples run 0 … 1.
      Img lin;
      if (vips_linear1(cur.get(), lin.out(), 255.0, 0.0, nullptr)) return fail();
      if (vips_cast(lin.get(), out.out(), VIPS_FORMAT_UCHAR, nullptr)) return fail();
    }
    cur = std::move(out);
  } else if (fmt != VIPS_FORMAT_UCHAR) {
    Img out;
    if (vips_cast(cur.get(), out.out(), VIPS_FORMAT_UCHAR, nullptr)) return fail();
    cur = std::move(out);
  }

  // Now 8-bit: grey (with or without alpha) becomes RGB; extra bands go.
  const int b = vips_image_get_bands(cur.get());
  (void)bands;
  if (b == 1 || b == 2) {
    Img tagged, rgb;
    if (vips_copy(cur.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_B_W, nullptr)) return fail();
    if (vips_colourspace(tagged.get(), rgb.out(), VIPS_INTERPRETATION_sRGB, nullptr)) return fail();
    cur = std::move(rgb);
  } else if (b > 4) {
    Img four;
    if (vips_extract_band(cur.get(), four.out(), 0, "n", 4, nullptr)) return fail();
    cur = std::move(four);
  }
  if (vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
    Img c;
    if (vips_cast(cur.get(), c.out(), VIPS_FORMAT_UCHAR, nullptr)) return fail();
    cur = std::move(c);
  }
  Img tagged;
  if (vips_copy(cur.get(), tagged.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) return fail();
  return Expected<Img>::success(std::move(tagged));
}

}  // namespace orvelle::detail
