/*
 * Logs the tokenizer tables' description, then returns api::Run's result as exit status.
 */
#include "ai/tokenizer/bpe.h"
#include "api/startup.h"
#include "util/log.h"

int main() {
  util::LogLine(ai::tokenizer::DescribeTables());
  return api::Run();
}
