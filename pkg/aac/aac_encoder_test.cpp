#include "pkg/aac/aac_encoder.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

constexpr int32_t kAacLc = 2;
constexpr int32_t kSentinelFrameLength = 777;

// Holds one context and releases whatever encoder it still has at the end.
class AacEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_.frame_length = kSentinelFrameLength; }
  void TearDown() override { aac_encoder_close(&ctx_); }

  void OpenStereo() { ASSERT_EQ(aac_encoder_open(&ctx_, kAacLc, 2, 44100, 128000), 0); }

  AacEncoderContext ctx_{};
};

TEST_F(AacEncoderTest, OpensEveryAcceptedChannelCount) {
  for (int32_t channels = 1; channels <= 6; channels++) {
    SCOPED_TRACE(channels);
    ASSERT_EQ(aac_encoder_open(&ctx_, kAacLc, channels, 44100, 64000 * channels), 0);
    EXPECT_NE(ctx_.handle, nullptr);
    EXPECT_EQ(aac_encoder_get_frame_size(&ctx_), 1024);
    EXPECT_EQ(aac_encoder_get_max_output_size(&ctx_), 8192);
    EXPECT_EQ(ctx_.aot, kAacLc);
    EXPECT_EQ(ctx_.channels, channels);
    EXPECT_EQ(ctx_.sample_rate, 44100);
    EXPECT_EQ(ctx_.bitrate, 64000 * channels);
    aac_encoder_close(&ctx_);
  }
}

TEST_F(AacEncoderTest, FrameLengthIsTheOneTheLibraryConfigured) {
  const struct {
    int32_t aot;
    int32_t frame_length;
  } cases[] = {{2, 1024}, {5, 2048}, {23, 512}};  // LC, HE-AAC, LD
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aot);
    ASSERT_EQ(aac_encoder_open(&ctx_, c.aot, 2, 44100, 64000), 0);
    EXPECT_EQ(aac_encoder_get_frame_size(&ctx_), c.frame_length);
    aac_encoder_close(&ctx_);
  }
}

TEST_F(AacEncoderTest, RejectedChannelCountKeepsSettingsAndCreatesNoEncoder) {
  const struct {
    int32_t channels;
    int32_t max_output;
  } cases[] = {{0, 8192}, {7, 8192}, {11, 8448}, {-3, 8192}, {INT32_MAX, INT32_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    EXPECT_EQ(aac_encoder_open(&ctx_, kAacLc, c.channels, 48000, 96000), -1);
    EXPECT_EQ(ctx_.handle, nullptr);
    EXPECT_EQ(ctx_.aot, kAacLc);
    EXPECT_EQ(ctx_.channels, c.channels);
    EXPECT_EQ(ctx_.sample_rate, 48000);
    EXPECT_EQ(ctx_.bitrate, 96000);
    EXPECT_EQ(aac_encoder_get_frame_size(&ctx_), kSentinelFrameLength);
    EXPECT_EQ(aac_encoder_get_max_output_size(&ctx_), c.max_output);
  }
}

// Calls a careless or hostile caller may make. Each must come back with its
// status, leave `*out_size` alone and leave the process running; a context
// that opened keeps encoding afterwards.
TEST_F(AacEncoderTest, HostileCallsReturnTheirStatus) {
  enum Input { kPcm, kFlush };
  const struct {
    const char* name;
    int32_t aot, sample_rate;
    int32_t open_status;
    Input input;
    int32_t bytes, samples_per_channel;
    bool null_out;
    int32_t out_size;
    int32_t status;
  } cases[] = {
      {"capacity -1", kAacLc, 44100, 0, kPcm, 4096, 1024, false, -1, -1},
      {"capacity -8192", kAacLc, 44100, 0, kPcm, 4096, 1024, false, -8192, -1},
      {"capacity INT32_MIN", kAacLc, 44100, 0, kPcm, 4096, 1024, false, INT32_MIN, -1},
      {"flush with capacity -1", kAacLc, 44100, 0, kFlush, 0, 0, false, -1, -1},
      {"null out", kAacLc, 44100, 0, kPcm, 4096, 1024, true, 8192, -1},
      {"flush into null out", kAacLc, 44100, 0, kFlush, 0, 0, true, 8192, -1},
      {"one sample past a frame", kAacLc, 44100, 0, kPcm, 4 * 1025, 1025, false, 8192, -1},
      {"four frames at once", kAacLc, 44100, 0, kPcm, 4 * 4096, 4096, false, 8192, -1},
      {"negative counts", kAacLc, 44100, 0, kPcm, -4096, -1024, false, 8192, -1},
      {"negative one sample", kAacLc, 44100, 0, kPcm, -4, -1, false, 8192, -1},
      {"negative INT32_MIN bytes", kAacLc, 44100, 0, kPcm, INT32_MIN, INT32_MIN / 4, false, 8192, -1},
      // Configurations the library refuses after it created the encoder.
      {"aot 0", 0, 44100, AACENC_INVALID_CONFIG, kPcm, 4096, 1024, false, 8192, AACENC_INVALID_HANDLE},
      {"aot 1", 1, 44100, AACENC_INVALID_CONFIG, kPcm, 4096, 1024, false, 8192, AACENC_INVALID_HANDLE},
      {"aot 99", 99, 44100, AACENC_INVALID_CONFIG, kFlush, 0, 0, false, 8192, AACENC_INVALID_HANDLE},
      {"aot 256", 256, 44100, AACENC_INVALID_CONFIG, kPcm, 4096, 1024, false, 8192, AACENC_INVALID_HANDLE},
      {"rate 7350", kAacLc, 7350, AACENC_INVALID_CONFIG, kFlush, 0, 0, false, 8192, AACENC_INVALID_HANDLE},
      {"rate 192000", kAacLc, 192000, AACENC_INVALID_CONFIG, kPcm, 4096, 1024, false, 8192, AACENC_INVALID_HANDLE},
      {"rate 1234567", kAacLc, 1234567, AACENC_INVALID_CONFIG, kFlush, 0, 0, false, 8192, AACENC_INVALID_HANDLE},
  };
  std::vector<int16_t> pcm(2 * 4096);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  std::vector<uint8_t> out(8192);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_ = AacEncoderContext{};
    ctx_.frame_length = kSentinelFrameLength;
    ASSERT_EQ(aac_encoder_open(&ctx_, c.aot, 2, c.sample_rate, 128000), c.open_status);
    if (c.open_status != 0) {
      EXPECT_EQ(ctx_.handle, nullptr);
      EXPECT_EQ(aac_encoder_get_frame_size(&ctx_), kSentinelFrameLength);
    }
    int32_t out_size = c.out_size;
    EXPECT_EQ(aac_encoder_encode(&ctx_, c.input == kPcm ? pcm.data() : nullptr, c.bytes, c.samples_per_channel,
                                 c.null_out ? nullptr : out.data(), &out_size),
              c.status);
    EXPECT_EQ(out_size, c.out_size);
    if (c.open_status == 0) {
      out_size = static_cast<int32_t>(out.size());
      EXPECT_EQ(aac_encoder_encode(&ctx_, pcm.data(), 4096, 1024, out.data(), &out_size), 0);
    } else {
      // A flush on the emptied context fails the same way.
      out_size = 8;
      EXPECT_EQ(aac_encoder_encode(&ctx_, nullptr, 0, 0, out.data(), &out_size), AACENC_INVALID_HANDLE);
      EXPECT_EQ(out_size, 8);
    }
    aac_encoder_close(&ctx_);
    EXPECT_EQ(ctx_.handle, nullptr);
    aac_encoder_close(&ctx_);  // the close a caller makes after a failed open
  }
}

TEST_F(AacEncoderTest, NonPositiveSampleRateIsRejectedBeforeTheLibrary) {
  for (int32_t rate : {0, -44100}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(aac_encoder_open(&ctx_, kAacLc, 2, rate, 128000), -1);
    EXPECT_EQ(ctx_.handle, nullptr);
    EXPECT_EQ(ctx_.sample_rate, rate);
    EXPECT_EQ(aac_encoder_get_frame_size(&ctx_), kSentinelFrameLength);
  }
}

TEST_F(AacEncoderTest, CloseClearsHandleAndIsSafeToRepeat) {
  aac_encoder_close(&ctx_);  // never opened
  EXPECT_EQ(ctx_.handle, nullptr);
  OpenStereo();
  aac_encoder_close(&ctx_);
  EXPECT_EQ(ctx_.handle, nullptr);
  aac_encoder_close(&ctx_);
  EXPECT_EQ(ctx_.handle, nullptr);
}

TEST_F(AacEncoderTest, ByteCountMustBeTwoPerSample) {
  OpenStereo();
  std::vector<int16_t> pcm(2 * 1024);
  std::vector<uint8_t> out(8192);
  const struct {
    bool with_pcm;
    int32_t bytes;
    int32_t samples_per_channel;
    int32_t status;
  } cases[] = {
      {true, 4096, 1024, 0},
      {true, 4095, 1024, -1},
      {true, 4094, 1024, -1},
      {true, 2048, 1024, -1},  // counted as one channel
      {true, 2048, (1 << 30) + 512, -1},  // 2 * 2 * samples wraps to 2048 in 32 bits
      {false, 0, 0, 0},  // flush
      {false, 0, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.with_pcm << " " << c.bytes << " " << c.samples_per_channel);
    int32_t out_size = 8192;
    EXPECT_EQ(aac_encoder_encode(&ctx_, c.with_pcm ? pcm.data() : nullptr, c.bytes,
                                 c.samples_per_channel, out.data(), &out_size),
              c.status);
    if (c.status == -1) {
      EXPECT_EQ(out_size, 8192);
    }
  }
}

TEST_F(AacEncoderTest, LibraryEncodeErrorIsReturnedWithOutSizeUnchanged) {
  OpenStereo();
  std::vector<int16_t> pcm(2 * 1024);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  uint8_t out[8];
  int32_t out_size = 1;  // far too small for a frame
  EXPECT_EQ(aac_encoder_encode(&ctx_, pcm.data(), 4096, 1024, out, &out_size), AACENC_ENCODE_ERROR);
  EXPECT_EQ(out_size, 1);

  aac_encoder_close(&ctx_);
  for (const int16_t* input : {static_cast<const int16_t*>(pcm.data()), static_cast<const int16_t*>(nullptr)}) {
    out_size = 8;
    const int32_t bytes = input ? 4096 : 0;
    EXPECT_EQ(aac_encoder_encode(&ctx_, input, bytes, input ? 1024 : 0, out, &out_size),
              AACENC_INVALID_HANDLE);
    EXPECT_EQ(out_size, 8);
  }
}

// Counts sign changes of one channel of interleaved samples in [from, to).
int ZeroCrossings(const std::vector<int16_t>& pcm, int channels, int channel, size_t from, size_t to) {
  int crossings = 0;
  for (size_t i = from + 1; i < to; i++) {
    const int16_t a = pcm[(i - 1) * channels + channel];
    const int16_t b = pcm[i * channels + channel];
    if ((a < 0) != (b < 0)) crossings++;
  }
  return crossings;
}

// Decodes raw access units with the library's decoder, configured from the
// configuration block the encoder reports; returns interleaved samples (WAV order).
std::vector<int16_t> Decode(HANDLE_AACENCODER encoder, std::vector<std::vector<uint8_t>>& units,
                            int channels) {
  std::vector<int16_t> decoded;
  AACENC_InfoStruct info;
  EXPECT_EQ(aacEncInfo(encoder, &info), AACENC_OK);
  HANDLE_AACDECODER dec = aacDecoder_Open(TT_MP4_RAW, 1);
  if (dec == nullptr) {
    ADD_FAILURE() << "decoder did not open";
    return decoded;
  }
  UCHAR* conf[] = {info.confBuf};
  const UINT conf_size[] = {info.confSize};
  EXPECT_EQ(aacDecoder_ConfigRaw(dec, conf, conf_size), AAC_DEC_OK);
  std::vector<INT_PCM> frame_out(8 * 2048);
  for (auto& au : units) {
    UCHAR* buf[] = {au.data()};
    const UINT size[] = {static_cast<UINT>(au.size())};
    UINT valid = size[0];
    EXPECT_EQ(aacDecoder_Fill(dec, buf, size, &valid), AAC_DEC_OK);
    const AAC_DECODER_ERROR err =
        aacDecoder_DecodeFrame(dec, frame_out.data(), static_cast<INT>(frame_out.size()), 0);
    const CStreamInfo* si = aacDecoder_GetStreamInfo(dec);
    if (err != AAC_DEC_OK || si->numChannels != channels) {
      ADD_FAILURE() << "decode error " << err << ", " << si->numChannels << " channels";
      break;
    }
    decoded.insert(decoded.end(), frame_out.begin(), frame_out.begin() + channels * si->frameSize);
  }
  aacDecoder_Close(dec);
  return decoded;
}

// One second with a tone of its own on every channel, encoded in frame-sized
// blocks plus a short last block, then flushed until nothing is left. The raw
// access units must decode back to the same tones on the same channels.
TEST_F(AacEncoderTest, EncodesAndFlushesRawAccessUnitsThatDecodeToTheInput) {
  constexpr int kRate = 44100;
  const struct {
    int32_t channels;
    std::vector<int> tones_hz;  // WAV order; 5.1 has the LFE fourth
  } cases[] = {{2, {1000, 2500}}, {6, {500, 1000, 1500, 80, 2000, 2500}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const int ch = c.channels;
    ASSERT_EQ(aac_encoder_open(&ctx_, kAacLc, ch, kRate, 64000 * ch), 0);
    const int32_t frame = aac_encoder_get_frame_size(&ctx_);
    ASSERT_EQ(frame, 1024);

    std::vector<int16_t> pcm(static_cast<size_t>(ch) * kRate);
    for (int i = 0; i < kRate; i++) {
      for (int k = 0; k < ch; k++) {
        const double phase = 2 * std::numbers::pi * c.tones_hz[k] * i / kRate;
        pcm[static_cast<size_t>(i) * ch + k] = static_cast<int16_t>(8000 * std::sin(phase));
      }
    }

    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> out(aac_encoder_get_max_output_size(&ctx_));
    for (int pos = 0; pos < kRate; pos += frame) {
      const int32_t n = std::min(frame, kRate - pos);
      int32_t out_size = static_cast<int32_t>(out.size());
      ASSERT_EQ(aac_encoder_encode(&ctx_, &pcm[static_cast<size_t>(pos) * ch], 2 * ch * n, n,
                                   out.data(), &out_size),
                0);
      if (out_size > 0) units.emplace_back(out.begin(), out.begin() + out_size);
    }
    int flushes = 0;
    for (;; flushes++) {
      ASSERT_LT(flushes, 16) << "flush never ended";
      int32_t out_size = static_cast<int32_t>(out.size());
      ASSERT_EQ(aac_encoder_encode(&ctx_, nullptr, 0, 0, out.data(), &out_size), 0);
      if (out_size == 0) break;
      units.emplace_back(out.begin(), out.begin() + out_size);
    }
    EXPECT_GT(flushes, 0);  // the codec delay only comes out by flushing
    // The library is at its end of stream now; asking again still gives 0 bytes.
    int32_t out_size = static_cast<int32_t>(out.size());
    EXPECT_EQ(aac_encoder_encode(&ctx_, nullptr, 0, 0, out.data(), &out_size), 0);
    EXPECT_EQ(out_size, 0);

    // 44 blocks of input (the last one short) plus the codec delay: 46 units.
    EXPECT_EQ(units.size(), 46u);
    ASSERT_GE(units.size() * frame, static_cast<size_t>(kRate));
    for (const auto& au : units) {
      ASSERT_GE(au.size(), 2u);
      EXPECT_FALSE(au[0] == 0xFF && (au[1] & 0xF0) == 0xF0) << "ADTS header in raw output";
    }

    const std::vector<int16_t> decoded = Decode(ctx_.handle, units, ch);
    // Half a second from the middle, clear of the codec delay at the start.
    const size_t from = kRate / 4, to = from + kRate / 2;
    ASSERT_GE(decoded.size() / ch, to);
    for (int k = 0; k < ch; k++) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(ZeroCrossings(decoded, ch, k, from, to), c.tones_hz[k], c.tones_hz[k] / 50 + 2);
    }
    aac_encoder_close(&ctx_);
  }
}

}  // namespace
