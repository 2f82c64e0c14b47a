// TokenTrie: the character trie over a vocabulary that the minimal-token
// segmentation walks (segment.h). Built once, then read-only: any number of
// threads may walk one trie at the same time.
//
// Layout. Characters are first mapped to dense symbols 1..A (0: a character
// no token contains), most frequent in the vocabulary first. The nodes live
// in one double array: the child of node s by symbol c is slot t = base(s) + c
// when check(t) == s. One step of a walk is one 8-byte load, against a hash
// probe per node in a map-per-node trie; nodes are placed depth first, so a
// node's children sit near it, and the root's children are packed together.
// A table maps code points below 2^16 (up to the largest one in the
// vocabulary) to symbols; the others go through a hash map.
//
// Word-start marks are a bit of the terminal slot, so their memory follows
// the vocabulary, not the largest id. The bit is set on every terminal whose
// id was marked, which is what a table indexed by id would give.
//
//   TokenTrieBuilder b;
//   b.insert(U"ab", 7);
//   b.require_word_start(7);
//   TokenTrie trie = std::move(b).build();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "text/tokens.h"

namespace vt {

using Sym = std::uint32_t;  // a character's dense code in the trie's alphabet

inline constexpr Sym NO_SYM = 0;               // a character no token contains
inline constexpr Sym WHITE_SYM = 0xFFFFFFFFu;  // ascii_symbol() of a white-space byte
inline constexpr std::uint32_t NO_PARENT = 0xFFFFFFFFu;

// A slot is 8 bytes: the base of its children with two penalty bits on top,
// and its parent. The penalty is added to the cost of taking the slot's
// token, so that the segmentation decides without branches: either bit lifts
// the cost above every real count and the candidate loses.
inline constexpr std::uint32_t SLOT_NOT_TERMINAL = 0x80000000u;  // no token ends here
inline constexpr std::uint32_t SLOT_WORD_START = 0x40000000u;    // only where a word begins
inline constexpr std::uint32_t SLOT_BASE_MASK = 0x3FFFFFFFu;     // bases stay below 2^30

struct TrieSlot {
  std::uint32_t word;   // children at (word & SLOT_BASE_MASK) + symbol; penalty bits above
  std::uint32_t check;  // parent node index; NO_PARENT for a free slot and the root

  std::uint32_t base() const { return word & SLOT_BASE_MASK; }
  std::uint32_t penalty() const { return word & ~SLOT_BASE_MASK; }
};
static_assert(sizeof(TrieSlot) == 8, "eight slots per cache line; a walk step loads one");

class TokenTrie {
 public:
  // The empty trie: a root without children.
  TokenTrie();

  // The symbol of c; NO_SYM when no token contains it. END_CHAR always has one.
  Sym symbol_of(char32_t c) const {
    if (c < low_syms_.size()) return low_syms_[c];
    return symbol_of_high(c);
  }
  // For a byte below 0x80: its symbol, or WHITE_SYM for an ASCII white-space byte.
  Sym ascii_symbol(unsigned char b) const { return ascii_syms_[b]; }
  Sym end_symbol() const { return end_sym_; }

  // The double array; slot 0 is the root. Every base(s) + symbol of a
  // reachable node is in bounds, so walks need no bounds check.
  const TrieSlot* slots() const { return slots_.data(); }
  // term_ids()[node]: the token ending at a terminal node (read only for those).
  const TokenId* term_ids() const { return term_ids_.data(); }
  std::size_t slot_count() const { return slots_.size(); }
  std::size_t alphabet_size() const { return alphabet_size_; }
  // Characters of the longest token: no walk takes more steps.
  std::size_t max_depth() const { return max_depth_; }

 private:
  friend class TokenTrieBuilder;
  Sym symbol_of_high(char32_t c) const;

  std::vector<TrieSlot> slots_;
  std::vector<TokenId> term_ids_;                   // by node, beside the walk's data
  std::vector<Sym> low_syms_;                       // code point -> symbol, below 2^16
  absl::flat_hash_map<char32_t, Sym> high_syms_;    // the rest of the alphabet
  std::array<Sym, 128> ascii_syms_{};               // bytes < 0x80, white space marked
  Sym end_sym_ = 1;                                 // symbol of END_CHAR
  std::size_t alphabet_size_ = 1;                   // A: symbols are 1..A
  std::size_t max_depth_ = 0;                       // longest token, in characters
};

// Collects tokens, then lays out the double array in one pass over them
// sorted by symbols. Not thread-safe; the built trie is.
class TokenTrieBuilder {
 public:
  // Adds a token. Inserting the same token again replaces its id; the empty
  // token is accepted and never matched (segmentation reads no root id).
  void insert(std::u32string_view token, TokenId id);
  // Every token with this id may then only be used where a word begins.
  void require_word_start(TokenId id) { word_start_ids_.insert(id); }
  TokenTrie build() &&;

 private:
  struct Pending {
    std::uint32_t offset;  // into chars_
    std::uint32_t len;     // characters
    TokenId id;
  };
  std::vector<char32_t> chars_;  // all tokens' characters, back to back
  std::vector<Pending> tokens_;  // in insertion order
  absl::flat_hash_set<TokenId> word_start_ids_;
};

}  // namespace vt
