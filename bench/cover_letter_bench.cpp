// The quote check that runs before every Cover Letter request, at its limits: 32
// evidence items and 32 constraint conflicts, each quoting 1,000 bytes of the job
// description and 1,000 bytes of the CV (128 searches), over a CV and a description
// of 262,144 bytes each.
//
// - realistic: prose-like texts, quotes taken from anywhere in them;
// - realistic_at_the_end: the same texts, every quote taken from the last kilobytes,
//   so each search passes nearly the whole text;
// - one_repeated_byte: texts of one byte repeated with a different last byte, quotes
//   of that byte ending in the last one: found only at the very end, after a partial
//   match at every position;
// - last_byte_differs: texts made of one 1,000-byte block repeated whose last byte
//   differs from the quote's, the quote found only as the final block;
// - miss_after_127: as realistic_at_the_end, but the last conflict's CV quote is
//   absent, so all 128 searches run and the answer is a miss.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "records/cover_letter_records.hpp"
#include "records/scan_validation.hpp"

namespace {

using namespace qob;

constexpr std::size_t kTextBytes = scan::kMaxCvBytes;  // 262,144, the description's limit too
constexpr std::size_t kQuoteBytes = scan::kMaxQuoteBytes;
constexpr std::size_t kItems = scan::kMaxEvidenceItems;

struct Case {
  scan::ScanInput input;
  std::vector<scan::Evidence> evidence;
  std::vector<scan::Evidence> conflicts;
};

std::string prose(std::mt19937& random, std::size_t bytes) {
  static const char* const kWords[] = {"delivered", "platform", "customers", "reliable", "Postgres", "teams",
                                       "migration", "latency",  "résumé",    "hiring",   "Sydney",   "on-call",
                                       "and",       "the",      "with",      "for",      "of",       "to"};
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::string out;
  while (out.size() < bytes) {
    out += kWords[word(random)];
    out += (random() % 12 == 0) ? ".\n" : " ";
  }
  out.resize(bytes);
  return out;
}

// `pick(text)` gives the offset of each quote in its text.
template <typename Pick>
Case quoted_case(std::string cv, std::string jd, Pick pick) {
  Case c;
  c.input = scan::ScanInput{std::move(cv), "", std::move(jd), scan::ReviewLanguage::en};
  for (auto* list : {&c.evidence, &c.conflicts}) {
    for (std::size_t i = 0; i < kItems; ++i) {
      list->push_back({"claim", c.input.jd.substr(pick(c.input.jd), kQuoteBytes),
                       c.input.cv.substr(pick(c.input.cv), kQuoteBytes), "cv"});
    }
  }
  return c;
}

Case realistic(bool at_the_end) {
  std::mt19937 random(42);
  std::string cv = prose(random, kTextBytes);
  std::string jd = prose(random, kTextBytes);
  return quoted_case(std::move(cv), std::move(jd), [&](const std::string& text) {
    const std::size_t last = text.size() - kQuoteBytes;
    const std::size_t lowest = at_the_end ? last - 4 * kQuoteBytes : 0;
    return std::uniform_int_distribution<std::size_t>(lowest, last)(random);
  });
}

Case found_only_at_the_end(const std::string& text) {
  return quoted_case(text, text, [](const std::string& t) { return t.size() - kQuoteBytes; });
}

Case one_repeated_byte() {
  std::string text(kTextBytes - 1, 'a');
  text += 'b';
  return found_only_at_the_end(text);
}

Case last_byte_differs() {
  std::mt19937 random(7);
  std::string block = prose(random, kQuoteBytes - 1);
  std::string text;
  while (text.size() + kQuoteBytes < kTextBytes) text += block + 'x';
  text += block + 'y';
  return found_only_at_the_end(text);
}

Case miss_after_127() {
  Case c = realistic(true);
  c.conflicts.back().candidate_quote.back() ^= 0x01;
  return c;
}

void run(benchmark::State& state, const Case& c, bool expected) {
  for (auto _ : state) {
    bool grounded = scan::check_quote_grounding(c.evidence, c.conflicts, c.input);
    if (grounded != expected) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(grounded);
  }
  // Every search may pass its whole text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(4 * kItems * kTextBytes));
}

void BM_Realistic(benchmark::State& state) {
  static const Case c = realistic(false);
  run(state, c, true);
}
void BM_RealisticAtTheEnd(benchmark::State& state) {
  static const Case c = realistic(true);
  run(state, c, true);
}
void BM_OneRepeatedByte(benchmark::State& state) {
  static const Case c = one_repeated_byte();
  run(state, c, true);
}
void BM_LastByteDiffers(benchmark::State& state) {
  static const Case c = last_byte_differs();
  run(state, c, true);
}
void BM_MissAfter127(benchmark::State& state) {
  static const Case c = miss_after_127();
  run(state, c, false);
}

BENCHMARK(BM_Realistic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RealisticAtTheEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneRepeatedByte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LastByteDiffers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MissAfter127)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
