/*
 * Checks libdeflate's gzip output against two readers: zlib, as an independent implementation, and
 * libdeflate itself. Repetitive NDJSON is built in memory, compressed at three levels, and must
 * come back byte for byte from both. A separate test pins down what the compressor returns when
 * the output buffer is too small.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Inflates in 4096-byte pieces until zlib returns anything but Z_OK, so a finished stream and an
// error both end the loop. On an error the text decoded so far is still returned.
std::string ZlibGunzip(const std::vector<uint8_t>& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);  // 16: gzip framing
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space inflate left unused, so the difference is what this round produced.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
  inflateEnd(&zs);
  return out;
}

std::string SampleNdjson() {
  std::string s;
  for (int i = 0; i < 2000; ++i) {
    s += R"({"@timestamp":"2024-03-01T10:15:)" + std::to_string(i % 60) +
         R"(Z","event":{"dataset":"tarn.host"},"host":{"cpu":{"usage":0.)" +
         std::to_string(i * 37 % 100) + "}}}\n";
  }
  return s;
}

TEST(Libdeflate, GzipThatZlibReadsBack) {
  const std::string text = SampleNdjson();
  for (int level : {1, 6, 12}) {
    SCOPED_TRACE(level);
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> gz(libdeflate_gzip_compress_bound(c, text.size()));
    size_t n = libdeflate_gzip_compress(c, text.data(), text.size(), gz.data(), gz.size());
    libdeflate_free_compressor(c);
    ASSERT_GT(n, 0u);
    gz.resize(n);
    EXPECT_LT(n, text.size() / 5);
    // A gzip member has at least a 10-byte header and an 8-byte trailer; this also guards the two
    // index reads below.
    ASSERT_GE(n, 18u);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(gz[1], 0x8b);

    EXPECT_EQ(ZlibGunzip(gz), text);

    // And libdeflate's own reader, which must refuse a truncated stream.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::string back(text.size(), '\0');
    size_t got = 0;
    EXPECT_EQ(libdeflate_gzip_decompress(d, gz.data(), gz.size(), back.data(), back.size(), &got),
              LIBDEFLATE_SUCCESS);
    EXPECT_EQ(got, text.size());
    EXPECT_EQ(back, text);
    // Dropping four bytes cuts off the length field that ends the gzip trailer.
    EXPECT_NE(
        libdeflate_gzip_decompress(d, gz.data(), gz.size() - 4, back.data(), back.size(), &got),
        LIBDEFLATE_SUCCESS);
    libdeflate_free_decompressor(d);
  }
}

TEST(Libdeflate, TooSmallOutputIsReportedNotTruncated) {
  const std::string text = SampleNdjson();
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> tiny(16);
  // Zero is how libdeflate reports too little room.
  EXPECT_EQ(libdeflate_gzip_compress(c, text.data(), text.size(), tiny.data(), tiny.size()), 0u);
  libdeflate_free_compressor(c);
}

}  // namespace
