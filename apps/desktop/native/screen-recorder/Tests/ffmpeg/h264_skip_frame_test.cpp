// Skip frames written against x264's own parameter sets, checked by decoding the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/ffmpeg/h264_skip_frame.h"
#include "platform/ffmpeg/libav_error.h"
#include "platform/ffmpeg/video_encoder.h"
#include "support/subprocess.h"
#include "writer_test_support.h"

namespace vellmore::testing {
namespace {

using ffmpeg::CodecContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::H264SkipFrames;
using ffmpeg::PacketPtr;

// x264 opened exactly as the writer opens it (global header), or with other parameters.
CodecContextPtr openX264(int width, int height, const std::string& params = ffmpeg::X264Tuning{}.params) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  CodecContextPtr context(avcodec_alloc_context3(codec));
  ffmpeg::X264Tuning tuning;
  tuning.params = params;
  auto options = ffmpeg::configureX264(context.get(), videoSettings(width, height, 30), tuning, width, height, true);
  AVDictionary* raw = options.release();
  const int opened = avcodec_open2(context.get(), codec, &raw);
  av_dict_free(&raw);
  ffmpeg::checkAv(opened, "cannot open x264");
  return context;
}

// Encodes `count` moving frames from frame `first` on and drains the encoder; appends its
// packets to `stream`, observed by `skips`.
void encodeMoving(AVCodecContext* context, int first, int count, std::vector<uint8_t>& stream, H264SkipFrames& skips) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = context->width;
  frame->height = context->height;
  ffmpeg::checkAv(av_frame_get_buffer(frame.get(), 0), "frame");
  PacketPtr packet(av_packet_alloc());
  auto receive = [&] {
    while (avcodec_receive_packet(context, packet.get()) == 0) {
      EXPECT_TRUE(skips.observe(packet->data, static_cast<size_t>(packet->size)));
      stream.insert(stream.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  };
  // Pixel (x, y) of frame `index` is (x + 3y + 7 index) × (plane + 1): each row is a stretch of
  // one pattern (copied, which keeps the test quick under sanitizers).
  std::vector<uint8_t> patterns[3];
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? context->height : context->height / 2;
    patterns[plane].resize(static_cast<size_t>(frame->linesize[plane] + 3 * rows + 7 * (first + count)));
    for (size_t k = 0; k < patterns[plane].size(); ++k) patterns[plane][k] = static_cast<uint8_t>(k * static_cast<size_t>(plane + 1));
  }
  for (int index = first; index < first + count; ++index) {
    ffmpeg::checkAv(av_frame_make_writable(frame.get()), "frame");
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane == 0 ? context->height : context->height / 2;
      for (int y = 0; y < rows; ++y) {
        std::memcpy(frame->data[plane] + y * frame->linesize[plane], patterns[plane].data() + 3 * y + 7 * index,
                    static_cast<size_t>(frame->linesize[plane]));
      }
    }
    frame->pts = index * 3000;
    ffmpeg::checkAv(avcodec_send_frame(context, frame.get()), "encode");
    receive();
  }
  ffmpeg::checkAv(avcodec_send_frame(context, nullptr), "drain");
  receive();
}

// Appends `count` skip frames; gives the largest one's size in bytes.
size_t appendSkips(H264SkipFrames& skips, int count, std::vector<uint8_t>& stream) {
  size_t largest = 0;
  for (int index = 0; index < count; ++index) {
    const auto unit = skips.next();
    largest = std::max(largest, unit.size());
    stream.insert(stream.end(), unit.begin(), unit.end());
  }
  return largest;
}

// The stream's decoded luma planes, one string per frame, and ffmpeg's complaints (a raw
// stream has no frame times: -r gives them, as the stream's own tick rate makes them collide).
struct Decoded {
  std::vector<std::string> frames;
  std::string errors;
};

Decoded decodeLuma(const std::string& path, int width, int height) {
  const auto result = runCommand({"sh", "-c", "ffmpeg -nostdin -v error -r 30 -f h264 -i \"$0\" -fps_mode passthrough -f rawvideo -pix_fmt gray - 2>\"$0.log\"", path});
  Decoded decoded;
  const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t offset = 0; offset + frameBytes <= result.out.size(); offset += frameBytes)
    decoded.frames.push_back(result.out.substr(offset, frameBytes));
  std::ifstream log(path + ".log");
  decoded.errors.assign(std::istreambuf_iterator<char>(log), {});
  if (result.status != 0) decoded.errors += "exit status " + std::to_string(result.status);
  return decoded;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(H264SkipFrames, RepeatThePictureBeforeThemAndLetANewEncoderFollow) {
  // Sizes with a macroblock count of each kind (odd rows, a 1080p-sized run), both entropy
  // coders, and at the small size enough skip frames to wrap frame_num more than once (the
  // 1080p stream decodes through a pipe: a few of its frames keep that quick).
  struct Case {
    int width, height;
    std::string params;
    size_t skipFrames;
  };
  const std::string writer = ffmpeg::X264Tuning{}.params;
  for (const Case& size : {Case{320, 240, writer, 300}, Case{1920, 1080, writer, 24}, Case{320, 240, writer + ":cabac=1", 300}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " + size.params);
    TempDir dir;
    auto first = openX264(size.width, size.height, size.params);
    auto skips = H264SkipFrames::fromParameterSets(first->extradata, static_cast<size_t>(first->extradata_size));
    ASSERT_TRUE(skips.has_value());
    EXPECT_EQ(skips->widthInMacroblocks(), (size.width + 15) / 16);
    EXPECT_EQ(skips->heightInMacroblocks(), (size.height + 15) / 16);
    EXPECT_FALSE(skips->hasPicture());

    std::vector<uint8_t> stream(first->extradata, first->extradata + first->extradata_size);
    encodeMoving(first.get(), 0, 8, stream, *skips);
    ASSERT_TRUE(skips->hasPicture());
    EXPECT_LE(appendSkips(*skips, static_cast<int>(size.skipFrames), stream), 16u);
    // A new encoder with the same settings: the same parameter sets, and its IDR picture
    // restarts the numbering after the skip frames.
    auto second = openX264(size.width, size.height, size.params);
    ASSERT_EQ(std::vector<uint8_t>(second->extradata, second->extradata + second->extradata_size),
              std::vector<uint8_t>(first->extradata, first->extradata + first->extradata_size));
    encodeMoving(second.get(), 8, 4, stream, *skips);
    appendSkips(*skips, 3, stream);

    const std::string path = dir.file("skips.h264");
    writeFile(path, stream);
    const auto decoded = decodeLuma(path, size.width, size.height);
    EXPECT_EQ(decoded.errors, "");
    const size_t skipped = size.skipFrames;
    ASSERT_EQ(decoded.frames.size(), 8u + skipped + 4u + 3u);
    for (size_t index = 8; index < 8 + skipped; ++index) ASSERT_EQ(decoded.frames[index], decoded.frames[7]) << index;
    EXPECT_NE(decoded.frames[8 + skipped], decoded.frames[7 + skipped]);  // the change shows on its own frame
    for (size_t index = 12 + skipped; index < 15 + skipped; ++index) EXPECT_EQ(decoded.frames[index], decoded.frames[11 + skipped]) << index;
  }
}

// Skip frames between the pictures of a running encoder (a repeat while the screen still
// changes): the encoder's later pictures, renumbered to follow them, decode exactly as
// without the skip frames, across a key frame, and each skip frame shows the picture before.
TEST(H264SkipFrames, GoBetweenTheEncodersPicturesWhoseNumbersMoveOn) {
  constexpr int kWidth = 320, kHeight = 240, kFrames = 70;  // a forced key frame at 60
  for (const std::string& params : {ffmpeg::X264Tuning{}.params, ffmpeg::X264Tuning{}.params + ":cabac=1"}) {
    SCOPED_TRACE(params);
    TempDir dir;
    auto encoder = openX264(kWidth, kHeight, params);
    auto skips = H264SkipFrames::fromParameterSets(encoder->extradata, static_cast<size_t>(encoder->extradata_size));
    ASSERT_TRUE(skips.has_value());
    ASSERT_TRUE(skips->fitsBetweenPictures());
    auto plainSkips = *skips;
    // The encoder's packets, one per frame.
    std::vector<uint8_t> plain(encoder->extradata, encoder->extradata + encoder->extradata_size);
    std::vector<std::vector<uint8_t>> packets;
    {
      std::vector<uint8_t> all;
      FramePtr frame(av_frame_alloc());
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = kWidth;
      frame->height = kHeight;
      ffmpeg::checkAv(av_frame_get_buffer(frame.get(), 0), "frame");
      PacketPtr packet(av_packet_alloc());
      const auto receive = [&] {
        while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
          packets.emplace_back(packet->data, packet->data + packet->size);
          av_packet_unref(packet.get());
        }
      };
      for (int index = 0; index < kFrames; ++index) {
        ffmpeg::checkAv(av_frame_make_writable(frame.get()), "frame");
        for (int plane = 0; plane < 3; ++plane) {
          const int rows = plane == 0 ? kHeight : kHeight / 2;
          for (int y = 0; y < rows; ++y)
            for (int x = 0; x < frame->linesize[plane]; ++x)
              frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>((x + 3 * y + 7 * index) * (plane + 1));
        }
        frame->pts = index;
        frame->pict_type = index == 60 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        ffmpeg::checkAv(avcodec_send_frame(encoder.get(), frame.get()), "encode");
        receive();
      }
      ffmpeg::checkAv(avcodec_send_frame(encoder.get(), nullptr), "drain");
      receive();
    }
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
    std::vector<uint8_t> withSkips = plain;
    std::vector<size_t> encodedAt;  // index of each encoder picture in the stream with skip frames
    size_t shown = 0;
    for (size_t index = 0; index < packets.size(); ++index) {
      plainSkips.observe(packets[index].data(), packets[index].size());
      plain.insert(plain.end(), packets[index].begin(), packets[index].end());
      std::vector<uint8_t> rewritten;
      const bool renumbered = skips->renumber(packets[index].data(), packets[index].size(), rewritten);
      const auto& unit = renumbered ? rewritten : packets[index];
      withSkips.insert(withSkips.end(), unit.begin(), unit.end());
      encodedAt.push_back(shown++);
      // 0 to 3 skip frames after each picture, 20 in a row once (frame_num wraps at 16).
      const int count = index == 30 ? 20 : static_cast<int>(index % 4);
      shown += static_cast<size_t>(count);
      appendSkips(*skips, count, withSkips);
    }
    writeFile(dir.file("plain.h264"), plain);
    writeFile(dir.file("skips.h264"), withSkips);
    const auto expected = decodeLuma(dir.file("plain.h264"), kWidth, kHeight);
    const auto decoded = decodeLuma(dir.file("skips.h264"), kWidth, kHeight);
    EXPECT_EQ(decoded.errors, "");
    ASSERT_EQ(expected.frames.size(), static_cast<size_t>(kFrames));
    ASSERT_EQ(decoded.frames.size(), shown);
    for (size_t index = 0; index < encodedAt.size(); ++index) {
      ASSERT_EQ(decoded.frames[encodedAt[index]], expected.frames[index]) << index;
      const size_t end = index + 1 < encodedAt.size() ? encodedAt[index + 1] : shown;
      for (size_t repeat = encodedAt[index] + 1; repeat < end; ++repeat)
        ASSERT_EQ(decoded.frames[repeat], expected.frames[index]) << "skip frame " << repeat;
    }
  }
}

TEST(H264SkipFrames, OnlyForParameterSetsItCanContinue) {
  auto reordered = openX264(320, 240, "8x8dct=1:bframes=2");  // picture order counts of their own
  EXPECT_FALSE(H264SkipFrames::fromParameterSets(reordered->extradata, static_cast<size_t>(reordered->extradata_size)));
  const uint8_t garbage[] = {0, 0, 0, 1, 0x67, 0xff};
  EXPECT_FALSE(H264SkipFrames::fromParameterSets(garbage, sizeof garbage));
  EXPECT_FALSE(H264SkipFrames::fromParameterSets(nullptr, 0));
}

}  // namespace
}  // namespace vellmore::testing
