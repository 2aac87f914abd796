// Magnitudes of complex values in passes of 16, the rest by the generic variant; compiled once
// per instruction set with that set's sum of squares. Include inside an anonymous namespace
// after vector_kernels_variants.h and <immintrin.h>.
template <__m128 (*SumOfSquares)(__m128, __m128)>
void magnitude(float* out, const float* in, uint64_t count)
{
    uint64_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (int k = 0; k < 16; k += 4) {
            const float* p = in + 2 * (i + k);
            _mm_storeu_ps(out + i + k,
                          _mm_sqrt_ps(SumOfSquares(_mm_loadu_ps(p), _mm_loadu_ps(p + 4))));
        }
    complex_magnitude_generic(out + i, in + 2 * i, count - i);
}
