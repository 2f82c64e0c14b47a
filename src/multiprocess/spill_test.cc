// Units of the spill files: the bucket files and the manifest, written and
// read back.
#include "multiprocess/spill.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vt::mp {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the system temp directory, named from the process id and
// the test name. It is emptied before the test and removed after it.
class SpillFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vt_spill_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same process id and test name left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::vector<std::uint8_t> bytes(const std::string& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void put_bytes(const std::string& p, const std::vector<std::uint8_t>& b) const {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  fs::path dir_;
};

// A key of n consecutive ids starting at first: iota_key(3, 100) holds 100, 101, 102.
NgramKey iota_key(std::size_t n, TokenId first) {
  std::vector<TokenId> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + static_cast<TokenId>(i);
  return NgramKey(ids);
}

// A bucket's file name holds old_ or new_ and the bucket number. The content is little-endian: the
// record count in 8 bytes, then for each record the key length in 8 bytes, each id in 4, freq in 4
// and score in 8.
TEST_F(SpillFiles, BucketFileLayoutAndCountAtTheHead) {
  const std::string p = bucket_path(dir_.string(), true, 7);
  EXPECT_EQ(fs::path(p).filename().string(), "old_7.bin");
  EXPECT_EQ(fs::path(bucket_path(dir_.string(), false, 1023)).filename().string(), "new_1023.bin");
  {
    auto w = BucketWriter::create(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(NgramKey{3, 0x01020304}, Stat{5, 0x1122334455667788ull}));
    ASSERT_TRUE(w->finalize());
    EXPECT_EQ(w->count(), 1u);
  }
  // One record of a two-id key: 8 + 8 + 2*4 + 4 + 8 = 36 bytes.
  const std::vector<std::uint8_t> want = {
      1, 0, 0, 0, 0, 0, 0, 0,                          // N = 1
      2, 0, 0, 0, 0, 0, 0, 0,                          // k = 2
      3, 0, 0, 0, 4, 3, 2, 1,                          // ids
      5, 0, 0, 0,                                      // freq
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // score
  };
  EXPECT_EQ(bytes(p), want);
}

TEST_F(SpillFiles, RecordsOfAKeyAddUpAcrossFilesAndLongKeysSurvive) {
  // Long keys cross the inline size of a key and any small fixed buffer; the
  // many records cross the write buffer.
  const std::string p1 = path("a.bin"), p2 = path("b.bin");
  {
    auto w = BucketWriter::create(p1);
    ASSERT_TRUE(w);
    for (std::size_t n = 1; n <= 40; ++n) ASSERT_TRUE(w->append(iota_key(n, 100), Stat{1, n - 1}));
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(w->append(NgramKey{1, 2}, Stat{2, 2}));
    ASSERT_TRUE(w->finalize());
    auto w2 = BucketWriter::create(p2);
    ASSERT_TRUE(w2);
    ASSERT_TRUE(w2->append(iota_key(40, 100), Stat{4294967295u, 5}));  // freq wraps
    ASSERT_TRUE(w2->finalize());
  }
  StatsMap m;
  // The outer result fails when the file is missing or ends early; records read before the failure
  // stay in the map.
  auto r1 = read_bucket_file_into(p1, m);
  auto r2 = read_bucket_file_into(p2, m);
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(*r1 && *r2);
  // Forty iota keys of lengths 1 to 40, plus {1, 2}.
  EXPECT_EQ(m.size(), 41u);
  // 2000 appends of Stat{2, 2} sum to 4000 in both fields.
  EXPECT_EQ(m[(NgramKey{1, 2})], (Stat{4000, 4000}));
  EXPECT_EQ(m[iota_key(17, 100)], (Stat{1, 16}));
  // Stat{1, 39} from the first file plus Stat{4294967295, 5}: freq wraps 1 + 4294967295 to 0 in 32
  // bits, and score is 39 + 5 = 44.
  EXPECT_EQ(m[iota_key(40, 100)], (Stat{0, 44}));
}

TEST_F(SpillFiles, EmptyTruncatedAndMissingBucketFiles) {
  StatsMap m;
  // Eight zero bytes make a count of zero, which reads without error but reports false.
  put_bytes(path("zero.bin"), std::vector<std::uint8_t>(8, 0));
  auto zero = read_bucket_file_into(path("zero.bin"), m);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);

  EXPECT_FALSE(read_bucket_file_into(path("missing.bin"), m));

  // Two records announced, the second cut short: the first one counts.
  {
    auto w = BucketWriter::create(path("cut.bin"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(NgramKey{1, 2}, Stat{3, 3}));
    ASSERT_TRUE(w->append(NgramKey{4, 5}, Stat{6, 6}));
    ASSERT_TRUE(w->finalize());
  }
  // Five bytes off the end fall inside the second record's 8-byte score.
  fs::resize_file(path("cut.bin"), fs::file_size(path("cut.bin")) - 5);
  EXPECT_FALSE(read_bucket_file_into(path("cut.bin"), m));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m[(NgramKey{1, 2})], (Stat{3, 3}));

  // A corrupt key length ends at the end of the file, not in an allocation.
  put_bytes(path("huge.bin"), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1, 0, 0, 0});
  EXPECT_FALSE(read_bucket_file_into(path("huge.bin"), m));
}

// A manifest is an 8-byte header (the magic, then the bucket count) followed by an old and a new
// bitset of ceil(buckets / 8) bytes each. So 64 buckets give 8 + 8 + 8 = 24 bytes, and 65 give 8 +
// 9 + 9 = 26.
TEST_F(SpillFiles, ManifestSizesAndRoundTrip) {
  struct Case {
    std::uint32_t buckets;
    std::size_t file_size;
  } cases[] = {{64, 24}, {1024, 264}, {65, 26}};
  for (const auto& c : cases) {
    const std::size_t set = (c.buckets + 7) / 8;
    DiffManifest m{std::vector<std::uint8_t>(set), std::vector<std::uint8_t>(set)};
    // Sets buckets 0 and 2 in old_bits, and the lowest bit of the last byte in new_bits.
    m.old_bits[0] = 0x05;
    m.new_bits[set - 1] = 0x01;
    ASSERT_TRUE(write_diff_manifest(dir_.string(), c.buckets, m));
    auto raw = bytes(path(DIFF_MANIFEST));
    ASSERT_EQ(raw.size(), c.file_size) << c.buckets;
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "VTMF");
    EXPECT_EQ(raw[4] | raw[5] << 8, static_cast<int>(c.buckets));
    auto back = read_diff_manifest(dir_.string(), c.buckets);
    ASSERT_TRUE(back) << c.buckets;
    EXPECT_EQ(back->old_bits, m.old_bits);
    EXPECT_EQ(back->new_bits, m.new_bits);
    EXPECT_FALSE(read_diff_manifest(dir_.string(), c.buckets * 2));  // another bucket count
  }
}

// A missing file, a file one byte short of the size its bucket count gives, and a changed magic
// all make the read fail.
TEST_F(SpillFiles, InvalidManifestsReadAsAbsent) {
  const std::string p = path(DIFF_MANIFEST);
  EXPECT_FALSE(read_diff_manifest(dir_.string(), 64));  // missing
  std::vector<std::uint8_t> good = {'V', 'T', 'M', 'F', 64, 0, 0, 0};
  // 24 bytes with every bit set, the size for 64 buckets.
  good.resize(24, 0xff);
  put_bytes(p, good);
  EXPECT_TRUE(read_diff_manifest(dir_.string(), 64));
  auto short_one = good;
  short_one.pop_back();
  put_bytes(p, short_one);
  EXPECT_FALSE(read_diff_manifest(dir_.string(), 64));
  auto magic = good;
  magic[3] = 'X';
  put_bytes(p, magic);
  EXPECT_FALSE(read_diff_manifest(dir_.string(), 64));
}

// Bit i is bit i % 8 of byte i / 8, lowest bit first. Bits at or past the count are skipped, and
// an empty bitset yields nothing.
TEST(DiffBits, IndicesBelowTheCount) {
  struct Case {
    std::vector<std::uint8_t> bits;
    std::uint64_t count;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {{0x05, 0x80}, 12, {0, 2}},  // bit 15 is beyond the count
      {{0x05, 0x80}, 16, {0, 2, 15}},
      {{0x00, 0x00}, 16, {}},
      {{0xff}, 3, {0, 1, 2}},
      {{}, 64, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_bits_to_indices(c.bits, c.count), c.want);
}

}  // namespace
}  // namespace vt::mp
