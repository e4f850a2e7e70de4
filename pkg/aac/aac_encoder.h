/* AAC encoder: turns interleaved signed 16-bit PCM into raw AAC access units
 * (no ADTS or LATM framing) through the FDK AAC encoder library.
 *
 * The caller owns an AacEncoderContext, starts it with `handle` set to NULL,
 * opens it, feeds blocks of aac_encoder_get_frame_size() samples per channel
 * (only the last block before the flush may be shorter; a longer block is
 * refused), then flushes by calling aac_encoder_encode() with a NULL `pcm` until
 * `*out_size` comes back 0, and finally closes it.
 *
 * Statuses: 0 on success, -1 when the arguments are rejected here, otherwise
 * the library's own error code, unchanged.
 *
 * Thread contract: no locks and no state outside the context; a context is
 * used by one thread at a time. Distinct contexts may be used concurrently.
 * Usable from C and C++. */
#ifndef PELORN_PKG_AAC_AAC_ENCODER_H
#define PELORN_PKG_AAC_AAC_ENCODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's encoder instance; HANDLE_AACENCODER is a pointer to it. */
struct AACENCODER;

typedef struct AacEncoderContext {
  struct AACENCODER *handle; /* set by open, released and cleared by close */
  int32_t frame_length;      /* input samples per channel per frame */
  int32_t aot;               /* audio object type (2 = AAC-LC) */
  int32_t channels;          /* interleaved input channels, 1 to 6 */
  int32_t sample_rate;       /* input sample rate in Hz */
  int32_t bitrate;           /* target bit rate in bits per second */
} AacEncoderContext;

/* Stores the four settings in `ctx`, then creates and configures the encoder
 * and reads back its frame length. A channel count outside 1 to 6, or a
 * sample rate of 0 or below, gives -1 without creating an encoder. When the
 * library refuses the configuration its code is returned and the encoder it
 * had created is freed again, so `handle` is NULL: encode and flush on such
 * a context return the library's invalid-handle code, and the usual
 * aac_encoder_close() stays harmless. `frame_length` is only written on
 * success. */
int32_t aac_encoder_open(AacEncoderContext *ctx, int32_t aot, int32_t channels,
                         int32_t sample_rate, int32_t bitrate);

/* Encodes `samples_per_channel` interleaved samples per channel from `pcm`
 * (`pcm_bytes` long, which must be exactly 2 bytes per sample, else -1), or
 * flushes the encoder when `pcm` is NULL (then pass 0 and 0). A block holds
 * at most the frame length of samples per channel; a longer block, or a
 * negative `pcm_bytes` or `samples_per_channel` with a non-NULL `pcm`, gives
 * -1 and nothing is encoded. `*out_size` holds the capacity of `out` on
 * entry and the number of bytes written on success; a flush that has
 * nothing left gives 0 with `*out_size` 0. A NULL `out` or `out_size`, or a
 * negative capacity, gives -1. On any failure `*out_size` is left as it
 * was. */
int32_t aac_encoder_encode(AacEncoderContext *ctx, const int16_t *pcm,
                           int32_t pcm_bytes, int32_t samples_per_channel,
                           uint8_t *out, int32_t *out_size);

/* Frees the encoder and sets `handle` to NULL; does nothing when `handle` is
 * already NULL. */
void aac_encoder_close(AacEncoderContext *ctx);

/* Input samples per channel that one frame takes, as reported at open. */
int32_t aac_encoder_get_frame_size(const AacEncoderContext *ctx);

/* A capacity for `out` that one encode call never exceeds: 768 bytes per
 * channel, but at least 8192. */
int32_t aac_encoder_get_max_output_size(const AacEncoderContext *ctx);

#ifdef __cplusplus
}
#endif

#endif /* PELORN_PKG_AAC_AAC_ENCODER_H */
