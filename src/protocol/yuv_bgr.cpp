// Live-view conversion and BMP building.
//
// The camera's colour formula is R = Y + 1.402 V, G = Y - 0.344 U - 0.714 V, B = Y + 1.772 U
// (U, V centred on 128), evaluated in double, narrowed to float, clamped and truncated. Taken
// literally that is three double products and three conversions per pixel. It has an exact
// integer form, which is what runs here:
//
// - The exact values are rationals with denominator 1000. A value that is not an integer lies
//   at least 0.001 from one, far beyond the error of the double arithmetic and of the float
//   narrowing (below 2^-15 for magnitudes under 512), so floor(float(double)) of it is the floor
//   of the exact rational. A value that is exactly an integer may come out of the double
//   arithmetic a hair below it; the narrowing to float rounds it back onto the integer, so there
//   too the result is the exact floor. Clamping then truncating equals flooring then clamping.
//   Hence each channel is clamp(Y + floor(k(U, V) / 1000)) with an integer numerator k.
// - Y is an integer, so the floor applies to the chroma term alone: one term per channel for
//   each (V, U) pair, shared by the four pixels of a 2 x 2 block.
// - Each floor(k / 1000) equals a fixed-point quotient (a * V + b * U + c) >> s whose constants
//   were found by searching all 65536 (V, U) pairs; terms_are_exact() re-checks them at compile
//   time and the unit test compares every path with the literal formula for all 2^24 inputs.
//   R and B need 14 fraction bits, G needs 17: more than a 16-bit coefficient of 0.714 can
//   carry, so G's coefficients are split into 4 * high + low.
//
// The vector paths compute the terms of 8 or 16 pairs at once: R and B as the high half of a
// 16 x 16-bit product (4 (V - 128) times the 14-bit coefficient is the same quotient), G with
// pmaddwd over the interleaved (V, U) words. Because |term| < 256, the clamp of Y + term is two
// saturating byte steps, Y + max(term, 0) then - max(-term, 0). Where pshufb exists the terms
// are spread into B, G, R byte order once per row pair, so each row costs one luma spread, two
// saturating steps and the stores per 16 pixels. AVX-512BW runs the same scheme in four 128-bit
// lanes and puts the lanes in address order with two-source permutes at the store.
//
// The kernels write a row through a pointer of its own, so the same code fills plain BGR rows
// top to bottom or a BMP's padded rows bottom to top (yuv_to_bmp): the frame is read once and
// each output byte is written once.
#include "protocol/yuv_bgr.h"

#include <cstring>

#include "protocol/liveview_frame.h"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define USB_CAM_YUV_X86 1
#include <immintrin.h>
#endif

namespace usb_cam {
namespace {

// Fixed-point chroma terms (see the top of the file). V and U are the raw chroma bytes.
// R: floor(R_V * (V - 128) / 2^14); B: the same with B_U and U. For a vector, the pair
// (4 * (V - 128), R_V) through a 16 x 16 -> high-16 multiply gives exactly this quotient.
constexpr int R_V = 22970, B_U = 29032, RB_SHIFT = 14;
// G: floor((G_V * V + G_U * U + G_C) / 2^17), formed by pmaddwd as
// 4 * (G_V_HI * V + G_U_HI * U) + (G_V_LO * V + G_U_LO * U).
constexpr int G_V_HI = -23396, G_V_LO = -2;
constexpr int G_U_HI = -11272, G_U_LO = -1;
constexpr int G_V = 4 * G_V_HI + G_V_LO, G_U = 4 * G_U_HI + G_U_LO, G_C = 17750530, G_SHIFT = 17;

// The scalar terms add a bias so that the shifted numerator is never negative: a right shift
// of a negative int is implementation-defined before C++20.
constexpr int TERM_BIAS = 256;

// The U of an odd width's last column, which has no U byte in its row: no colour shift.
constexpr int ODD_COLUMN_U = 128;

constexpr int term_r(int v) {
    return ((R_V * (v - 128) + (TERM_BIAS << RB_SHIFT)) >> RB_SHIFT) - TERM_BIAS;
}
constexpr int term_b(int u) {
    return ((B_U * (u - 128) + (TERM_BIAS << RB_SHIFT)) >> RB_SHIFT) - TERM_BIAS;
}
constexpr int term_g(int v, int u) {
    return ((G_V * v + G_U * u + G_C + (TERM_BIAS << G_SHIFT)) >> G_SHIFT) - TERM_BIAS;
}

constexpr int floor_div_1000(int k) {
    return k >= 0 ? k / 1000 : -((-k + 999) / 1000);
}

constexpr bool terms_are_exact() {
    for (int v = 0; v < 256; ++v) {
        if (term_r(v) != floor_div_1000(1402 * (v - 128)) ||
            term_b(v) != floor_div_1000(1772 * (v - 128))) {
            return false;
        }
        for (int u = 0; u < 256; ++u) {
            if (term_g(v, u) != floor_div_1000(-344 * (u - 128) - 714 * (v - 128))) {
                return false;
            }
        }
    }
    return true;
}
static_assert(terms_are_exact(), "fixed-point chroma terms differ from the exact floor");

inline unsigned char clamp_byte(int value) {
    return static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

inline void put_pixel(unsigned char* dst, int y, int tr, int tg, int tb) {
    dst[0] = clamp_byte(y + tb);
    dst[1] = clamp_byte(y + tg);
    dst[2] = clamp_byte(y + tr);
}

// One row pair from pixel `x` (even) to the end: rows y0 and y1 (y1 null for the last row of an
// odd height) share the chroma row. The last column of an odd width would take its U byte from
// past the row: it takes U = 128 instead, with the row's last V.
void rows_scalar(const unsigned char* y0, const unsigned char* y1, const unsigned char* chroma,
                 unsigned char* d0, unsigned char* d1, int x, int width) {
    for (; x + 1 < width; x += 2) {
        const int v = chroma[x];
        const int u = chroma[x + 1];
        const int tr = term_r(v);
        const int tg = term_g(v, u);
        const int tb = term_b(u);
        put_pixel(d0 + 3 * x, y0[x], tr, tg, tb);
        put_pixel(d0 + 3 * x + 3, y0[x + 1], tr, tg, tb);
        if (y1 != nullptr) {
            put_pixel(d1 + 3 * x, y1[x], tr, tg, tb);
            put_pixel(d1 + 3 * x + 3, y1[x + 1], tr, tg, tb);
        }
    }
    if (x < width) {
        const int v = chroma[x];
        const int tr = term_r(v);
        const int tg = term_g(v, ODD_COLUMN_U);
        const int tb = term_b(ODD_COLUMN_U);
        put_pixel(d0 + 3 * x, y0[x], tr, tg, tb);
        if (y1 != nullptr) {
            put_pixel(d1 + 3 * x, y1[x], tr, tg, tb);
        }
    }
}

// A vector kernel converts the leading part of a row pair in whole blocks and returns how many
// pixels it did (an even number); rows_scalar finishes the row.
using RowKernel = int (*)(const unsigned char* y0, const unsigned char* y1,
                          const unsigned char* chroma, unsigned char* d0, unsigned char* d1,
                          int width);

#ifdef USB_CAM_YUV_X86

#define USB_CAM_SSE2 __attribute__((target("sse2")))
#define USB_CAM_SSSE3 __attribute__((target("ssse3")))
#define USB_CAM_AVX2 __attribute__((target("avx2")))
#define USB_CAM_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
#define USB_CAM_INLINE inline __attribute__((always_inline))
// The per-channel loops below run three times with different masks. -O2 does not unroll them by
// itself, and rolled they keep the masks in memory and the results out of registers: unrolled
// is what every build type must get, the shipped RelWithDebInfo (-O2) included.
#define USB_CAM_UNROLL_CHANNELS _Pragma("GCC unroll 3")

// pshufb masks that spread 16 pixels over 48 BGR bytes, output byte 16k + j in mask [k][j]
// (repeated for every further 128-bit lane). `luma` picks a pixel's luma byte for every channel;
// the others pick from packed pair terms: `bg` from [B of pairs 0-7, G of pairs 0-7], `r_pos`
// and `r_neg` from [R+ of pairs 0-7, R- of pairs 0-7]. -128 yields a zero byte.
constexpr int MASK_BYTES = 64;

struct ShuffleMasks {
    alignas(64) signed char luma[3][MASK_BYTES];
    alignas(64) signed char bg[3][MASK_BYTES];
    alignas(64) signed char r_pos[3][MASK_BYTES];
    alignas(64) signed char r_neg[3][MASK_BYTES];
};

constexpr ShuffleMasks make_shuffle_masks() {
    ShuffleMasks m{};
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < MASK_BYTES; ++j) {
            const int i = 16 * k + (j & 15);
            const int pixel = i / 3, channel = i % 3, pair = pixel / 2;
            m.luma[k][j] = static_cast<signed char>(pixel);
            m.bg[k][j] = static_cast<signed char>(channel == 2 ? -128 : 8 * channel + pair);
            m.r_pos[k][j] = static_cast<signed char>(channel == 2 ? pair : -128);
            m.r_neg[k][j] = static_cast<signed char>(channel == 2 ? 8 + pair : -128);
        }
    }
    return m;
}

constexpr ShuffleMasks SHUFFLE = make_shuffle_masks();

// ---- 128-bit terms, shared by the SSE2 and SSSE3 kernels: 8 pairs ----

struct Terms128 {
    __m128i b, g, r;  // one signed 16-bit term per pair
};

USB_CAM_SSE2 USB_CAM_INLINE __m128i sse2_g_half(__m128i pairs) {
    const __m128i hi =
        _mm_setr_epi16(G_V_HI, G_U_HI, G_V_HI, G_U_HI, G_V_HI, G_U_HI, G_V_HI, G_U_HI);
    const __m128i lo =
        _mm_setr_epi16(G_V_LO, G_U_LO, G_V_LO, G_U_LO, G_V_LO, G_U_LO, G_V_LO, G_U_LO);
    const __m128i sum =
        _mm_add_epi32(_mm_madd_epi16(_mm_slli_epi16(pairs, 2), hi), _mm_madd_epi16(pairs, lo));
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(G_C)), G_SHIFT);
}

USB_CAM_SSE2 USB_CAM_INLINE Terms128 sse2_terms(const unsigned char* chroma) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma));  // V | U << 8
    const __m128i mask = _mm_set1_epi16(0x3FC);
    const __m128i centre = _mm_set1_epi16(4 * 128);
    const __m128i v4 = _mm_sub_epi16(_mm_and_si128(_mm_slli_epi16(w, 2), mask), centre);
    const __m128i u4 = _mm_sub_epi16(_mm_and_si128(_mm_srli_epi16(w, 6), mask), centre);
    const __m128i zero = _mm_setzero_si128();
    Terms128 t;
    t.r = _mm_mulhi_epi16(v4, _mm_set1_epi16(R_V));
    t.b = _mm_mulhi_epi16(u4, _mm_set1_epi16(B_U));
    t.g = _mm_packs_epi32(sse2_g_half(_mm_unpacklo_epi8(w, zero)),
                          sse2_g_half(_mm_unpackhi_epi8(w, zero)));
    return t;
}

// ---- SSE2: 16 pixels of a row pair per step ----

// Per-pixel byte magnitudes of a channel's terms: max(term, 0) and max(-term, 0), each pair's
// byte doubled for its two pixels.
struct Split128 {
    __m128i pos, neg;
};

USB_CAM_SSE2 USB_CAM_INLINE Split128 sse2_split(__m128i term) {
    const __m128i p = _mm_max_epi16(term, _mm_setzero_si128());
    const __m128i n = _mm_sub_epi16(p, term);
    return {_mm_or_si128(p, _mm_slli_epi16(p, 8)), _mm_or_si128(n, _mm_slli_epi16(n, 8))};
}

// Four BGR0 pixels (one per 32-bit lane) to 12 packed bytes, written as two 8-byte stores of
// which the second reaches 2 bytes past the 12; `last` avoids that for a row's final group.
USB_CAM_SSE2 USB_CAM_INLINE void sse2_store_group(unsigned char* dst, __m128i bgr0, bool last) {
    const __m128i first = _mm_and_si128(bgr0, _mm_set1_epi64x(0xFFFFFF));
    // Moves the second pixel of each 64-bit half down onto the first's unused byte.
    const __m128i six = _mm_or_si128(first, _mm_srli_epi64(_mm_xor_si128(bgr0, first), 8));
    const __m128i high = _mm_srli_si128(six, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), six);
    if (!last) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 6), high);
    } else {
        const int head = _mm_cvtsi128_si32(high);
        const unsigned short tail = static_cast<unsigned short>(_mm_extract_epi16(high, 2));
        std::memcpy(dst + 6, &head, 4);
        std::memcpy(dst + 10, &tail, 2);
    }
}

USB_CAM_SSE2 USB_CAM_INLINE void sse2_row(const unsigned char* luma, const Split128 (&s)[3],
                                          unsigned char* dst, bool last) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    __m128i ch[3];
    USB_CAM_UNROLL_CHANNELS
    for (int c = 0; c < 3; ++c) {
        ch[c] = _mm_subs_epu8(_mm_adds_epu8(y, s[c].pos), s[c].neg);
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i bg_lo = _mm_unpacklo_epi8(ch[0], ch[1]);
    const __m128i bg_hi = _mm_unpackhi_epi8(ch[0], ch[1]);
    const __m128i r0_lo = _mm_unpacklo_epi8(ch[2], zero);
    const __m128i r0_hi = _mm_unpackhi_epi8(ch[2], zero);
    // Groups in increasing address order, so each group's 2 spare bytes are overwritten by the
    // next group.
    sse2_store_group(dst, _mm_unpacklo_epi16(bg_lo, r0_lo), false);
    sse2_store_group(dst + 12, _mm_unpackhi_epi16(bg_lo, r0_lo), false);
    sse2_store_group(dst + 24, _mm_unpacklo_epi16(bg_hi, r0_hi), false);
    sse2_store_group(dst + 36, _mm_unpackhi_epi16(bg_hi, r0_hi), last);
}

USB_CAM_SSE2 int rows_sse2(const unsigned char* y0, const unsigned char* y1,
                           const unsigned char* chroma, unsigned char* d0, unsigned char* d1,
                           int width) {
    const int blocks = width / 16;
    for (int b = 0; b < blocks; ++b) {
        const int x = 16 * b;
        const bool last = b + 1 == blocks;
        const Terms128 t = sse2_terms(chroma + x);
        const Split128 s[3] = {sse2_split(t.b), sse2_split(t.g), sse2_split(t.r)};
        sse2_row(y0 + x, s, d0 + 3 * x, last);
        if (y1 != nullptr) {
            sse2_row(y1 + x, s, d1 + 3 * x, last);
        }
    }
    return 16 * blocks;
}

// ---- SSSE3: 16 pixels of a row pair per step ----
//
// The terms are brought into BGR order once per row pair, already doubled for the two pixels
// of a pair: pos[k] and neg[k] match output bytes 16k..16k+15. Each row then only spreads its
// luma the same way and applies the two saturating steps.

USB_CAM_SSSE3 USB_CAM_INLINE __m128i mask128(const signed char (&m)[MASK_BYTES]) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

struct Spread128 {
    __m128i pos[3], neg[3];
};

USB_CAM_SSSE3 USB_CAM_INLINE Spread128 ssse3_spread(const Terms128& t) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i pb = _mm_max_epi16(t.b, zero), pg = _mm_max_epi16(t.g, zero);
    const __m128i pr = _mm_max_epi16(t.r, zero);
    const __m128i bg_pos = _mm_packus_epi16(pb, pg);
    const __m128i bg_neg = _mm_packus_epi16(_mm_sub_epi16(pb, t.b), _mm_sub_epi16(pg, t.g));
    const __m128i r_both = _mm_packus_epi16(pr, _mm_sub_epi16(pr, t.r));
    Spread128 s;
    USB_CAM_UNROLL_CHANNELS
    for (int k = 0; k < 3; ++k) {
        const __m128i bg = mask128(SHUFFLE.bg[k]);
        s.pos[k] = _mm_or_si128(_mm_shuffle_epi8(bg_pos, bg),
                                _mm_shuffle_epi8(r_both, mask128(SHUFFLE.r_pos[k])));
        s.neg[k] = _mm_or_si128(_mm_shuffle_epi8(bg_neg, bg),
                                _mm_shuffle_epi8(r_both, mask128(SHUFFLE.r_neg[k])));
    }
    return s;
}

USB_CAM_SSSE3 USB_CAM_INLINE void ssse3_row(const unsigned char* luma, const Spread128& s,
                                            unsigned char* dst) {
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
    USB_CAM_UNROLL_CHANNELS
    for (int k = 0; k < 3; ++k) {
        const __m128i y3 = _mm_shuffle_epi8(y, mask128(SHUFFLE.luma[k]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k),
                         _mm_subs_epu8(_mm_adds_epu8(y3, s.pos[k]), s.neg[k]));
    }
}

USB_CAM_SSSE3 int rows_ssse3(const unsigned char* y0, const unsigned char* y1,
                             const unsigned char* chroma, unsigned char* d0, unsigned char* d1,
                             int width) {
    const int blocks = width / 16;
    for (int b = 0; b < blocks; ++b) {
        const int x = 16 * b;
        const Spread128 s = ssse3_spread(sse2_terms(chroma + x));
        ssse3_row(y0 + x, s, d0 + 3 * x);
        if (y1 != nullptr) {
            ssse3_row(y1 + x, s, d1 + 3 * x);
        }
    }
    return 16 * blocks;
}

// ---- AVX2: 32 pixels of a row pair per step ----
//
// The SSSE3 scheme in both 128-bit halves: the low half serves pixels 0-15, the high half
// pixels 16-31; the halves are put in address order only at the store.

USB_CAM_AVX2 USB_CAM_INLINE __m256i mask256(const signed char (&m)[MASK_BYTES]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

struct Spread256 {
    __m256i pos[3], neg[3];
};

USB_CAM_AVX2 USB_CAM_INLINE __m256i avx2_g_half(__m256i pairs) {
    const __m256i hi = _mm256_set1_epi32(
        static_cast<int>(static_cast<unsigned>(static_cast<unsigned short>(G_U_HI)) << 16 |
                         static_cast<unsigned short>(G_V_HI)));
    const __m256i lo = _mm256_set1_epi32(
        static_cast<int>(static_cast<unsigned>(static_cast<unsigned short>(G_U_LO)) << 16 |
                         static_cast<unsigned short>(G_V_LO)));
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_slli_epi16(pairs, 2), hi),
                                         _mm256_madd_epi16(pairs, lo));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(G_C)), G_SHIFT);
}

USB_CAM_AVX2 USB_CAM_INLINE Spread256 avx2_spread(const unsigned char* chroma) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma));
    const __m256i mask = _mm256_set1_epi16(0x3FC);
    const __m256i centre = _mm256_set1_epi16(4 * 128);
    const __m256i v4 = _mm256_sub_epi16(_mm256_and_si256(_mm256_slli_epi16(w, 2), mask), centre);
    const __m256i u4 = _mm256_sub_epi16(_mm256_and_si256(_mm256_srli_epi16(w, 6), mask), centre);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i tr = _mm256_mulhi_epi16(v4, _mm256_set1_epi16(R_V));
    const __m256i tb = _mm256_mulhi_epi16(u4, _mm256_set1_epi16(B_U));
    // Unpacking works within 128-bit halves: pairs 0-3 and 8-11 go to the first G half, 4-7
    // and 12-15 to the second, and the per-half pack puts the 16 terms back in order.
    const __m256i tg = _mm256_packs_epi32(avx2_g_half(_mm256_unpacklo_epi8(w, zero)),
                                          avx2_g_half(_mm256_unpackhi_epi8(w, zero)));
    const __m256i pb = _mm256_max_epi16(tb, zero), pg = _mm256_max_epi16(tg, zero);
    const __m256i pr = _mm256_max_epi16(tr, zero);
    const __m256i bg_pos = _mm256_packus_epi16(pb, pg);
    const __m256i bg_neg = _mm256_packus_epi16(_mm256_sub_epi16(pb, tb), _mm256_sub_epi16(pg, tg));
    const __m256i r_both = _mm256_packus_epi16(pr, _mm256_sub_epi16(pr, tr));
    Spread256 s;
    USB_CAM_UNROLL_CHANNELS
    for (int k = 0; k < 3; ++k) {
        const __m256i bg = mask256(SHUFFLE.bg[k]);
        s.pos[k] = _mm256_or_si256(_mm256_shuffle_epi8(bg_pos, bg),
                                   _mm256_shuffle_epi8(r_both, mask256(SHUFFLE.r_pos[k])));
        s.neg[k] = _mm256_or_si256(_mm256_shuffle_epi8(bg_neg, bg),
                                   _mm256_shuffle_epi8(r_both, mask256(SHUFFLE.r_neg[k])));
    }
    return s;
}

USB_CAM_AVX2 USB_CAM_INLINE void avx2_row(const unsigned char* luma, const Spread256& s,
                                          unsigned char* dst) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma));
    __m256i o[3];
    USB_CAM_UNROLL_CHANNELS
    for (int k = 0; k < 3; ++k) {
        const __m256i y3 = _mm256_shuffle_epi8(y, mask256(SHUFFLE.luma[k]));
        o[k] = _mm256_subs_epu8(_mm256_adds_epu8(y3, s.pos[k]), s.neg[k]);
    }
    // o[k] holds output bytes 16k.. of pixels 0-15 in its low half and of pixels 16-31 in its
    // high half.
    __m256i* out = reinterpret_cast<__m256i*>(dst);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(o[0], o[1], 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(o[2], o[0], 0x30));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(o[1], o[2], 0x31));
}

USB_CAM_AVX2 int rows_avx2(const unsigned char* y0, const unsigned char* y1,
                           const unsigned char* chroma, unsigned char* d0, unsigned char* d1,
                           int width) {
    const int blocks = width / 32;
    for (int b = 0; b < blocks; ++b) {
        const int x = 32 * b;
        const Spread256 s = avx2_spread(chroma + x);
        avx2_row(y0 + x, s, d0 + 3 * x);
        if (y1 != nullptr) {
            avx2_row(y1 + x, s, d1 + 3 * x);
        }
    }
    return 32 * blocks;
}

// ---- AVX-512BW: 64 pixels of a row pair per step ----
//
// The SSSE3 scheme in four 128-bit lanes: lane l serves pixels 16l..16l+15. o[k] holds output
// bytes 16k.. of each lane's 16 pixels, so lane l of o[k] is 16-byte group 3l + k of the 192
// output bytes; two two-source permutes gather four groups into each store.

struct Spread512 {
    __m512i pos[3], neg[3];
};

USB_CAM_AVX512 USB_CAM_INLINE __m512i mask512(const signed char (&m)[MASK_BYTES]) {
    return _mm512_load_si512(m);
}

USB_CAM_AVX512 USB_CAM_INLINE __m512i avx512_g_half(__m512i pairs) {
    const __m512i hi = _mm512_set1_epi32(
        static_cast<int>(static_cast<unsigned>(static_cast<unsigned short>(G_U_HI)) << 16 |
                         static_cast<unsigned short>(G_V_HI)));
    const __m512i lo = _mm512_set1_epi32(
        static_cast<int>(static_cast<unsigned>(static_cast<unsigned short>(G_U_LO)) << 16 |
                         static_cast<unsigned short>(G_V_LO)));
    const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(_mm512_slli_epi16(pairs, 2), hi),
                                         _mm512_madd_epi16(pairs, lo));
    // The masked form with every lane selected: GCC 12 takes the unmasked one's undefined
    // pass-through operand for an uninitialised read.
    return _mm512_maskz_srai_epi32(static_cast<__mmask16>(0xFFFF),
                                   _mm512_add_epi32(sum, _mm512_set1_epi32(G_C)), G_SHIFT);
}

USB_CAM_AVX512 USB_CAM_INLINE Spread512 avx512_spread(const unsigned char* chroma) {
    const __m512i w = _mm512_loadu_si512(chroma);
    const __m512i mask = _mm512_set1_epi16(0x3FC);
    const __m512i centre = _mm512_set1_epi16(4 * 128);
    const __m512i v4 = _mm512_sub_epi16(_mm512_and_si512(_mm512_slli_epi16(w, 2), mask), centre);
    const __m512i u4 = _mm512_sub_epi16(_mm512_and_si512(_mm512_srli_epi16(w, 6), mask), centre);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i tr = _mm512_mulhi_epi16(v4, _mm512_set1_epi16(R_V));
    const __m512i tb = _mm512_mulhi_epi16(u4, _mm512_set1_epi16(B_U));
    // Within each lane as for AVX2: the per-lane pack puts the lane's 8 terms back in order.
    const __m512i tg = _mm512_packs_epi32(avx512_g_half(_mm512_unpacklo_epi8(w, zero)),
                                          avx512_g_half(_mm512_unpackhi_epi8(w, zero)));
    const __m512i pb = _mm512_max_epi16(tb, zero), pg = _mm512_max_epi16(tg, zero);
    const __m512i pr = _mm512_max_epi16(tr, zero);
    const __m512i bg_pos = _mm512_packus_epi16(pb, pg);
    const __m512i bg_neg = _mm512_packus_epi16(_mm512_sub_epi16(pb, tb), _mm512_sub_epi16(pg, tg));
    const __m512i r_both = _mm512_packus_epi16(pr, _mm512_sub_epi16(pr, tr));
    Spread512 s;
    USB_CAM_UNROLL_CHANNELS
    for (int k = 0; k < 3; ++k) {
        const __m512i bg = mask512(SHUFFLE.bg[k]);
        s.pos[k] = _mm512_or_si512(_mm512_shuffle_epi8(bg_pos, bg),
                                   _mm512_shuffle_epi8(r_both, mask512(SHUFFLE.r_pos[k])));
        s.neg[k] = _mm512_or_si512(_mm512_shuffle_epi8(bg_neg, bg),
                                   _mm512_shuffle_epi8(r_both, mask512(SHUFFLE.r_neg[k])));
    }
    return s;
}

// The index of a two-source permute that takes 128-bit lane l0 for its first lane, l1 for its
// second and so on; lanes 0-3 name the first source, 4-7 the second.
USB_CAM_AVX512 USB_CAM_INLINE __m512i lanes(int l0, int l1, int l2, int l3) {
    return _mm512_set_epi64(2 * l3 + 1, 2 * l3, 2 * l2 + 1, 2 * l2, 2 * l1 + 1, 2 * l1, 2 * l0 + 1,
                            2 * l0);
}

USB_CAM_AVX512 USB_CAM_INLINE void avx512_row(const unsigned char* luma, const Spread512& s,
                                              unsigned char* dst) {
    const __m512i y = _mm512_loadu_si512(luma);
    __m512i o[3];
    USB_CAM_UNROLL_CHANNELS
    for (int k = 0; k < 3; ++k) {
        const __m512i y3 = _mm512_shuffle_epi8(y, mask512(SHUFFLE.luma[k]));
        o[k] = _mm512_subs_epu8(_mm512_adds_epu8(y3, s.pos[k]), s.neg[k]);
    }
    // Groups 0-3: o0.0 o1.0 o2.0 o0.1; 4-7: o1.1 o2.1 o0.2 o1.2; 8-11: o2.2 o0.3 o1.3 o2.3.
    // A lane marked "any" is replaced by the second permute.
    const __m512i t0 = _mm512_permutex2var_epi64(o[0], lanes(0, 4, 0 /* any */, 1), o[1]);
    const __m512i t1 = _mm512_permutex2var_epi64(o[1], lanes(1, 1 /* any */, 6, 2), o[0]);
    const __m512i t2 = _mm512_permutex2var_epi64(o[2], lanes(2, 7, 2 /* any */, 3), o[0]);
    _mm512_storeu_si512(dst, _mm512_permutex2var_epi64(t0, lanes(0, 1, 4, 3), o[2]));
    _mm512_storeu_si512(dst + 64, _mm512_permutex2var_epi64(t1, lanes(0, 5, 2, 3), o[2]));
    _mm512_storeu_si512(dst + 128, _mm512_permutex2var_epi64(t2, lanes(0, 1, 7, 3), o[1]));
}

// Blocks of 64, then one AVX2 block of 32 if the row has room for it.
USB_CAM_AVX512 int rows_avx512(const unsigned char* y0, const unsigned char* y1,
                               const unsigned char* chroma, unsigned char* d0, unsigned char* d1,
                               int width) {
    const int blocks = width / 64;
    for (int b = 0; b < blocks; ++b) {
        const int x = 64 * b;
        const Spread512 s = avx512_spread(chroma + x);
        avx512_row(y0 + x, s, d0 + 3 * x);
        if (y1 != nullptr) {
            avx512_row(y1 + x, s, d1 + 3 * x);
        }
    }
    int done = 64 * blocks;
    if (width - done >= 32) {
        const Spread256 s = avx2_spread(chroma + done);
        avx2_row(y0 + done, s, d0 + 3 * done);
        if (y1 != nullptr) {
            avx2_row(y1 + done, s, d1 + 3 * done);
        }
        done += 32;
    }
    return done;
}

bool cpu_has(YuvPath path) {
    __builtin_cpu_init();
    switch (path) {
        case YuvPath::sse2:
#ifdef __SSE2__
            return true;
#else
            return __builtin_cpu_supports("sse2");
#endif
        case YuvPath::ssse3:
            return __builtin_cpu_supports("ssse3");
        case YuvPath::avx2:
            return __builtin_cpu_supports("avx2");
        case YuvPath::avx512bw:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw");
        case YuvPath::scalar:
            break;
    }
    return true;
}

#else

bool cpu_has(YuvPath path) {
    return path == YuvPath::scalar;
}

#endif  // USB_CAM_YUV_X86

RowKernel kernel_for(YuvPath path) {
#ifdef USB_CAM_YUV_X86
    switch (path) {
        case YuvPath::sse2:
            return rows_sse2;
        case YuvPath::ssse3:
            return rows_ssse3;
        case YuvPath::avx2:
            return rows_avx2;
        case YuvPath::avx512bw:
            return rows_avx512;
        case YuvPath::scalar:
            break;
    }
#else
    (void)path;
#endif
    return nullptr;
}

// Converts the frame row pair by row pair into rows that start at `first` and follow each other
// `step` bytes apart (negative for a bottom-up BMP), each followed by `pad` zero bytes.
void convert_rows(RowKernel kernel, const unsigned char* src, int width, int height,
                  unsigned char* first, std::ptrdiff_t step, std::size_t pad) {
    const std::size_t w = static_cast<std::size_t>(width);
    const unsigned char* chroma = src + w * static_cast<std::size_t>(height);
    for (int y = 0; y < height; y += 2) {
        const unsigned char* y0 = src + w * static_cast<std::size_t>(y);
        const unsigned char* y1 = y + 1 < height ? y0 + w : nullptr;
        const unsigned char* c = chroma + w * static_cast<std::size_t>(y / 2);
        unsigned char* d0 = first + step * static_cast<std::ptrdiff_t>(y);
        unsigned char* d1 = y1 != nullptr ? d0 + step : nullptr;
        const int done = kernel != nullptr ? kernel(y0, y1, c, d0, d1, width) : 0;
        rows_scalar(y0, y1, c, d0, d1, done, width);
        if (pad > 0) {
            std::memset(d0 + 3 * w, 0, pad);
            if (y1 != nullptr) {
                std::memset(d1 + 3 * w, 0, pad);
            }
        }
    }
}

int convert(RowKernel kernel, const unsigned char* src, int width, int height, unsigned char* dst) {
    if (src == nullptr || dst == nullptr) {
        return -1;
    }
    if (width > 0 && height > 0) {
        const std::ptrdiff_t row = 3 * static_cast<std::ptrdiff_t>(width);
        convert_rows(kernel, src, width, height, dst, row, 0);
    }
    return 0;
}

void put_le16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_le32(unsigned char* p, std::uint32_t v) {
    put_le16(p, v & 0xFFFF);
    put_le16(p + 2, v >> 16);
}

// The geometry of a BMP of width x height, or total < 0 when the arguments are invalid or the
// BMP does not fit `capacity` bytes.
struct BmpShape {
    std::int64_t stride = 0;
    std::int64_t image = 0;
    std::int64_t total = -1;
};

BmpShape bmp_shape(int width, int height, std::size_t capacity) {
    BmpShape b;
    if (width < 0 || height < 0) {
        return b;
    }
    b.stride = bmp_row_stride(width);
    b.image = b.stride * height;
    const std::int64_t total = static_cast<std::int64_t>(BMP_HEADER_BYTES) + b.image;
    if (total <= 0x7FFFFFFF && static_cast<std::uint64_t>(total) <= capacity) {
        b.total = total;
    }
    return b;
}

void put_bmp_header(unsigned char* h, int width, int height, const BmpShape& b) {
    std::memset(h, 0, BMP_HEADER_BYTES);
    h[0] = 'B';
    h[1] = 'M';
    put_le32(h + 2, static_cast<std::uint32_t>(b.total));  // bfSize
    put_le32(h + 10, BMP_HEADER_BYTES);                    // bfOffBits
    put_le32(h + 14, 40);                                  // biSize
    put_le32(h + 18, static_cast<std::uint32_t>(width));
    put_le32(h + 22, static_cast<std::uint32_t>(height));   // positive: bottom-up
    put_le16(h + 26, 1);                                    // biPlanes
    put_le16(h + 28, 24);                                   // biBitCount
    put_le32(h + 34, static_cast<std::uint32_t>(b.image));  // biSizeImage
}

int convert_bmp(RowKernel kernel, const unsigned char* src, int width, int height,
                unsigned char* dst, std::size_t dst_capacity) {
    const BmpShape b = bmp_shape(width, height, dst_capacity);
    if (dst == nullptr || b.total < 0 || (b.image > 0 && src == nullptr)) {
        return -1;
    }
    put_bmp_header(dst, width, height, b);
    if (b.image > 0) {
        const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(b.stride);
        unsigned char* bottom = dst + BMP_HEADER_BYTES + stride * (height - 1);
        convert_rows(kernel, src, width, height, bottom, -stride,
                     static_cast<std::size_t>(b.stride) - 3 * static_cast<std::size_t>(width));
    }
    return static_cast<int>(b.total);
}

}  // namespace

const char* yuv_path_name(YuvPath path) {
    switch (path) {
        case YuvPath::scalar:
            return "scalar";
        case YuvPath::sse2:
            return "sse2";
        case YuvPath::ssse3:
            return "ssse3";
        case YuvPath::avx2:
            return "avx2";
        case YuvPath::avx512bw:
            return "avx512bw";
    }
    return "?";
}

bool yuv_path_available(YuvPath path) {
    return (path == YuvPath::scalar || kernel_for(path) != nullptr) && cpu_has(path);
}

YuvPath yuv_fastest_path() {
    // The processor does not change while the process runs: asked once.
    static const YuvPath fastest = [] {
        YuvPath best = YuvPath::scalar;
        for (YuvPath path : YUV_PATHS) {
            if (yuv_path_available(path)) {
                best = path;
            }
        }
        return best;
    }();
    return fastest;
}

int yuv_to_bgr_path(YuvPath path, const unsigned char* src, int width, int height,
                    unsigned char* dst) {
    if (!yuv_path_available(path)) {
        return -1;
    }
    return convert(kernel_for(path), src, width, height, dst);
}

int yuv_to_bgr(const unsigned char* src, int width, int height, unsigned char* dst) {
    return convert(kernel_for(yuv_fastest_path()), src, width, height, dst);
}

int yuv_to_bmp_path(YuvPath path, const unsigned char* src, int width, int height,
                    unsigned char* dst, std::size_t dst_capacity) {
    if (!yuv_path_available(path)) {
        return -1;
    }
    return convert_bmp(kernel_for(path), src, width, height, dst, dst_capacity);
}

int yuv_to_bmp(const unsigned char* src, int width, int height, unsigned char* dst,
               std::size_t dst_capacity) {
    return convert_bmp(kernel_for(yuv_fastest_path()), src, width, height, dst, dst_capacity);
}

std::int64_t bmp_row_stride(int width) {
    if (width <= 0) {
        return 0;
    }
    return (3 * static_cast<std::int64_t>(width) + 3) / 4 * 4;
}

int bmp_build(const unsigned char* bgr, int width, int height, unsigned char* dst,
              std::size_t dst_capacity) {
    const BmpShape b = bmp_shape(width, height, dst_capacity);
    if (dst == nullptr || b.total < 0 || (b.image > 0 && bgr == nullptr)) {
        return -1;
    }
    put_bmp_header(dst, width, height, b);
    const std::size_t row_bytes = 3 * static_cast<std::size_t>(width);
    const std::size_t pad = static_cast<std::size_t>(b.stride) - row_bytes;
    unsigned char* out = dst + BMP_HEADER_BYTES;
    for (int r = height - 1; r >= 0 && row_bytes > 0; --r) {
        std::memcpy(out, bgr + row_bytes * static_cast<std::size_t>(r), row_bytes);
        std::memset(out + row_bytes, 0, pad);
        out += b.stride;
    }
    return static_cast<int>(b.total);
}

bool liveview_frame_check(int width, int height, long announced_bytes, std::size_t bgr_capacity,
                          std::size_t bmp_capacity) {
    if (width < 0 || height < 0) {
        return false;
    }
    const std::int64_t w = width;
    const std::int64_t h = height;
    const std::int64_t pixels = w * h;
    const std::int64_t frame_bytes = LV_HEADER_SIZE + pixels + w * ((h + 1) / 2);
    if (frame_bytes > static_cast<std::int64_t>(announced_bytes)) {
        return false;
    }
    if (static_cast<std::uint64_t>(3 * pixels) > bgr_capacity) {
        return false;
    }
    const std::int64_t bmp_bytes =
        static_cast<std::int64_t>(BMP_HEADER_BYTES) + bmp_row_stride(width) * h;
    return static_cast<std::uint64_t>(bmp_bytes) <= bmp_capacity;
}

}  // namespace usb_cam
