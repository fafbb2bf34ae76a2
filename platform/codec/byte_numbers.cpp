#include "platform/codec/byte_numbers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PW_BYTE_NUMBERS_AVX512 1
#endif

namespace panelwright::codec {
namespace {

// "0," to "255,": each byte value's digits and a comma, padded to four bytes.
struct ByteTexts {
  char text[256][4] = {};
  std::uint8_t length[256] = {};
  ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      std::string s = std::to_string(v) + ",";
      length[v] = static_cast<std::uint8_t>(s.size());
      std::memcpy(text[v], s.data(), s.size());
    }
  }
};
const ByteTexts& byte_texts() {
  static const ByteTexts texts;
  return texts;
}

// Each number is copied as four bytes and the cursor moves by its length, so
// up to three bytes past the end are written (the caller's slack).
char* write_portable(char* p, const unsigned char* bytes, std::size_t n) {
  const auto& t = byte_texts();
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(p, t.text[bytes[i]], 4);
    p += t.length[bytes[i]];
  }
  return p;
}

#ifdef PW_BYTE_NUMBERS_AVX512
#if !defined(__clang__)
// g++ 12 takes the deliberately undefined start value inside the intrinsics for
// an uninitialized variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen bytes per step: each byte's digits are worked out in its own 32-bit
// lane as "hto," (hundreds, tens, ones, comma), the leading zero digits are
// shifted out (leaving zero bytes at the lane's top), and the non-zero bytes
// are packed together and stored at once; a digit or comma is never zero.
// Each step stores 64 bytes and moves by at most 64 (four per byte), so no
// byte past the room of 4 * n is written by the vector steps.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) char* write_avx512(char* p, const unsigned char* bytes,
                                                                           std::size_t n) {
  const __m512i k41 = _mm512_set1_epi32(41), k100 = _mm512_set1_epi32(100);
  const __m512i k103 = _mm512_set1_epi32(103), k10 = _mm512_set1_epi32(10);
  const __m512i k9 = _mm512_set1_epi32(9), k99 = _mm512_set1_epi32(99), k8 = _mm512_set1_epi32(8);
  const __m512i ascii = _mm512_set1_epi32(0x2c303030);  // "000,"
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    // v / 100 and r / 10 by multiplying and shifting, exact for v < 256, r < 100.
    const __m512i h = _mm512_srli_epi32(_mm512_mullo_epi32(v, k41), 12);
    const __m512i r = _mm512_sub_epi32(v, _mm512_mullo_epi32(h, k100));
    const __m512i t = _mm512_srli_epi32(_mm512_mullo_epi32(r, k103), 10);
    const __m512i o = _mm512_sub_epi32(r, _mm512_mullo_epi32(t, k10));
    __m512i text = _mm512_or_si512(h, _mm512_or_si512(_mm512_slli_epi32(t, 8), _mm512_slli_epi32(o, 16)));
    text = _mm512_add_epi32(text, ascii);
    const __m512i shift = _mm512_add_epi32(_mm512_maskz_mov_epi32(_mm512_cmple_epu32_mask(v, k9), k8),
                                           _mm512_maskz_mov_epi32(_mm512_cmple_epu32_mask(v, k99), k8));
    text = _mm512_srlv_epi32(text, shift);
    const __mmask64 keep = _mm512_test_epi8_mask(text, text);
    _mm512_storeu_si512(p, _mm512_maskz_compress_epi8(keep, text));
    p += __builtin_popcountll(keep);
  }
  return write_portable(p, bytes + i, n - i);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool has_avx512() {
  static const bool yes =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
  return yes;
}
#endif

template <class Write>
void append_with(std::string& out, std::string_view bytes, Write write) {
  const std::size_t start = out.size();
  const std::size_t most = start + 4 * bytes.size() + 3;
  if (most > out.capacity()) out.reserve(std::max(2 * out.capacity(), most));
  out.resize_and_overwrite(most, [&](char* text, std::size_t) {
    char* end = write(text + start, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return static_cast<std::size_t>(end - text);
  });
}

}  // namespace

void append_byte_numbers(std::string& out, std::string_view bytes) {
#ifdef PW_BYTE_NUMBERS_AVX512
  if (has_avx512()) return append_with(out, bytes, write_avx512);
#endif
  append_with(out, bytes, write_portable);
}

void append_byte_numbers_portable(std::string& out, std::string_view bytes) { append_with(out, bytes, write_portable); }

}  // namespace panelwright::codec
