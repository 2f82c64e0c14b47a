/*
 * Checks export_from_trained and the special-token table against exact expected bytes: the rank
 * table, the five files' contents and id order, byte-order sorting, insensitivity to input order
 * and duplicates, re-export over stale files, created modes under a zero umask, the bare system
 * error texts, and that a failing export leaves the directory as it was. Each fixture test gets
 * its own directory from mkdtemp, removed with everything in it afterwards, and export_ok turns a
 * failed export into a nonfatal failure carrying the error text.
 */
#include "hf_export/export.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "hf_export/embedded.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// The five names every successful export writes; tests compare whole directories file by file
// through this list.
const char* const FILES[] = {"vocab.json", "tokenizer_config.json", "special_tokens_map.json",
                             "tokenization_vantri_tokenizer.py", "README.md"};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExportTest : public ::testing::Test {
 protected:
  // mkdtemp fills the XXXXXX in tmpl's own buffer, so tmpl then names the created directory; a
  // failure ends the test before any export runs.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt_export_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string dir(const std::string& name) const { return (root_ / name).string(); }

  // On failure it records the message and returns an empty map, so the test goes on and its later
  // expectations fail on the content.
  VocabMap export_ok(const std::vector<std::string>& tokens, const std::string& out) {
    auto r = export_from_trained(tokens, out);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(r).value() : VocabMap{};
  }

  fs::path root_;
};

// is_special must agree with a rank below 100 (NOT_SPECIAL_RANK) in every case, including strings
// that only begin like a special.
TEST(SpecialTokens, RankTable) {
  struct Case {
    const char* token;
    std::uint32_t rank;
  };
  const Case cases[] = {
      {"<unk>", 0}, {"<pad>", 1}, {"<s>", 2}, {"</s>", 3}, {"<mask>", 4},
      {"<UNK>", 100},   // case-sensitive
      {"<s>\xc4\xa0", 100},  // a merged token that merely starts with "<s>"
      {"<s", 100},      {"", 100}, {"a", 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(special_rank(c.token), c.rank) << c.token;
    EXPECT_EQ(is_special(c.token), c.rank < 100) << c.token;
  }
}

TEST_F(ExportTest, WritesTheFiveFilesExactly) {
  const std::string out = dir("tok");
  VocabMap vocab = export_ok({"a", "\xc4\xa0", "a\"b", std::string("c\x01", 2)}, out);
  EXPECT_EQ(read_file(out + "/vocab.json"),
            "{\n"
            "  \"</s>\": 3,\n"
            "  \"<mask>\": 4,\n"
            "  \"<pad>\": 1,\n"
            "  \"<s>\": 2,\n"
            "  \"<unk>\": 0,\n"
            "  \"a\": 5,\n"
            "  \"a\\\"b\": 6,\n"
            "  \"c\\u0001\": 7,\n"
            "  \"\xc4\xa0\": 8\n"
            "}\n");
  // This file does not depend on the tokens, and with the default ExportText neither text option
  // appears.
  EXPECT_EQ(read_file(out + "/tokenizer_config.json"),
            "{\n"
            "  \"auto_map\": {\n"
            "    \"AutoTokenizer\": [\n"
            "      \"tokenization_vantri_tokenizer.VantriTokenizer\",\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"bos_token\": \"<s>\",\n"
            "  \"eos_token\": \"</s>\",\n"
            "  \"mask_token\": \"<mask>\",\n"
            "  \"model_max_length\": 1000000000,\n"
            "  \"pad_token\": \"<pad>\",\n"
            "  \"tokenizer_class\": \"VantriTokenizer\",\n"
            "  \"unk_token\": \"<unk>\"\n"
            "}\n");
  EXPECT_EQ(read_file(out + "/special_tokens_map.json"),
            "{\n"
            "  \"bos_token\": \"<s>\",\n"
            "  \"eos_token\": \"</s>\",\n"
            "  \"mask_token\": \"<mask>\",\n"
            "  \"pad_token\": \"<pad>\",\n"
            "  \"unk_token\": \"<unk>\"\n"
            "}\n");
  // The script and README are written verbatim from the embedded texts.
  EXPECT_EQ(read_file(out + "/tokenization_vantri_tokenizer.py"), tokenizer_script());
  EXPECT_EQ(read_file(out + "/README.md"), export_readme());

  const VocabMap expected = {{"<unk>", 0}, {"<pad>", 1}, {"<s>", 2},         {"</s>", 3},
                             {"<mask>", 4}, {"a", 5},    {"a\"b", 6},        {std::string("c\x01", 2), 7},
                             {"\xc4\xa0", 8}};
  EXPECT_EQ(vocab, expected);
}

// Ties the embedded texts to the source files whose paths the two macros give, so an edit to
// either source cannot go unexported.
TEST_F(ExportTest, EmbeddedTextsAreTheSourceFilesByteForByte) {
  EXPECT_EQ(tokenizer_script(), read_file(VT_HF_EXPORT_SCRIPT));
  EXPECT_EQ(export_readme(), read_file(VT_HF_EXPORT_README));
  // The script carries the marker as raw UTF-8 and the README starts with its title.
  EXPECT_NE(tokenizer_script().find("END_TOKEN = \"\xc4\xa0\""), std::string_view::npos);
  // 22 is the length of "### Vantri Tokenizer\n\n".
  EXPECT_EQ(export_readme().substr(0, 22), "### Vantri Tokenizer\n\n");
}

// Each case lists vocab.json's members in file (key byte) order with their ids, which follow byte
// order after the specials. '1' (0x31) sorts before '<' (0x3C), so "1" heads the file yet gets id
// 5. The last case orders by leading byte: 'Z' 0x5A, 'a' 0x61, then 0xC3, 0xEF, 0xF0.
TEST_F(ExportTest, IdAssignmentEdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<std::pair<std::string, std::uint32_t>> file_order;  // members of vocab.json
  };
  const Case cases[] = {
      {"empty token list: the specials alone",
       {},
       {{"</s>", 3}, {"<mask>", 4}, {"<pad>", 1}, {"<s>", 2}, {"<unk>", 0}}},
      {"a special already present and duplicates collapse",
       {"b", "<s>", "b", "<mask>", "a"},
       {{"</s>", 3}, {"<mask>", 4}, {"<pad>", 1}, {"<s>", 2}, {"<unk>", 0}, {"a", 5}, {"b", 6}}},
      {"a digit precedes \"</s>\" in the file but gets an id after the specials",
       {"1", "x"},
       {{"1", 5}, {"</s>", 3}, {"<mask>", 4}, {"<pad>", 1}, {"<s>", 2}, {"<unk>", 0}, {"x", 6}}},
      {"byte order, not code point order of UTF-16 or locale",
       {"\xef\xbd\x81", "\xf0\x9f\x98\x80", "Z", "a", "\xc3\xa9"},
       {{"</s>", 3},
        {"<mask>", 4},
        {"<pad>", 1},
        {"<s>", 2},
        {"<unk>", 0},
        {"Z", 5},
        {"a", 6},
        {"\xc3\xa9", 7},
        {"\xef\xbd\x81", 8},
        {"\xf0\x9f\x98\x80", 9}}},
  };
  for (const auto& c : cases) {
    // Every case exports into the same directory, so each export must fully replace the previous
    // case's files; the size check catches leftover members.
    const std::string out = dir("ids");
    VocabMap vocab = export_ok(c.tokens, out);
    std::string expected = "{\n";
    for (std::size_t i = 0; i < c.file_order.size(); ++i) {
      // Plain concatenation is enough because none of these tokens needs JSON escaping.
      expected += "  \"" + c.file_order[i].first + "\": " + std::to_string(c.file_order[i].second);
      expected += i + 1 < c.file_order.size() ? ",\n" : "\n";
    }
    expected += "}\n";
    EXPECT_EQ(read_file(out + "/vocab.json"), expected) << c.name;
    EXPECT_EQ(vocab.size(), c.file_order.size()) << c.name;
    for (const auto& [tok, id] : c.file_order) EXPECT_EQ(vocab[tok], id) << c.name << ": " << tok;
  }
}

TEST_F(ExportTest, LargeVocabularyCrossesTheWriteBufferAndIgnoresInputOrder) {
  // Tokens of growing length, so member lines straddle 8192-byte boundaries.
  std::vector<std::string> tokens;
  // "t" plus the number plus i % 40 'x's; the digits end before the x's, so all 3000 are distinct,
  // and line widths vary from case to case.
  for (int i = 0; i < 3000; ++i) tokens.push_back("t" + std::to_string(i) + std::string(i % 40, 'x'));
  std::vector<std::string> sorted = tokens;
  // Plain string order, so "t10" precedes "t2"; every token sorts after the specials because 't'
  // is above '<', and its id is its sorted index plus 5.
  std::sort(sorted.begin(), sorted.end());
  std::string expected = "{\n  \"</s>\": 3,\n  \"<mask>\": 4,\n  \"<pad>\": 1,\n  \"<s>\": 2,\n  \"<unk>\": 0,\n";
  for (std::size_t i = 0; i < sorted.size(); ++i)
    expected += "  \"" + sorted[i] + "\": " + std::to_string(i + 5) + (i + 1 < sorted.size() ? ",\n" : "\n");
  expected += "}\n";

  const std::string out = dir("big");
  export_ok(tokens, out);
  EXPECT_EQ(read_file(out + "/vocab.json"), expected);

  // A fixed seed keeps the shuffle reproducible; the second export must match the first byte for
  // byte in all five files.
  std::shuffle(tokens.begin(), tokens.end(), std::mt19937(7));
  tokens.push_back(tokens.front());  // and a duplicate
  const std::string again = dir("big_shuffled");
  export_ok(tokens, again);
  for (const char* f : FILES) EXPECT_EQ(read_file(again + "/" + f), read_file(out + "/" + f)) << f;
}

// Also requires that the export leaves files it does not own alone.
TEST_F(ExportTest, ReExportGivesIdenticalFilesAndKeepsOtherFiles) {
  const std::string out = dir("same");
  const std::vector<std::string> tokens = {"q", "r\xc4\xa0", "\xc4\xa0"};
  export_ok(tokens, out);
  std::vector<std::string> first;
  for (const char* f : FILES) first.push_back(read_file(out + "/" + f));
  // Stale content must be truncated away, not left behind a shorter file.
  std::ofstream(out + "/vocab.json") << std::string(100000, ' ');
  std::ofstream(out + "/other.txt") << "mine";
  export_ok(tokens, out);
  for (std::size_t i = 0; i < std::size(FILES); ++i)
    EXPECT_EQ(read_file(out + "/" + FILES[i]), first[i]) << FILES[i];
  EXPECT_EQ(read_file(out + "/other.txt"), "mine");
}

TEST_F(ExportTest, CreatesParentsWithUmaskedModes) {
  // With umask 0 the modes on disk are exactly those requested: 0777 for directories, 0666 for
  // files. The old mask comes back right after the call, before any assertion can return early.
  const mode_t old = ::umask(0);
  const std::string out = dir("one/two/three");
  auto r = export_from_trained({"a"}, out + "/");  // a trailing slash is fine too
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  for (const char* d : {"one", "one/two", "one/two/three"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    // Masking with 07777 also requires the setuid, setgid and sticky bits to be clear.
    EXPECT_EQ(st.st_mode & 07777, 0777u) << d;
  }
  for (const char* f : FILES) {
    struct stat st;
    ASSERT_EQ(::stat((out + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << f;
  }
  // An existing directory is accepted.
  EXPECT_TRUE(export_from_trained({"a"}, out));
}

// Messages take the form "<system text> (os error N)". An empty path is refused rather than read
// as the working directory. The NUL case uses a two-byte std::string, since c_str() would end the
// path at the NUL.
TEST_F(ExportTest, ErrorsAreTheSystemTextOnly) {
  const std::string file = dir("plain_file");
  std::ofstream(file) << "keep";
  struct Case {
    std::string out_dir;
    const char* message;
    const char* why;
  };
  const Case cases[] = {
      {file, "File exists (os error 17)", "out_dir names a regular file"},
      {file + "/sub/dir", "Not a directory (os error 20)", "a parent is a regular file"},
      {"", "No such file or directory (os error 2)", "no directory given: never the cwd"},
      {dir("nul") + std::string("\0x", 2), "Invalid argument (os error 22)",
       "a NUL would silently cut the path"},
  };
  for (const auto& c : cases) {
    auto r = export_from_trained({"a"}, c.out_dir);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message(), c.message) << c.why;
  }
  // Nothing was written beside or instead of the file.
  EXPECT_EQ(read_file(file), "keep");
  EXPECT_FALSE(fs::exists(dir("nul")));
  // The plain file is the only entry: none of the failing calls created a directory or a temporary
  // file.
  std::size_t entries = std::distance(fs::directory_iterator(root_), fs::directory_iterator());
  EXPECT_EQ(entries, 1u);
}

// Every entry of `dir` with its bytes (directories as "<dir>").
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_directory() ? "<dir>" : read_file(e.path().string());
  return out;
}

TEST_F(ExportTest, AFailingExportLeavesTheDirectoryAsItWas) {
  // A directory at a file's final name makes that file fail with EISDIR. Whichever of the five is
  // blocked, the directory must end up holding only the blocker: no temporary files and none of
  // the other four.
  for (const char* blocked : FILES) {  // made a directory, so no file can take its place
    const std::string out = dir(std::string("blocked_") + blocked);
    fs::create_directories(out + "/" + blocked);
    auto r = export_from_trained({"a"}, out);
    ASSERT_FALSE(r) << blocked;
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)") << blocked;
    EXPECT_EQ(snapshot(out), (std::map<std::string, std::string>{{blocked, "<dir>"}})) << blocked;
  }
}

// A full disk, as the file size limit gives it: the tokenizer already in
// the directory stays whole, and nothing of the new one is left.
TEST_F(ExportTest, AWriteFailureKeepsThePreviousTokenizer) {
  const std::string out = dir("retrain");
  ASSERT_TRUE(export_from_trained({"a", "b"}, out));
  const auto before = snapshot(out);
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("token" + std::to_string(i));

  // RLIMIT_FSIZE at 8192 bytes makes a write beyond that size fail with EFBIG. SIGXFSZ is ignored
  // because its default action would end the process. 2000 members of about 20 bytes each make
  // vocab.json roughly 40000 bytes, well past the limit.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and handler are restored before any assertion, so an early return cannot leave them
  // on the whole test process.
  auto r = export_from_trained(many, out);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File too large (os error 27)");
  // The earlier two-token tokenizer is still whole and no temporary file is left.
  EXPECT_EQ(snapshot(out), before);
  // A fresh directory gets no vocab.json, and no leftovers.
  ::setrlimit(RLIMIT_FSIZE, &small);
  ::signal(SIGXFSZ, SIG_IGN);
  // The export creates this directory; after the write failure it must exist and be empty
  // (snapshot needs it to exist).
  const std::string fresh = dir("fresh");
  auto f = export_from_trained(many, fresh);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(f);
  EXPECT_EQ(snapshot(fresh), (std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace vt
