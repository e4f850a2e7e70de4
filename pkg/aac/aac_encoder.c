/* AAC encoder over the FDK AAC library; see aac_encoder.h. */
#include "pkg/aac/aac_encoder.h"

#include <fdk-aac/aacenc_lib.h>
#include <stddef.h>

/* Library channel modes indexed by channel count. */
static const CHANNEL_MODE kChannelModes[7] = {
    MODE_INVALID, MODE_1, MODE_2, MODE_1_2, MODE_1_2_1, MODE_1_2_2, MODE_1_2_2_1,
};

static AACENC_ERROR configure(AacEncoderContext *ctx);

int32_t aac_encoder_open(AacEncoderContext *ctx, int32_t aot, int32_t channels,
                         int32_t sample_rate, int32_t bitrate) {
  ctx->aot = aot;
  ctx->channels = channels;
  ctx->sample_rate = sample_rate;
  ctx->bitrate = bitrate;
  if (channels < 1 || channels > 6) {
    return -1;
  }
  /* The library divides by the sample rate while it applies the
   * configuration; a rate of 0 or below would crash the process there. */
  if (sample_rate <= 0) {
    return -1;
  }

  AACENC_ERROR err = aacEncOpen(&ctx->handle, 0, (UINT)channels);
  if (err != AACENC_OK) {
    return (int32_t)err;
  }
  err = configure(ctx);
  if (err != AACENC_OK) {
    /* The library refused the configuration: a half-made encoder would
     * crash inside the library on the next encode, so it goes now. */
    aacEncClose(&ctx->handle);
    return (int32_t)err;
  }
  return 0;
}

/* Sets the parameters on the encoder just created, applies them and reads
 * back the frame length; the first refusal's code, else AACENC_OK. */
static AACENC_ERROR configure(AacEncoderContext *ctx) {
  AACENC_ERROR err;

  const struct {
    AACENC_PARAM param;
    UINT value;
  } params[] = {
      {AACENC_AOT, (UINT)ctx->aot},
      {AACENC_SAMPLERATE, (UINT)ctx->sample_rate},
      {AACENC_CHANNELMODE, (UINT)kChannelModes[ctx->channels]},
      {AACENC_CHANNELORDER, 1}, /* WAV order */
      {AACENC_BITRATE, (UINT)ctx->bitrate},
      {AACENC_TRANSMUX, TT_MP4_RAW},
      {AACENC_SIGNALING_MODE, 0}, /* implicit */
      {AACENC_AFTERBURNER, 1},
  };
  for (size_t i = 0; i < sizeof(params) / sizeof(params[0]); i++) {
    err = aacEncoder_SetParam(ctx->handle, params[i].param, params[i].value);
    if (err != AACENC_OK) {
      return err;
    }
  }

  /* An encode call without buffers applies the parameters. */
  err = aacEncEncode(ctx->handle, NULL, NULL, NULL, NULL);
  if (err != AACENC_OK) {
    return err;
  }

  AACENC_InfoStruct info;
  err = aacEncInfo(ctx->handle, &info);
  if (err != AACENC_OK) {
    return err;
  }
  ctx->frame_length = (int32_t)info.frameLength;
  return AACENC_OK;
}

int32_t aac_encoder_encode(AacEncoderContext *ctx, const int16_t *pcm,
                           int32_t pcm_bytes, int32_t samples_per_channel,
                           uint8_t *out, int32_t *out_size) {
  /* The library takes the capacity as a signed size and writes past a
   * negative one. */
  if (out == NULL || out_size == NULL || *out_size < 0) {
    return -1;
  }
  /* Two bytes per sample. Compared as n == bytes / 2 in 64 bits so that no
   * product can overflow. */
  const int64_t n = (int64_t)samples_per_channel * ctx->channels;
  if (pcm_bytes % 2 != 0 || n != pcm_bytes / 2) {
    return -1;
  }
  if (pcm != NULL) {
    /* A negative count would reach the library as a flush request. */
    if (pcm_bytes < 0 || samples_per_channel < 0) {
      return -1;
    }
    /* The library takes at most one frame per call and reports the rest as
     * not consumed; refuse the block rather than drop most of it. Without
     * an encoder the frame length means nothing, and the library answers. */
    if (ctx->handle != NULL && samples_per_channel > ctx->frame_length) {
      return -1;
    }
  }

  void *in_buf = (void *)pcm;
  INT in_id = IN_AUDIO_DATA;
  INT in_size = pcm_bytes;
  INT in_el_size = 2;
  AACENC_BufDesc in_desc = {0, NULL, NULL, NULL, NULL};
  AACENC_InArgs in_args = {0, 0};
  if (pcm != NULL) {
    in_desc.numBufs = 1;
    in_desc.bufs = &in_buf;
    in_desc.bufferIdentifiers = &in_id;
    in_desc.bufSizes = &in_size;
    in_desc.bufElSizes = &in_el_size;
    in_args.numInSamples = (INT)n;
  } else {
    in_args.numInSamples = -1; /* flush */
  }

  void *out_buf = out;
  INT out_id = OUT_BITSTREAM_DATA;
  INT out_buf_size = *out_size;
  INT out_el_size = 1;
  AACENC_BufDesc out_desc = {1, &out_buf, &out_id, &out_buf_size, &out_el_size};

  AACENC_OutArgs out_args = {0, 0, 0, 0};
  AACENC_ERROR err = aacEncEncode(ctx->handle, &in_desc, &out_desc, &in_args, &out_args);
  if (err == AACENC_OK) {
    *out_size = out_args.numOutBytes;
    return 0;
  }
  if (pcm == NULL && err == AACENC_ENCODE_EOF) {
    *out_size = 0;
    return 0;
  }
  return (int32_t)err;
}

void aac_encoder_close(AacEncoderContext *ctx) { aacEncClose(&ctx->handle); }

int32_t aac_encoder_get_frame_size(const AacEncoderContext *ctx) { return ctx->frame_length; }

int32_t aac_encoder_get_max_output_size(const AacEncoderContext *ctx) {
  /* 64-bit so that a channel count rejected at open cannot overflow. */
  const int64_t bound = (int64_t)768 * ctx->channels;
  if (bound < 8192) {
    return 8192;
  }
  return bound > INT32_MAX ? INT32_MAX : (int32_t)bound;
}
