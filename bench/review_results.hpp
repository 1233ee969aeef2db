#pragma once
// Job Review results for benchmarks: valid, of a chosen stored size, with every
// list a real Review carries so reading and checking them costs what it would.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "records/scan_records.hpp"
#include "records/scan_validation.hpp"

namespace qob::bench {

// A result that passes its checks, its stored text `target` bytes or a little more.
inline scan::ScanResult result_of_size(std::mt19937& random, std::size_t target) {
  static const char* const kWords[] = {"delivered", "platform", "customers", "reliable", "Postgres", "teams",
                                       "migration", "latency",  "résumé",    "hiring",   "Sydney",   "on-call"};
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  auto sentence = [&](std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      out += kWords[word(random)];
      out += ' ';
    }
    out.back() = '.';
    return out;
  };
  scan::ScanResult result;
  result.prompt_version = "prompt-2024-06";
  result.configured_model = "model-large";
  result.model = "model-large";
  result.review.schema_version = 2;
  result.review.score = static_cast<std::uint8_t>(random() % 101);
  result.match_level = std::string(scan::match_band(result.review.score));
  result.review.summary = sentence(1'500);
  std::size_t size = scan::serialize_scan_result(result).size();
  for (int i = 0; size < target; ++i) {
    switch (i % 6) {
      case 0:
        result.review.evidence.push_back({sentence(300), sentence(150), sentence(150), i % 12 ? "cv" : "supplemental"});
        size += 650;
        break;
      case 1:
        result.review.key_requirements.push_back(sentence(200));
        break;
      case 2:
        result.review.matches.push_back(sentence(250));
        break;
      case 3:
        result.review.gaps.push_back(sentence(200));
        break;
      case 4:
        result.review.unknowns.push_back(sentence(120));
        break;
      default:
        result.review.constraint_conflicts.push_back({sentence(200), sentence(100), sentence(100), "cv"});
        size += 450;
        break;
    }
    if (i % 6 != 0 && i % 6 != 5) size = scan::serialize_scan_result(result).size();
  }
  return result;
}

}  // namespace qob::bench
