#pragma once
// The byte-pair facility: the published encodings cl100k_base, o200k_base and
// p50k_base. A text is first cut into pieces by the encoding's own pattern, then
// the bytes of each piece are merged pair by pair, the pair of lowest rank
// first (the leftmost of equal ones), until no adjacent pair is a token.
//
// The rank tables are read from JSON files "<encoding>.json" holding
// "pat_str" (the pre-split pattern), "special_tokens" (text to id) and
// "bpe_ranks" (lines "! <first rank> <base64 token> <base64 token> ...", the
// tokens taking consecutive ranks). They sit in the folder that
// QUILLORY_TOKENIZER_DIR names, else in share/tokenizer beside the executable.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace ai::tokenizer {

class Encoding {
 public:
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // Builds an encoding from the text of a rank-table file.
  static util::Result<std::unique_ptr<Encoding>> FromJSON(std::string name, std::string_view json);
  // Reads and builds the table at path.
  static util::Result<std::unique_ptr<Encoding>> Load(std::string name, const std::string& path);

  const std::string& Name() const { return name_; }

  // The token ids of the text; special tokens are not recognised (their text
  // is encoded as ordinary text). A byte that is not part of valid UTF-8 is a
  // piece of its own. Safe to call from any number of threads.
  std::vector<int> Encode(std::string_view text) const;
  // The number of ids Encode gives, without building them.
  int64_t Count(std::string_view text) const;
  // The bytes of each id joined: ordinary ids through the ranks, special ids
  // through the special tokens, any other id adds nothing.
  std::string Decode(const std::vector<int>& ids) const;

  struct Impl;

 private:
  explicit Encoding(std::string name);
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// The encodings the facility offers.
bool IsKnownEncoding(std::string_view name);

// The folder the rank tables are read from: QUILLORY_TOKENIZER_DIR when set
// and not empty, else share/tokenizer beside the running executable.
std::string TableDir();

// One line for the start-up log that says how tokens are counted: the byte-pair
// encodings whose tables are in the table folder (looked up, not read), the
// rule-based estimate for the others.
std::string DescribeTables();

// The named encoding from the table folder, read on its first use and kept for
// the life of the process (one table per folder and name; concurrent first
// uses read it once). Fails for a name the facility does not offer and for a
// table it cannot read; a failure is not remembered, so a table put in place
// later is found.
util::Result<const Encoding*> GetEncoding(std::string_view name);

}  // namespace ai::tokenizer
