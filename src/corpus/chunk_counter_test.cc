// Units of the chunked counting and the Parquet file choice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus/chunk_counter.h"
#include "corpus/parquet_files.h"

namespace vt {
namespace {

// Feeds `texts` the way the entries do and returns the counter's map.
SeqCountMap count_in_chunks(const std::vector<std::string>& texts, std::uint64_t chunk_size,
                            std::uint64_t max_docs, std::uint64_t* total_chars = nullptr,
                            std::size_t* taken = nullptr) {
  ChunkCounter c(2, chunk_size, max_docs);
  std::size_t i = 0;
  while (i < texts.size()) {
    bool kept = c.add(texts[i++]);
    if (!kept) continue;
    if (c.done()) break;
    if (c.chunk_full()) c.merge(c.count_pending());
  }
  c.merge(c.count_pending());
  if (total_chars) *total_chars = c.total_chars();
  if (taken) *taken = i;
  return c.take_counts();
}

TEST(ChunkCounter, ChunkingDoesNotChangeTheCounts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) texts.push_back("w" + std::to_string(i % 37) + " x y");
  Pool pool(2);
  SeqCountMap whole = build_counts_chunk(texts, pool);
  for (std::uint64_t chunk : {1u, 3u, 256u, 5000u}) {
    EXPECT_EQ(count_in_chunks(texts, chunk, 0), whole) << "chunk_size " << chunk;
  }
}

TEST(ChunkCounter, BlankTextsAreDroppedAndCharsCountUntrimmed) {
  std::uint64_t chars = 0;
  // U+3000 is white space: the third text is blank.
  auto counts = count_in_chunks({" ab ", "", "\xe3\x80\x80\t", "c", "\xc3\xa9"}, 2, 0, &chars);
  EXPECT_EQ(chars, 4u + 1u + 1u);  // " ab ", "c", "é": characters, not bytes
  SeqCountMap want{{"ab\xc4\xa0", 1}, {"c\xc4\xa0", 1}, {"\xc3\xa9\xc4\xa0", 1}};
  EXPECT_EQ(counts, want);
}

TEST(ChunkCounter, MaxDocsStopsAtTheLastKeptText) {
  std::size_t taken = 0;
  auto counts = count_in_chunks({"a", " ", "b", "c", "d"}, 4096, 2, nullptr, &taken);
  EXPECT_EQ(taken, 3u);  // "a", the blank, "b"; "c" is never taken
  SeqCountMap want{{"a\xc4\xa0", 1}, {"b\xc4\xa0", 1}};
  EXPECT_EQ(counts, want);
}

TEST(ChunkCounter, LongTextsSurviveSlotReuse) {
  // A long text then short ones in the same slot across chunks.
  std::string longer(10000, 'z');
  auto counts = count_in_chunks({longer, "a", "bb", longer, "a"}, 1, 0);
  EXPECT_EQ(counts[longer + "\xc4\xa0"], 2u);
  EXPECT_EQ(counts["a\xc4\xa0"], 2u);
  EXPECT_EQ(counts["bb\xc4\xa0"], 1u);
}

TEST(NValues, TheRangeUnlessItIsAbsurd) {
  // The counter reports the longest counted sequence, which bounds an
  // absurd range.
  ChunkCounter c(2, 10, 0);
  c.add("ab");
  c.add("abcd abcd abcd");
  ASSERT_TRUE(c.flush());
  TrainerState t;
  auto longest = c.build(t);
  ASSERT_TRUE(longest);
  ASSERT_EQ(*longest, 15u);  // "abcdĠabcdĠabcdĠ"
  EXPECT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(n_values_between(2, 6, *longest), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(n_values_between(3, 3, *longest), (std::vector<std::uint64_t>{3}));
  // beyond the longest sequence but not absurd: kept as asked
  EXPECT_EQ(n_values_between(2, 1025, *longest).size(), 1024u);
  // absurd: cut, keeping N_RANGE_UNCAPPED lengths
  for (std::uint64_t n_max : {std::uint64_t{1026}, std::uint64_t{1} << 40, UINT64_MAX}) {
    auto v = n_values_between(2, n_max, *longest);
    ASSERT_EQ(v.size(), N_RANGE_UNCAPPED) << n_max;
    EXPECT_EQ(v.front(), 2u);
    EXPECT_EQ(v.back(), 1025u);
  }
  // a sequence longer than that keeps its windows
  EXPECT_EQ(n_values_between(2, UINT64_MAX, 3001).back(), 3001u);
  EXPECT_EQ(n_values_between(UINT64_MAX, UINT64_MAX, *longest),
            (std::vector<std::uint64_t>{UINT64_MAX}));
}

TEST(ParquetFiles, Extension) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"a.parquet", true},      {"b.PARQUET", true}, {"c.ParQuet", true},
      {"x.tar.parquet", true},  {"..parquet", true},  // the last "." is not the first character
      {".parquet", false},                            // a leading dot alone: no extension
      {"parquet", false},                             // no dot
      {"a.parquet.bak", false},                       // only the last extension counts
      {"a.parquets", false},    {"a.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_parquet_extension(c.name), c.want) << c.name;
}

TEST(ParquetFiles, ListsOwnRegularFilesOnly) {
  char tmpl[] = "/tmp/vt_parquet_files_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto touch = [&](const std::string& name) {
    int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  touch("a.parquet");
  touch("c.txt");
  touch(".parquet");
  ASSERT_EQ(::mkdir((dir + "/d.parquet").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir + "/a.parquet").c_str(), (dir + "/link.parquet").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (dir + "/dangling.parquet").c_str()), 0);

  for (const std::string& arg : {dir, dir + "/"}) {
    auto files = list_parquet_files(arg);
    ASSERT_TRUE(files);
    std::sort(files->begin(), files->end());
    EXPECT_EQ(*files, (std::vector<std::string>{dir + "/a.parquet", dir + "/link.parquet"}));
  }
  EXPECT_TRUE(is_directory(dir));
  EXPECT_FALSE(is_directory(dir + "/a.parquet"));
  EXPECT_FALSE(is_directory(dir + std::string("\0x", 2)));

  auto missing = list_parquet_files(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read_dir failed: No such file or directory (os error 2)");

  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace vt
