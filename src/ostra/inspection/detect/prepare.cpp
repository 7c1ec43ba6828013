#include "ostra/inspection/detect/prepare.h"

#include <opencv2/imgproc.hpp>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ostra/core/errors.h"
#include "ostra/inspection/detect/pil_resize.h"

namespace ostra::detect {

namespace {

// Splits one row of n BGR pixels into the R, G and B planes as p / 255.0f.
void bgr_row_to_planes(const std::uint8_t* p, int n, float* r, float* g, float* b, int from = 0) {
  for (int x = from; x < n; ++x) {
    b[x] = p[3 * x] / 255.0f;
    g[x] = p[3 * x + 1] / 255.0f;
    r[x] = p[3 * x + 2] / 255.0f;
  }
}

#if defined(__x86_64__)
// p * (1 / 255) corrected once with fused multiply-adds gives the correctly rounded p / 255.0f
// for every byte value (the division itself is several times slower). Returns how many pixels
// it did, a multiple of 8; reads no byte past the row.
__attribute__((target("avx2,fma"))) int bgr_row_to_planes_avx2(const std::uint8_t* p, int n, float* r, float* g,
                                                               float* b) {
  // Bytes 0..7: channel 0 of pixels 0..7, bytes 8..15: channel 1 (from the first 16 bytes and from
  // bytes 8..23); channel 2 in bytes 0..7 of a second vector.
  const __m128i a01 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1);
  const __m128i b01 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, 8, 11, 14);
  const __m128i a2 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i inv = _mm256_castps_si256(_mm256_set1_ps(1.0f / 255.0f));
  const __m256 v255 = _mm256_set1_ps(255.0f);
  const auto div255 = [&](__m128i bytes8) __attribute__((target("avx2,fma"))) {
    const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes8));
    const __m256 rcp = _mm256_castsi256_ps(inv);
    const __m256 q = _mm256_mul_ps(f, rcp);
    return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, v255, f), rcp, q);
  };
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * x));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * x + 8));
    const __m128i c01 = _mm_or_si128(_mm_shuffle_epi8(lo, a01), _mm_shuffle_epi8(hi, b01));
    const __m128i c2 = _mm_or_si128(_mm_shuffle_epi8(lo, a2), _mm_shuffle_epi8(hi, b2));
    _mm256_storeu_ps(b + x, div255(c01));
    _mm256_storeu_ps(g + x, div255(_mm_srli_si128(c01, 8)));
    _mm256_storeu_ps(r + x, div255(c2));
  }
  return x;
}

bool cpu_has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

}  // namespace

PreparedInput preprocess(const cv::Mat& image, int size) {
  if (image.empty() || image.dims != 2)
    throw ValueError("detector input must be a non-empty image of rows x columns");
  if (image.depth() != CV_8U)
    throw ValueError("detector input must have 8-bit samples, got " + cv::typeToString(image.type()));
  const int cn = image.channels();
  if (cn != 1 && cn != 3 && cn != 4)
    throw ValueError("detector input must be grey, BGR or BGRA, got " + std::to_string(cn) +
                     " channels");

  // Channels are resampled independently, so resizing in BGR order and writing the planes in
  // reverse equals converting to RGB first, without the extra full-size pass.
  cv::Mat src = image;
  if (cn == 4) cv::cvtColor(image, src, cv::COLOR_BGRA2BGR);
  PreparedInput out;
  const int dims[] = {1, 3, size, size};
  out.tensor.create(4, dims, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  float* r = out.tensor.ptr<float>();
  float* g = r + plane;
  float* b = g + plane;
  const bool grey = src.channels() == 1;
  // Each resized row goes straight into the three planes while it is in cache.
  detail::resize_rows(src, size, size, [&](int y, const std::uint8_t* p) {
    const std::size_t o = static_cast<std::size_t>(y) * size;
    if (grey) {
      for (int x = 0; x < size; ++x) r[o + x] = g[o + x] = b[o + x] = p[x] / 255.0f;
    } else {
      int done = 0;
#if defined(__x86_64__)
      if (cpu_has_avx2_fma()) done = bgr_row_to_planes_avx2(p, size, r + o, g + o, b + o);
#endif
      bgr_row_to_planes(p, size, r + o, g + o, b + o, done);
    }
  });
  out.size = {image.cols, image.rows};
  return out;
}

}  // namespace ostra::detect
