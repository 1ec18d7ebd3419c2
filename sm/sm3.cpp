#include "sm/sm3.h"

#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "sm/sm_internal.h"

namespace CSM3 {
namespace {

constexpr uint32_t kIV[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

const unsigned char sm3_padding[64] = {0x80};

inline uint32_t LoadBig(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void StoreBig(uint32_t v, unsigned char* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint32_t P0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

// One round with the roles of the eight words passed in rotated order, so no
// word is ever moved: B and F are rotated in place, D and H receive the new
// values of A and E.  K is T_j already rotated left by j mod 32, and a12 is
// rotl(A, 12), formed at the end of the round before, where the new A is
// known three cycles ahead of the new E.  The sums are written flat, leaving
// their order to the compiler: it forms a12 + E + K in one three-operand lea
// and keeps the other terms off the chain from E to the next E, which bounds
// the speed (pinning the order of the partial sums measured 4% slower).
struct PortableRound {
  template <bool kFirstSixteen, uint32_t K>
  __attribute__((always_inline)) static void Apply(uint32_t A, uint32_t& B, uint32_t C,
                                                   uint32_t& D, uint32_t E, uint32_t& F,
                                                   uint32_t G, uint32_t& H, uint32_t& a12,
                                                   const uint32_t& w, const uint32_t& w1) {
    const uint32_t ss1 = std::rotl(a12 + E + K, 7);
    const uint32_t ss2 = ss1 ^ a12;
    // FF1 is the majority, as (A & (B | C)) | (B & C): B and C are known a
    // round ahead, so only two operations wait for A.
    const uint32_t ff = kFirstSixteen ? A ^ B ^ C : (A & (B | C)) | (B & C);
    const uint32_t gg = kFirstSixteen ? E ^ F ^ G : ((F ^ G) & E) ^ G;
    const uint32_t tt1 = ff + D + w1 + ss2;
    const uint32_t tt2 = gg + H + w + ss1;
    B = std::rotl(B, 9);
    F = std::rotl(F, 19);
    D = tt1;
    H = P0(tt2);
    a12 = std::rotl(tt1, 12);
  }
};

// The message schedule of one block: W[0..67] and W'[j] = W[j] ^ W[j + 4].
struct Schedule {
  alignas(16) uint32_t w[68];
  alignas(16) uint32_t w1[64];
};

}  // namespace
}  // namespace CSM3

// One compression function per instruction set, from the same source.
#if defined(__SSE2__)

namespace CSM3 {
namespace {
namespace baseline {

// The vector operations of the expansion with SSE2 alone.
struct Ops {
  template <int N>
  static __m128i Rotl(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
  }
  static __m128i Xor3(__m128i a, __m128i b, __m128i c) {
    return _mm_xor_si128(_mm_xor_si128(a, b), c);
  }
  // The 16 bytes from byte Bytes on of lo followed by hi.
  template <int Bytes>
  static __m128i Align(__m128i hi, __m128i lo) {
    return _mm_or_si128(_mm_srli_si128(lo, Bytes), _mm_slli_si128(hi, 16 - Bytes));
  }
  // Four big-endian words.
  static __m128i LoadBig4(const unsigned char* p) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
  }
};

using Round = PortableRound;

#include "sm/sm3_compress.inc"

}  // namespace baseline
}  // namespace
}  // namespace CSM3

#if defined(__x86_64__) || defined(__i386__)

// The instruction-set variants below are compiled with target attributes, so
// the rest of the program keeps the default flags and the choice is made at
// run time.
#define SM3_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define SM3_TARGET_BEGIN(features) \
  SM3_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define SM3_TARGET_END SM3_PRAGMA(clang attribute pop)
#else
#define SM3_TARGET_BEGIN(features) SM3_PRAGMA(GCC push_options) SM3_PRAGMA(GCC target(features))
#define SM3_TARGET_END SM3_PRAGMA(GCC pop_options)
#endif

// With three-operand vector instructions, which spare the register copies,
// and SSSE3's byte alignment and shuffle.
SM3_TARGET_BEGIN("avx,ssse3")
namespace CSM3 {
namespace {
namespace avx {

struct Ops : baseline::Ops {
  template <int Bytes>
  static __m128i Align(__m128i hi, __m128i lo) {
    return _mm_alignr_epi8(hi, lo, Bytes);
  }
  static __m128i LoadBig4(const unsigned char* p) {
    const __m128i order = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), order);
  }
};

using Round = PortableRound;

#include "sm/sm3_compress.inc"

}  // namespace avx
}  // namespace
}  // namespace CSM3
SM3_TARGET_END

// AVX-512 on 128-bit registers: a rotation is one instruction (vprold) and so
// is a three-way exclusive or (vpternlogd), which more than halves the work
// of the message expansion and leaves the shared ports to the rounds.  The
// rounds are written out in x86-64 instructions with BMI2's rorx, in an
// order chosen for the processor rather than the compiler: the chain from E
// to the next E first, then the new A and rotl(A, 12) for the next round.
// This takes each round about one cycle closer to the chain's seven; the
// compiler's order of the same operations ran 5 to 7% slower.  With the AVX
// expansion (sixteen vector registers, three instructions per rotation)
// these rounds ran 10% slower than the portable ones, so a processor with
// AVX2 but no AVX-512 keeps the AVX variant.
SM3_TARGET_BEGIN("avx512f,avx512vl,bmi2")
namespace CSM3 {
namespace {
namespace avx512 {

struct Ops : avx::Ops {
  template <int N>
  static __m128i Rotl(__m128i x) {
    return _mm_rol_epi32(x, N);
  }
  static __m128i Xor3(__m128i a, __m128i b, __m128i c) {
    return _mm_ternarylogic_epi32(a, b, c, 0x96);
  }
};

#if defined(__x86_64__)

// PortableRound::Apply as x86-64 instructions, the text of FF and GG
// passed in (t is free for GG, u and t for FF); rorx by 32 - n is a rotation
// left by n.
#define SM3_ASM_ROUND(GG, FF)                                                    \
  asm("lea %c[k](%q[a12], %q[e]), %[ss1]\n\t" GG                                \
      "add %[w], %[h]\n\t"                                                      \
      "add %[t], %[h]\n\t"                                                      \
      "rorx $25, %[ss1], %[ss1]\n\t"                                            \
      "add %[ss1], %[h]\n\t" /* TT2 */                                          \
      "rorx $23, %[h], %[u]\n\t" /* P0 */                                       \
      "rorx $15, %[h], %[t]\n\t"                                                \
      "xor %[t], %[u]\n\t"                                                      \
      "xor %[u], %[h]\n\t"                                                      \
      "xor %[ss1], %[a12]\n\t" /* SS2 */                                        \
      "add %[w1], %[d]\n\t" FF                                                  \
      "add %[u], %[d]\n\t"                                                      \
      "add %[a12], %[d]\n\t" /* TT1 */                                          \
      "rorx $23, %[b], %[b]\n\t"                                                \
      "rorx $13, %[f], %[f]\n\t"                                                \
      "rorx $20, %[d], %[a12]"                                                    \
      : [b] "+r"(B), [d] "+r"(D), [f] "+r"(F), [h] "+r"(H), [a12] "+r"(a12),     \
        [ss1] "=&r"(ss1), [t] "=&r"(t), [u] "=&r"(u)                             \
      : [a] "r"(A), [c] "r"(C), [e] "r"(E), [g] "r"(G), [w] "m"(w), [w1] "m"(w1), \
        [k] "i"(static_cast<int32_t>(K))                                         \
      : "cc")

struct Round {
  template <bool kFirstSixteen, uint32_t K>
  __attribute__((always_inline)) static void Apply(uint32_t A, uint32_t& B, uint32_t C,
                                                   uint32_t& D, uint32_t E, uint32_t& F,
                                                   uint32_t G, uint32_t& H, uint32_t& a12,
                                                   const uint32_t& w, const uint32_t& w1) {
    uint32_t ss1, t, u;
    if constexpr (kFirstSixteen) {
      SM3_ASM_ROUND(
          // GG0 = E ^ F ^ G
          "mov %[f], %[t]\n\t"
          "xor %[g], %[t]\n\t"
          "xor %[e], %[t]\n\t",
          // FF0 = A ^ B ^ C
          "mov %[b], %[u]\n\t"
          "xor %[c], %[u]\n\t"
          "xor %[a], %[u]\n\t");
    } else {
      SM3_ASM_ROUND(
          // GG1 = ((F ^ G) & E) ^ G
          "mov %[f], %[t]\n\t"
          "xor %[g], %[t]\n\t"
          "and %[e], %[t]\n\t"
          "xor %[g], %[t]\n\t",
          // FF1 = (A & (B | C)) | (B & C)
          "mov %[b], %[u]\n\t"
          "or %[c], %[u]\n\t"
          "and %[a], %[u]\n\t"
          "mov %[b], %[t]\n\t"
          "and %[c], %[t]\n\t"
          "or %[t], %[u]\n\t");
    }
  }
};

#undef SM3_ASM_ROUND

#else

using Round = PortableRound;

#endif

#include "sm/sm3_compress.inc"

}  // namespace avx512
}  // namespace
}  // namespace CSM3
SM3_TARGET_END

#endif  // x86

#else  // no SSE2

namespace CSM3 {
namespace {
namespace baseline {
using Round = PortableRound;
#include "sm/sm3_compress.inc"
}  // namespace baseline
}  // namespace
}  // namespace CSM3

#endif

namespace CSM3 {
namespace {

// Every compression this processor can run, the portable one first and the
// fastest last.
std::vector<detail::CompressVariant> SupportedVariants() {
  std::vector<detail::CompressVariant> list{{"baseline", baseline::Compress}};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) list.push_back({"avx", avx::Compress});
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("bmi2")) {
    list.push_back({"avx512", avx512::Compress});
  }
#endif
  return list;
}

}  // namespace

void detail::Compress(uint32_t state[8], const unsigned char* data, size_t blocks) {
  static const CompressFunction compress = SupportedVariants().back().compress;
  compress(state, data, blocks);
}

std::span<const detail::CompressVariant> detail::CompressVariants() {
  static const std::vector<CompressVariant> variants = SupportedVariants();
  return variants;
}

void detail::Update(sm3_context* ctx, const unsigned char* input, int ilen,
                    CompressFunction compress) {
  if (ilen <= 0) return;
  size_t length = static_cast<size_t>(ilen);
  const uint32_t used = ctx->total[0] & 0x3F;
  ctx->total[0] += static_cast<uint32_t>(length);
  if (ctx->total[0] < static_cast<uint32_t>(length)) ctx->total[1]++;

  if (used != 0 && length >= 64 - used) {
    std::memcpy(ctx->buffer + used, input, 64 - used);
    compress(ctx->state, ctx->buffer, 1);
    input += 64 - used;
    length -= 64 - used;
  } else if (used != 0) {
    std::memcpy(ctx->buffer + used, input, length);
    return;
  }
  if (length >= 64) {
    compress(ctx->state, input, length / 64);
    input += length & ~size_t{63};
    length &= 63;
  }
  if (length > 0) std::memcpy(ctx->buffer, input, length);
}

void detail::Finish(sm3_context* ctx, unsigned char output[32], CompressFunction compress) {
  const uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
  const uint32_t low = ctx->total[0] << 3;
  unsigned char msglen[8];
  StoreBig(high, msglen);
  StoreBig(low, msglen + 4);

  const uint32_t used = ctx->total[0] & 0x3F;
  const uint32_t padn = used < 56 ? 56 - used : 120 - used;
  Update(ctx, sm3_padding, static_cast<int>(padn), compress);
  Update(ctx, msglen, 8, compress);
  for (int i = 0; i < 8; ++i) StoreBig(ctx->state[i], output + 4 * i);
}

void sm3_starts(sm3_context* ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  std::memcpy(ctx->state, kIV, sizeof kIV);
}

void sm3_update(sm3_context* ctx, const unsigned char* input, int ilen) {
  detail::Update(ctx, input, ilen, detail::Compress);
}

void sm3_finish(sm3_context* ctx, unsigned char output[32]) {
  detail::Finish(ctx, output, detail::Compress);
}

void sm3(const unsigned char* input, int ilen, unsigned char output[32]) {
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, input, ilen);
  sm3_finish(&ctx, output);
  std::memset(&ctx, 0, sizeof ctx);
}

std::string string2hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
  }
  return text;
}

}  // namespace CSM3
